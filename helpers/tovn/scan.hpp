#pragma once
// The parser library's scanner, reduced to what the formatter needs: each
// token's kind and the exact bytes it covers.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::tovn {

struct Token {
    std::size_t start = 0;  // byte offset of the first byte
    std::size_t end = 0;    // one past the last byte of the token itself
    int kind = 0;           // PgQuery__Token value
    bool keyword = false;   // a keyword of any category
};

// The scanner rejected the text (an unterminated literal or comment, a bad
// escape). `line` is the 1-based line where it gave up, 0 when unknown.
class ScanError : public std::runtime_error {
public:
    ScanError(const std::string& message, std::size_t line) : std::runtime_error(message), line_(line) {}
    std::size_t line() const { return line_; }

private:
    std::size_t line_;
};

// The formatted text would not scan to the same tokens: a fault of tovn's,
// never written to the file.
class UnsafeRewrite : public ScanError {
public:
    using ScanError::ScanError;
};

// The 1-based line holding byte `offset` of `text`; "\r\n", "\n" and a lone
// "\r" each end a line, as for the scanner.
std::size_t line_at(std::string_view text, std::size_t offset);

// Tokens of `text` in source order, comments included. The text must hold no
// NUL byte (the scanner stops at the first one) and fit the scanner's 32-bit
// offsets; both are reported as ScanError.
std::vector<Token> scan_tokens(std::string_view text);

// Whether the scanner accepts `text`, at a fraction of scan_tokens' cost: no
// token is built. False also when it cannot tell cheaply: a NUL byte, a text
// too large, or any "/*" (the scanner's cost can grow with the square of a
// run of comments, which only scan_tokens' piecewise scan avoids).
bool scans_cleanly(std::string_view text);

// Frees the parser library's memory of the main thread, if any scan
// allocated it; call once at the end of the program (leak checkers stay
// quiet). No scan may follow. Other threads' memory is freed by the library
// when they end.
void release_scanner();

// Token kinds the formatter treats specially.
bool is_comment(int kind);
bool is_identifier(int kind);  // IDENT, quoted or not
bool is_single_colon(int kind);
bool is_backslash(int kind);

}  // namespace kelm::tovn
