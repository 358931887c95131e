#include "sql_text.hpp"

#include <algorithm>
#include <optional>

#include "model/error.hpp"

namespace quarl {

namespace {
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
    if (!needs_escape_form(text)) {
        out.push_back('\'');
        for (char c : text) {
            if (c == '\'') out.push_back('\'');
            out.push_back(c);
        }
        out.push_back('\'');
        return out;
    }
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
    for (const PgQuery__ScanToken* t : scanned->tokens()) {
        bool lower = t->keyword_kind != PG_QUERY__KEYWORD_KIND__NO_KEYWORD;
        if (!lower && t->token == PG_QUERY__TOKEN__IDENT && t->start >= 0 &&
            static_cast<size_t>(t->start) < text.size() && text[t->start] != '"') {
            lower = true;
        }
        if (!lower) continue;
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

std::string normalize_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 1);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        size_t e = end;
        while (e > pos && is_trailing_space(text[e - 1])) --e;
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
