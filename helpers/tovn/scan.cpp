#include "scan.hpp"

#include <pg_query.h>
#include <pg_query/pg_query.pb-c.h>

#include <climits>
#include <cstring>
#include <memory>

namespace kelm::tovn {
namespace {

struct ScanResultFree {
    void operator()(PgQueryScanResult* r) const {
        pg_query_free_scan_result(*r);
        delete r;
    }
};
using ScanResultPtr = std::unique_ptr<PgQueryScanResult, ScanResultFree>;

struct UnpackedFree {
    void operator()(PgQuery__ScanResult* r) const { pg_query__scan_result__free_unpacked(r, nullptr); }
};
using UnpackedPtr = std::unique_ptr<PgQuery__ScanResult, UnpackedFree>;

// The scanner's notion of white space between tokens (PostgreSQL's "space").
bool is_scanner_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Byte offset of the character at 1-based position `position` of UTF-8 text.
std::size_t character_offset(std::string_view text, int position) {
    std::size_t offset = 0;
    for (int seen = 0; offset < text.size(); ++offset) {
        if ((static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80 && ++seen == position) {
            break;
        }
    }
    return offset;
}

// pg_query_exit() crashes when no scan ever set the library up.
bool scanner_used = false;

}  // namespace

void release_scanner() {
    if (scanner_used) {
        pg_query_exit();
        scanner_used = false;
    }
}

std::size_t line_at(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
            ++line;
        }
    }
    return line;
}

std::vector<Token> scan_tokens(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
        throw ScanError("the file is too large for the scanner", 0);
    }
    if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
        auto offset = static_cast<const char*>(nul) - text.data();
        throw ScanError("the file holds a NUL byte", line_at(text, static_cast<std::size_t>(offset)));
    }
    // pg_query_scan takes a C string; the caller's view need not be terminated.
    std::string input(text);
    scanner_used = true;
    ScanResultPtr result(new PgQueryScanResult(pg_query_scan(input.c_str())));
    if (result->error) {
        // The library counts characters from 1, not bytes.
        std::size_t offset = character_offset(text, result->error->cursorpos);
        throw ScanError(result->error->message ? result->error->message : "unknown scanner error",
                        result->error->cursorpos > 0 ? line_at(text, offset) : 0);
    }
    UnpackedPtr unpacked(pg_query__scan_result__unpack(
        nullptr, result->pbuf.len, reinterpret_cast<const uint8_t*>(result->pbuf.data)));
    if (!unpacked) {
        throw ScanError("the scanner's result could not be decoded", 0);
    }

    // The library's end offsets are wrong for some tokens (U&"..." and U&'...'
    // end right after the U). Every token ends in a byte that is not white
    // space and only white space separates tokens (comments are tokens), so a
    // token ends where the white space before the next token's start begins.
    std::vector<Token> tokens;
    tokens.reserve(unpacked->n_tokens);
    for (std::size_t i = 0; i < unpacked->n_tokens; ++i) {
        const PgQuery__ScanToken* t = unpacked->tokens[i];
        if (t->start < 0 || static_cast<std::size_t>(t->start) >= text.size() ||
            (!tokens.empty() && static_cast<std::size_t>(t->start) <= tokens.back().start)) {
            throw ScanError("the scanner reported tokens out of order", 0);
        }
        tokens.push_back(Token{static_cast<std::size_t>(t->start), 0, static_cast<int>(t->token),
                               t->keyword_kind != PG_QUERY__KEYWORD_KIND__NO_KEYWORD});
    }
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        std::size_t limit = i + 1 < tokens.size() ? tokens[i + 1].start : text.size();
        std::size_t end = limit;
        while (end > tokens[i].start + 1 && is_scanner_space(text[end - 1])) {
            --end;
        }
        tokens[i].end = end;
    }
    return tokens;
}

bool is_comment(int kind) {
    return kind == PG_QUERY__TOKEN__SQL_COMMENT || kind == PG_QUERY__TOKEN__C_COMMENT;
}

bool is_identifier(int kind) { return kind == PG_QUERY__TOKEN__IDENT; }

bool is_single_colon(int kind) { return kind == PG_QUERY__TOKEN__ASCII_58; }

bool is_backslash(int kind) { return kind == PG_QUERY__TOKEN__ASCII_92; }

}  // namespace kelm::tovn
