// Texts that differ only in layout compare equal without parsing; anything
// the server could read differently must not.

#include <gtest/gtest.h>

#include "sql/layout.hpp"
#include "sql/sql.hpp"

namespace kelm {
namespace {

struct LayoutCase {
    const char* a;
    const char* b;
    bool same;
};

TEST(LayoutFreeForm, SameOnlyWhereTheServerReadsTheSameTokens) {
    const LayoutCase cases[] = {
        {"CREATE  TABLE\tt (a int);", "create table t (a int);", true},
        {"create table t (\n\ta int\n);", "create table t (\n  a int -- note\n\n);", true},
        {"create table t (a int); -- note\n", "create table t (a int);", true},
        {"create /* a /* nested */ note */ table t ();", "create table t ();", true},
        {"create table T ();", "create table t ();", true},
        // Quoted names, literals and bodies keep their case and spacing.
        {"create table \"T\" ();", "create table \"t\" ();", false},
        {"select 'A b'", "select 'a  b'", false},
        {"as $$ SELECT 1 $$", "as $$ select 1 $$", false},
        {"as $f$ x $f$", "as $g$ x $g$", false},
        // A line feed between two literals joins them; a blank does not.
        {"select 'a'\n'b'", "select 'a' 'b'", false},
        // Tokens that touch differ from tokens apart, and a line break from
        // a blank: telling when they are the same is left to the parser.
        {"create table t (a int);", "create table t (\n\ta int\n);", false},
        {"select a-b", "select a - b", false},
        // Numbers are kept as written.
        {"select 1E5", "select 1e5", false},
    };
    for (const auto& c : cases) {
        const auto x = layout_free_form(c.a);
        const auto y = layout_free_form(c.b);
        ASSERT_TRUE(x && y) << c.a << " | " << c.b;
        EXPECT_EQ(*x == *y, c.same) << c.a << " | " << c.b;
    }
}

TEST(LayoutFreeForm, NoAnswerWhereTokensCannotBeToldApartForCertain) {
    for (const char* text : {"select E'a\\'b'", "create table a$ ()", "select 'open", "select $f$ open",
                             "select 1 /* open"}) {
        EXPECT_FALSE(layout_free_form(text)) << text;
    }
}

TEST(CollapseWhitespaceBetweenTokens, KeepsWhatTokensHold) {
    EXPECT_EQ(collapse_whitespace_between_tokens("  text\n\tdefault   'x  y'  check (b <> $$p\n q$$) "),
              "text default 'x  y' check (b <> $$p\n q$$)");
    EXPECT_EQ(collapse_whitespace_between_tokens("\"a  b\"   int"), "\"a  b\" int");
    // Unreadable: every run of white space becomes one blank.
    EXPECT_EQ(collapse_whitespace_between_tokens("a  'open"), "a 'open");
}

}  // namespace
}  // namespace kelm
