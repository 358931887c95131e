#pragma once
// Date and time literals that name a moment relative to when the server
// reads them ('now', 'today', 'tomorrow', 'yesterday'): where the server
// takes one as a date or time, it reads it once, as a constant, so no two
// builds of a file agree on what it made.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "sql/sql.hpp"

namespace kelm {

// Whether `text` holds any of those words at all: most files do not, and
// need no further look.
bool mentions_a_moment(std::string_view text);

// Such a literal as a column's default, when the column (or the cast) is of
// a date or time type.
std::optional<std::string> moment_default(const PgQuery__ColumnDef& column);

// The columns of date or time types that a text's CREATE TABLE statements
// declare, by name.
std::set<std::string> date_time_columns(const ParseResult& parsed);

// Such a literal anywhere in a statement where the server takes it as a date
// or time: cast to one, the default of a column or domain of one, or
// compared with one of `columns`.
std::optional<std::string> moment_read_once(const PgQuery__Node& statement, const std::set<std::string>& columns);

}  // namespace kelm
