/*
 * Checks Error and its helpers. Context strings added by with_context chain outermost first ahead
 * of the thrown cause, and NUL bytes are shown escaped in both message() and what(). It also
 * checks that with_context hands back the wrapped call's value, and it pins the wording for OS
 * error numbers, child wait statuses and bytes that are not UTF-8.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include "model/error.hpp"

namespace kelm {
namespace {

void innermost() { throw Error("no such thing"); }
void middle() {
    // Context can be given as a callable that builds the string, or as a plain string as in
    // outer().
    with_context([] { return std::string("reading ") + "x.sql"; }, innermost);
}
void outer() { with_context("loading repository", middle); }

TEST(Error, ContextsChainOutermostFirst) {
    try {
        outer();
        FAIL() << "no error";
    } catch (const Error& e) {
        // The chain is joined with ": ", with the outermost context first and the thrown text
        // last; cause() is that last entry.
        EXPECT_EQ(e.message(), "loading repository: reading x.sql: no such thing");
        EXPECT_EQ(e.chain().size(), 3u);
        EXPECT_EQ(e.cause(), "no such thing");
    }
}

TEST(Error, NulBytesShowEscapedSoTheReasonAfterThemIsPrinted) {
    Error e(std::string("bad byte \0 then the reason", 26));
    e.add_context(std::string("reading a\0b", 11));
    EXPECT_EQ(e.message(), "reading a\\0b: bad byte \\0 then the reason");
    EXPECT_STREQ(e.what(), "reading a\\0b: bad byte \\0 then the reason");
}

TEST(Error, WithContextPassesValuesThrough) {
    int v = with_context("never shown", [] { return 7; });
    EXPECT_EQ(v, 7);
}

TEST(Error, OsAndChildStatusTexts) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    // 2 << 8 is a wait status for exit code 2, which sits in the second byte; a bare signal number
    // is death by that signal; 0x80 is the core-dump bit.
    EXPECT_EQ(exit_status_text(2 << 8), "exit status: 2");
    EXPECT_EQ(exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
    EXPECT_EQ(exit_status_text(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(Error, LossyUtf8ReplacesInvalidBytes) {
    EXPECT_EQ(lossy_utf8("plain/ascii"), "plain/ascii");
    EXPECT_EQ(lossy_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
    // A truncated multibyte sequence at the end becomes a single replacement character, not one
    // per byte.
    EXPECT_EQ(lossy_utf8("\xe2\x82"), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace kelm
