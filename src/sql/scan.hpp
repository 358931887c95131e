#pragma once
// The parser library's scanner, the one way kelm, quarl and tovn cut SQL text
// into tokens: each token's kind and the exact bytes it covers, with two
// faults of the library mended (see scan.cpp) so no caller meets them.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelm {

struct ScannedToken {
    std::size_t start = 0;  // byte offset of the first byte
    std::size_t end = 0;    // one past the last byte of the token itself
    int kind = 0;           // PgQuery__Token value
    int keyword_kind = 0;   // PgQuery__KeywordKind value; 0 for no keyword

    bool keyword() const { return keyword_kind != 0; }
};

// The scanner rejected the text (an unterminated literal or comment, a bad
// escape), or the text cannot be given to it. The message is the library's
// own where it has one; `line` is the 1-based line where the scanner gave
// up, 0 when unknown.
class ScanError : public std::runtime_error {
public:
    ScanError(const std::string& message, std::size_t line) : std::runtime_error(message), line_(line) {}
    std::size_t line() const { return line_; }

private:
    std::size_t line_;
};

// Tokens of `text` in source order, comments included. The text must hold no
// NUL byte (the scanner stops at the first one) and fit the scanner's 32-bit
// offsets; both are reported as ScanError, worded for a file (tovn's
// callers' case; kelm refuses a NUL byte before it scans). Costs time linear
// in the text even for long runs of comments.
std::vector<ScannedToken> scan_tokens(std::string_view text);

// Whether the scanner accepts `text`, at a fraction of scan_tokens' cost: no
// token is built. False also when it cannot tell cheaply: a NUL byte, a text
// too large, or any "/*" (the scanner's cost can grow with the square of a
// run of comments, which only scan_tokens' piecewise scan avoids).
bool scans_cleanly(std::string_view text);

// The 1-based line holding byte `offset` of `text`; "\r\n", "\n" and a lone
// "\r" each end a line, as for the scanner.
std::size_t line_at(std::string_view text, std::size_t offset);

// Frees the parser library's memory of the calling thread, if a scan here
// allocated it; call once at the end of a program that only scans (leak
// checkers stay quiet). Nothing may scan or parse on that thread afterwards.
// Other threads' memory is freed by the library when they end.
void release_scanner();

}  // namespace kelm
