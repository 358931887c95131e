#include "sql/scan.hpp"

#include <pg_query.h>
#include <pg_query/pg_query.pb-c.h>

#include <climits>
#include <cstring>
#include <memory>

namespace kelm {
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

struct SplitResultFree {
    void operator()(PgQuerySplitResult* r) const {
        pg_query_free_split_result(*r);
        delete r;
    }
};

// The scanner's notion of white space between tokens (PostgreSQL's "space").
bool is_scanner_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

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

// pg_query_exit() crashes when no scan ever set the library up. The library
// keeps its memory per thread.
thread_local bool scanner_used = false;

// One run of the library's scanner over `piece`, a C string; token offsets
// are relative to it. Returns false with `error` set when it does not scan:
// `offset` is then the byte offset of the error, npos when unknown.
struct PieceError {
    std::string message;
    std::size_t offset = std::string::npos;
};

bool scan_piece(const std::string& piece, std::vector<ScannedToken>& tokens, PieceError& error) {
    scanner_used = true;
    ScanResultPtr result(new PgQueryScanResult(pg_query_scan(piece.c_str())));
    if (result->error) {
        error.message = result->error->message ? result->error->message : "unknown scanner error";
        // The library counts characters from 1, not bytes.
        error.offset = result->error->cursorpos > 0 ? character_offset(piece, result->error->cursorpos)
                                                    : std::string::npos;
        return false;
    }
    UnpackedPtr unpacked(pg_query__scan_result__unpack(nullptr, result->pbuf.len,
                                                       reinterpret_cast<const uint8_t*>(result->pbuf.data)));
    if (!unpacked) throw ScanError("the scanner's result could not be decoded", 0);
    tokens.clear();
    tokens.reserve(unpacked->n_tokens);
    for (std::size_t i = 0; i < unpacked->n_tokens; ++i) {
        const PgQuery__ScanToken* t = unpacked->tokens[i];
        if (t->start < 0 || static_cast<std::size_t>(t->start) >= piece.size() ||
            (!tokens.empty() && static_cast<std::size_t>(t->start) <= tokens.back().start)) {
            throw ScanError("the scanner reported tokens out of order", 0);
        }
        tokens.push_back(ScannedToken{static_cast<std::size_t>(t->start), static_cast<std::size_t>(t->end),
                                      static_cast<int>(t->token), static_cast<int>(t->keyword_kind)});
    }
    return true;
}

// The library's scanner reads ahead to the longest run of operator
// characters at each "/*" and then backs up, so "/**//**/..." costs the
// square of its length (16,000 comments on one line took seconds). The text
// is therefore scanned in pieces of about kPiece bytes, each ending right
// after a "*/". Such a cut is taken only when the piece's last token is a C
// comment ending exactly there: the scanner is then back in its initial state,
// and no token before the cut looks past it (an operator is cut short at a
// comment's start anyway), so the pieces' tokens are the whole text's.
// Otherwise the piece grows until a cut holds or the text ends.
constexpr std::size_t kPiece = 1024;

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
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) ++line;
    }
    return line;
}

std::vector<ScannedToken> scan_tokens(std::string_view text) {
    // An empty view may have no data at all, which memchr must not be given.
    if (text.empty()) return {};
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw ScanError("the file is too large for the scanner", 0);
    if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
        auto offset = static_cast<const char*>(nul) - text.data();
        throw ScanError("the file holds a NUL byte", line_at(text, static_cast<std::size_t>(offset)));
    }

    std::vector<ScannedToken> tokens;
    std::vector<ScannedToken> piece_tokens;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t reach = kPiece;
        for (;;) {
            std::size_t cut = text.size();
            if (text.size() - pos > reach) {
                std::size_t close = text.find("*/", pos + reach);
                if (close != std::string_view::npos) cut = close + 2;
            }
            // pg_query_scan takes a C string; the caller's view need not be terminated.
            std::string piece(text.substr(pos, cut - pos));
            PieceError error;
            bool scanned = scan_piece(piece, piece_tokens, error);
            if (cut == text.size()) {
                if (!scanned) {
                    throw ScanError(error.message,
                                    error.offset == std::string::npos ? 0 : line_at(text, pos + error.offset));
                }
            } else if (!scanned || piece_tokens.empty() || piece_tokens.back().kind != PG_QUERY__TOKEN__C_COMMENT ||
                       piece_tokens.back().end != piece.size()) {
                reach = (cut - pos) * 2;
                continue;
            }
            for (ScannedToken t : piece_tokens) {
                t.start += pos;
                tokens.push_back(t);
            }
            pos = cut;
            break;
        }
    }

    // The library's end offsets are wrong for some tokens (U&"..." and U&'...'
    // end right after the U). Every token ends in a byte that is not white
    // space and only white space separates tokens (comments are tokens), so a
    // token ends where the white space before the next token's start begins.
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        std::size_t limit = i + 1 < tokens.size() ? tokens[i + 1].start : text.size();
        std::size_t end = limit;
        while (end > tokens[i].start + 1 && is_scanner_space(text[end - 1])) --end;
        tokens[i].end = end;
    }
    return tokens;
}

bool scans_cleanly(std::string_view text) {
    if (text.empty()) return true;
    if (text.size() > static_cast<std::size_t>(INT32_MAX) || std::memchr(text.data(), '\0', text.size()) ||
        text.find("/*") != std::string_view::npos) {
        return false;
    }
    // The scanner-based splitter runs the same scanner over the whole text
    // but returns only statement offsets: no token is packed or unpacked.
    scanner_used = true;
    std::string terminated(text);
    std::unique_ptr<PgQuerySplitResult, SplitResultFree> result(
        new PgQuerySplitResult(pg_query_split_with_scanner(terminated.c_str())));
    return result->error == nullptr;
}

}  // namespace kelm
