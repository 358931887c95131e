/*
 * Produces one layout for free-form SQL text. Runs of white space and comments collapse to one
 * space, or to one newline when the run held a line break, and disappear at the start and end.
 * String literals, quoted names and dollar-quoted bodies are copied verbatim, and other words are
 * lowercased in ASCII. It gives up with nullopt on a backslash outside quotes, or on any comment,
 * quote or dollar quote left open.
 */
#include "sql/layout.hpp"

namespace kelm {
namespace {

// Bytes from 0x80 up count as word characters, so multibyte UTF-8 letters stay inside a word and
// are never changed.
bool word_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c >= 0x80;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::string> layout_free_form(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    const std::size_t n = t.size();
    std::size_t i = 0;
    bool gap = false, gap_has_line = false;
    auto take = [&](std::size_t end) {
        // A pending gap is written only between two pieces, which drops leading and trailing
        // space. Example: "SELECT  1\n  FROM t" becomes "select 1\nfrom t".
        if (gap && !out.empty()) out += gap_has_line ? '\n' : ' ';
        gap = gap_has_line = false;
        out.append(t.substr(i, end - i));
        i = end;
    };
    // Keywords and unquoted names: the server reads KEY and key alike.
    auto take_folded = [&](std::size_t end) {
        const std::size_t from = out.size();
        take(end);
        bool in_word = false, number = false;
        for (std::size_t k = from; k < out.size(); ++k) {
            const unsigned char ch = static_cast<unsigned char>(out[k]);
            if (!word_char(ch)) {
                in_word = false;
                continue;
            }
            // A word starting with a digit is a number and keeps its case: "1E5" stays, while "X1"
            // becomes "x1".
            if (!in_word) number = ch >= '0' && ch <= '9';
            in_word = true;
            if (!number && ch >= 'A' && ch <= 'Z') out[k] = static_cast<char>(ch - 'A' + 'a');
        }
    };
    while (i < n) {
        const char c = t[i];
        if (c == '\\') return std::nullopt;
        if (blank(c)) {
            gap = true;
            gap_has_line = gap_has_line || c == '\n';
            ++i;
        } else if (c == '-' && i + 1 < n && t[i + 1] == '-') {
            const std::size_t lf = t.find('\n', i);
            gap = true;
            if (lf == std::string_view::npos) {
                i = n;
            } else {
                gap_has_line = true;
                i = lf + 1;
            }
        } else if (c == '/' && i + 1 < n && t[i + 1] == '*') {
            std::size_t depth = 1, j = i + 2;
            while (j < n && depth > 0) {
                if (t[j] == '/' && j + 1 < n && t[j + 1] == '*') {
                    ++depth;
                    j += 2;
                } else if (t[j] == '*' && j + 1 < n && t[j + 1] == '/') {
                    --depth;
                    j += 2;
                } else {
                    gap_has_line = gap_has_line || t[j] == '\n';
                    ++j;
                }
            }
            if (depth > 0) return std::nullopt;
            gap = true;
            i = j;
        } else if (c == '\'' || c == '"') {
            std::size_t j = i + 1;
            for (;;) {
                const std::size_t close = t.find(c, j);
                if (close == std::string_view::npos) return std::nullopt;
                if (close + 1 < n && t[close + 1] == c) {
                    j = close + 2;
                    continue;
                }
                j = close + 1;
                break;
            }
            take(j);
        } else if (c == '$') {
            // A '$' right after a word character cannot open a dollar quote here, so the text is
            // given up on.
            if (i > 0 && word_char(static_cast<unsigned char>(t[i - 1]))) return std::nullopt;
            std::size_t j = i + 1;
            while (j < n && word_char(static_cast<unsigned char>(t[j])) && t[j] != '$') ++j;
            // A tag must not start with a digit. For "$1" only the '$' is taken, and the digits
            // follow as a word with no gap between.
            const bool tag_ok = j < n && t[j] == '$' && (j == i + 1 || !(t[i + 1] >= '0' && t[i + 1] <= '9'));
            if (!tag_ok) {
                take(i + 1);  // a parameter such as $1
                continue;
            }
            const std::string_view delimiter = t.substr(i, j + 1 - i);
            const std::size_t close = t.find(delimiter, j + 1);
            if (close == std::string_view::npos) return std::nullopt;
            take(close + delimiter.size());
        } else {
            std::size_t j = i + 1;
            // A word stops at any character that could start a comment, quote or dollar quote; a
            // lone '-' or '/' is then taken alone on the next turn.
            while (j < n && !blank(t[j]) && t[j] != '\'' && t[j] != '"' && t[j] != '$' && t[j] != '-' && t[j] != '/' &&
                   t[j] != '\\') {
                ++j;
            }
            take_folded(j);
        }
    }
    return out;
}

}  // namespace kelm
