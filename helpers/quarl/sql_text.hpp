#pragma once
// Text helpers for the SQL that quarl writes: literals, and bringing server
// deparser output into the lower-case, trailing-blank-free form of the tree.

#include <string>
#include <string_view>

#include "sql/sql.hpp"

namespace quarl {

// Identifiers are quoted as kelm quotes them: always, doubling embedded
// double quotes ("schema"."name").
using kelm::qualified_name;
using kelm::quote_ident;

// A single-quoted literal. Text holding line breaks, tabs or other control
// characters is written as an E'' literal with escapes, so that the written
// file has no trailing blanks to lose and round-trips exactly.
std::string quote_literal(std::string_view text);

// Lower-cases keywords and unquoted identifiers (ASCII letters only); string
// constants, quoted identifiers, comments and dollar-quoted bodies are left
// alone. Text the scanner cannot read is returned unchanged.
std::string lower_sql_words(std::string_view sql);

// Every line right-trimmed and ended with "\n", no trailing empty lines.
std::string normalize_text(std::string_view text);

// Trailing white space removed.
std::string rtrim(std::string_view text);

}  // namespace quarl
