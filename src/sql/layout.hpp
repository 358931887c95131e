#pragma once
// A text's tokens with their layout taken out: how kelm tells, without
// parsing, that two texts differ only in white space, comments and the case
// of their keywords.

#include <optional>
#include <string>
#include <string_view>

namespace kelm {

// `text` with its layout made uniform: each run of white space and comments
// between tokens becomes one line feed when it holds one (a line feed between
// two string literals joins them) and one blank otherwise, and none at either
// end; literals, quoted names and dollar-quoted bodies are kept as written,
// and other words are folded to lower case as the server folds them (ASCII
// letters only; a word that starts with a digit, a number such as 1E5, is
// kept as written). Texts with equal layout-free forms are the same tokens,
// so they parse alike. Nothing for a text whose tokens this cannot tell apart for certain:
// one with a backslash (escapes in literals) or a "$" right after a word (a
// name going on, or not, as the server reads it).
std::optional<std::string> layout_free_form(std::string_view t);

}  // namespace kelm
