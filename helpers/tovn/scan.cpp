/*
 * Sorts pg_query token kinds into the classes tovn treats specially. Both comment styles count as
 * comments, and IDENT covers quoted and unquoted identifiers alike.
 */
#include "scan.hpp"

#include <pg_query/pg_query.pb-c.h>

namespace kelm::tovn {

bool is_comment(int kind) { return kind == PG_QUERY__TOKEN__SQL_COMMENT || kind == PG_QUERY__TOKEN__C_COMMENT; }

bool is_identifier(int kind) { return kind == PG_QUERY__TOKEN__IDENT; }

bool is_single_colon(int kind) { return kind == PG_QUERY__TOKEN__ASCII_58; }

bool is_backslash(int kind) { return kind == PG_QUERY__TOKEN__ASCII_92; }

}  // namespace kelm::tovn
