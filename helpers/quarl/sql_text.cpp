/*
 * Rewrites SQL text for writing: literals are built, keywords and plain names are lower-cased, and
 * trailing white space is removed. Wherever the meaning of a character depends on quoting, kelm's
 * SQL scanner finds the tokens; if it cannot read the text, the text is left as it was. Cheap
 * character checks come first, so most texts never reach the scanner.
 */
#include "sql_text.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "model/error.hpp"

namespace quarl {

namespace {
// True for any ASCII control byte or DEL; bytes from 0x80 up, as in UTF-8, keep the plain form.
bool needs_escape_form(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}
}  // namespace

std::string quote_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 3);
    // Plain form: only a quote needs doubling, so it's becomes 'it''s'.
    if (!needs_escape_form(text)) {
        out.push_back('\'');
        for (char c : text) {
            if (c == '\'') out.push_back('\'');
            out.push_back(c);
        }
        out.push_back('\'');
        return out;
    }
    // Escape form: backslashes are doubled as well, since they escape here. A tab gives
    // backslash-t, and byte 0x01 gives \x01 from its two hex digits.
    out += "E'";
    static const char hex[] = "0123456789abcdef";
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\'': out += "''"; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\x";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('\'');
    return out;
}

std::string lower_sql_words(std::string_view sql) {
    std::string text(sql);
    // Only upper-case ASCII letters ever change: a text without any is its
    // own result, and most of an export is such text.
    if (std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return text;
    std::optional<kelm::ScanResult> scanned;
    try {
        scanned.emplace(kelm::scan_sql(text));
    } catch (const kelm::Error&) {
        return text;
    }
    // Keywords are always lowered, and an identifier only when its first character is not a double
    // quote: SELECT Foo FROM "Bar" gives select foo from "Bar".
    for (const PgQuery__ScanToken* t : scanned->tokens()) {
        bool lower = t->keyword_kind != PG_QUERY__KEYWORD_KIND__NO_KEYWORD;
        if (!lower && t->token == PG_QUERY__TOKEN__IDENT && t->start >= 0 &&
            static_cast<size_t>(t->start) < text.size() && text[t->start] != '"') {
            lower = true;
        }
        if (!lower) continue;
        // The end offset is clamped to the text, so a scanner offset past it cannot index out of
        // range.
        size_t end = std::min(text.size(), static_cast<size_t>(t->end));
        for (size_t p = static_cast<size_t>(t->start); p < end; ++p) {
            char c = text[p];
            if (c >= 'A' && c <= 'Z') text[p] = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

namespace {
bool is_trailing_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}
}  // namespace

namespace {

// The spans of the quoted literals, dollar-quoted bodies and quoted names
// that run over a line end: the blanks and carriage returns before a line
// end inside one are part of its value, not layout. A routine's body is such
// a value: the server runs it as stored, and a literal inside it keeps its
// blanks.
std::vector<std::pair<size_t, size_t>> multi_line_quoted_spans(std::string_view text) {
    std::vector<std::pair<size_t, size_t>> spans;
    // With no quote, double quote or dollar sign, no quoted span can exist, so the scan is
    // skipped.
    if (text.find_first_of("'\"$") == std::string_view::npos) return spans;
    std::optional<kelm::ScanResult> scanned;
    try {
        scanned.emplace(kelm::scan_sql(text));
    } catch (const kelm::Error&) {
        return spans;
    }
    for (const PgQuery__ScanToken* t : scanned->tokens()) {
        if (t->start < 0 || t->end <= t->start || static_cast<size_t>(t->end) > text.size()) continue;
        const std::string_view token = text.substr(t->start, t->end - t->start);
        if (token.find('\n') == std::string_view::npos) continue;
        // A token counts when it starts with $ or a double quote, or holds a single quote;
        // comments are then excluded, because one may hold a quote yet is still layout.
        if (token.front() != '$' && token.find('\'') == std::string_view::npos && token.front() != '"') continue;
        if (t->token == PG_QUERY__TOKEN__SQL_COMMENT || t->token == PG_QUERY__TOKEN__C_COMMENT) continue;
        spans.emplace_back(t->start, t->end);
    }
    return spans;
}

}  // namespace

std::string normalize_text(std::string_view text) {
    // Scanned only when some line ends in a blank: most texts have none.
    bool trailing = false;
    // Stops at the first newline that has a blank just before it.
    for (size_t nl = text.find('\n'); nl != std::string_view::npos && !trailing; nl = text.find('\n', nl + 1)) {
        trailing = nl > 0 && is_trailing_space(text[nl - 1]);
    }
    const auto quoted = trailing ? multi_line_quoted_spans(text) : std::vector<std::pair<size_t, size_t>>{};
    auto inside_quoted = [&](size_t at) {
        // Strictly inside: a newline is kept as it is only when a multi-line token starts before
        // it and ends after it.
        return std::any_of(quoted.begin(), quoted.end(), [&](const auto& span) { return span.first < at && at < span.second; });
    };
    std::string out;
    out.reserve(text.size() + 1);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        size_t e = end;
        // The last piece, with no newline after it, is always trimmed.
        if (nl == std::string_view::npos || !inside_quoted(nl)) {
            while (e > pos && is_trailing_space(text[e - 1])) --e;
        }
        out.append(text.substr(pos, e - pos));
        out.push_back('\n');
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    while (out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n') out.pop_back();
    return out;
}

std::string rtrim(std::string_view text) {
    size_t e = text.size();
    while (e > 0 && (is_trailing_space(text[e - 1]) || text[e - 1] == '\n')) --e;
    return std::string(text.substr(0, e));
}

}  // namespace quarl
