#pragma once
// The one normal form that tovn brings SQL text into.

#include <string>
#include <string_view>

namespace kelm::tovn {

// Returns `text` in normal form:
// - keywords and unquoted identifiers in lower case (ASCII A-Z only, as
//   PostgreSQL folds identifiers in a UTF-8 database);
// - outside literals and quoted identifiers, "\r\n" and a lone "\r" become
//   "\n" and blanks (space, tab, form feed) before a line end are removed;
// - no white space at the end and exactly one final "\n"; a text with no
//   tokens becomes empty.
// Literals of every kind (strings, E'', U&'', dollar-quoted bodies, bit and
// hex strings), quoted identifiers (also U&"") and psql variables (:name,
// :{?name}, the rest of a line after a backslash command) are copied byte for
// byte; comments only get the line-end and trailing-blank treatment.
// The result scans to the same tokens as `text`, compared by kind and value,
// which this function checks before returning; so the parse tree is the same.
// Throws ScanError when the text cannot be scanned.
std::string to_normal_form(std::string_view text);

// The same, always through the scanner's tokens: to_normal_form takes a
// shortcut for text already in normal form, and must agree with this.
std::string to_normal_form_by_tokens(std::string_view text);

}  // namespace kelm::tovn
