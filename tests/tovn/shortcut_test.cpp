// tovn's shortcut for text already in normal form: it must give what the
// full path through the scanner's tokens gives, or the same scan error.

#include <gtest/gtest.h>

#include <string>

#include "normal_form.hpp"
#include "scan.hpp"

namespace kelm::tovn {
namespace {

// Either the normal form or the error message, so both paths compare with two plain equality
// checks.
struct Outcome {
    std::string text;  // the normal form, or the scan error's message
    bool failed = false;
};

// Turns a ScanError into a failed Outcome; any other exception escapes and fails the test.
template <typename Format>
Outcome outcome(Format format, const std::string& input) {
    try {
        return {format(input), false};
    } catch (const ScanError& e) {
        return {e.what(), true};
    }
}

TEST(TovnShortcut, AgreesWithTheFullPathOnTrickyTexts) {
    // The inputs cover blanks, tabs, form feeds and vertical tabs at line ends, literals spanning
    // lines, every unterminated form, bad escapes and digits, a NUL (kept by the explicit length
    // 14), non-ASCII bytes and psql syntax.
    const std::string cases[] = {
        "",
        "\n",
        "x\n",
        "select 1;\n",
        "select 1;",
        "select 1;\n\n",
        "select 1; \n",
        "select 1;\t\n",
        "select 1;\f\n",
        "select 1;\r\n",
        "select 1; \nselect 2;\n",
        "select 1;\v\n",
        "select 1 \v\n",
        "\v\n",
        "  \n",
        "\n\nselect 1;\n",
        "Select 1;\n",
        "select 'A';\n",
        "select 'a  \n b';\n",
        "select \"a \n\";\n",
        "create function f() returns int language sql as $$select 1  \nfrom t$$;\n",
        "-- a comment\n",
        "select 1; -- trailing comment\n",
        "select 1; -- comment \n",
        "select 'unterminated;\n",
        "select \"unterminated;\n",
        "select $$ never closed\n",
        "select $a$ x $b$;\n",
        "select b'12';\n",
        "select x'zz';\n",
        "select 123abc;\n",
        "select e'\\u12';\n",
        "select u&'\\zzzz';\n",
        "select \"\";\n",
        "select 1; /* open\n",
        "select /* fine */ 1;\n",
        std::string("select 1;\0 2;\n", 14),
        "select ärger, öl from straße;\n",
        "select \xc3\xa4\xc3\x96;\n",
        "\\set name Value\nselect :name;\n",
        "select :{?name};\n",
        "select 'it''s' || e'\\'';\n",
    };
    for (const std::string& input : cases) {
        Outcome fast = outcome(to_normal_form, input);
        Outcome full = outcome(to_normal_form_by_tokens, input);
        // Agreement is required on failure and on text, so error messages must match word for word
        // as well.
        EXPECT_EQ(fast.failed, full.failed) << '"' << input << '"';
        EXPECT_EQ(fast.text, full.text) << '"' << input << '"';
    }
}

}  // namespace
}  // namespace kelm::tovn
