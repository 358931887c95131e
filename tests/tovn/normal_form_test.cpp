// What tovn does to a file's text: one case per trap, all formatted in one run.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/support.hpp"
#include "tovn_support.hpp"

namespace kelm::testing {
namespace {

// Builds the very long inputs below; a count of zero or less gives an empty string.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// One trap: what names it in failure messages, input is written to disk, and expected holds the
// exact bytes one run must produce.
struct Case {
    const char* what;
    std::string input;
    std::string expected;
};

// Every expected text but the two empty ones ends in a newline, whatever the input's line endings;
// the repeated-comment cases reach thousands of bytes on a single line.
const Case cases[] = {
    {"keywords and unquoted identifiers fold", "CREATE TABLE Public.Orders (Id BIGINT NOT NULL);\n",
     "create table public.orders (id bigint not null);\n"},
    {"keywords of a type name fold", "CREATE TABLE T (A TIMESTAMP WITH TIME ZONE, B Double Precision);",
     "create table t (a timestamp with time zone, b double precision);\n"},
    {"quoted identifiers keep their case", "SELECT \"MixedCase\", \"a\"\"B\" FROM \"Public\".T;",
     "select \"MixedCase\", \"a\"\"B\" from \"Public\".t;\n"},
    {"string constants keep their text", "SELECT 'ABC', 'It''S', E'Line\\nTWO \\' X' AS Q;",
     "select 'ABC', 'It''S', E'Line\\nTWO \\' X' as q;\n"},
    {"a dollar-quoted body stays byte for byte",
     "CREATE FUNCTION F() RETURNS INT LANGUAGE SQL AS $$SELECT 1   \r\n  FROM T\t$$;\r\n",
     "create function f() returns int language sql as $$SELECT 1   \r\n  FROM T\t$$;\n"},
    {"a tagged dollar quote holding $$ stays byte for byte",
     "DO $Body$\nBEGIN   \n  PERFORM $$ X $$;  \nEND\n$Body$ LANGUAGE PLPGSQL;",
     "do $Body$\nBEGIN   \n  PERFORM $$ X $$;  \nEND\n$Body$ language plpgsql;\n"},
    {"a multi-line string keeps its blanks and carriage returns",
     "INSERT INTO T VALUES ('Line ONE   \r\nline two  \rthree ');   \r\n",
     "insert into t values ('Line ONE   \r\nline two  \rthree ');\n"},
    {"a string continued on the next line stays as written", "SELECT 'a'   \n   'B' AS X;",
     "select 'a'   \n   'B' as x;\n"},
    {"a quoted identifier across lines stays as written", "CREATE TABLE \"Odd  \r\nName\" (A INT);",
     "create table \"Odd  \r\nName\" (a int);\n"},
    {"comments keep their case but lose trailing blanks and carriage returns",
     "-- Keep CASE  \r\nSELECT 1; /* Block\r\n  COMMENT   \r\n*/   \nSELECT 2; -- Note\t \n",
     "-- Keep CASE\nselect 1; /* Block\n  COMMENT\n*/\nselect 2; -- Note\n"},
    {"Unicode-escape identifiers and strings stay as written",
     "SELECT U&\"D\\0061T\", U&'D!0061T' UESCAPE '!' FROM T;",
     "select U&\"D\\0061T\", U&'D!0061T' uescape '!' from t;\n"},
    {"bit and hex strings stay as written", "SELECT B'1010', X'1F', N'Nat' FROM T;",
     "select B'1010', X'1F', n'Nat' from t;\n"},
    {"psql variables keep their names",
     "SELECT :Var, :'Var', :\"Var\", :{?Var} FROM T WHERE X::TEXT = :Other AND Y := Z;",
     "select :Var, :'Var', :\"Var\", :{?Var} from t where x::text = :Other and y := z;\n"},
    {"a psql meta-command line is psql's", "\\set Name Value\nSELECT :Name FROM T;\n\\gset Prefix_ \nSELECT 1;",
     "\\set Name Value\nselect :Name from t;\n\\gset Prefix_\nselect 1;\n"},
    {"only ASCII letters of an identifier fold", "SELECT Ärger, ÖL_Preis FROM Straße;",
     "select Ärger, Öl_preis from straße;\n"},
    {"carriage returns become line feeds", "SELECT 1;\rSELECT 2;\r\n\r\rSELECT 3;\r",
     "select 1;\nselect 2;\n\n\nselect 3;\n"},
    {"trailing blank lines go, leading ones stay", "\n\nSELECT 1;\n\n\n \t\n", "\n\nselect 1;\n"},
    {"a missing final newline is added", "SELECT 1;", "select 1;\n"},
    {"blanks inside a line stay", "SELECT\t1 ,  2;\n", "select\t1 ,  2;\n"},
    {"an empty file stays empty", "", ""},
    {"a file of white space becomes empty", "  \r\n\t\n\n", ""},
    // Long runs of comments are scanned in pieces; what crosses a piece's
    // edge (a literal or nested comment holding "*/") must come out whole.
    {"a line of thousands of comments", "SELECT 1 " + repeat("/**/", 3000) + " AS A;",
     "select 1 " + repeat("/**/", 3000) + " as a;\n"},
    {"operators between comments", "SELECT 2 " + repeat("/**/+", 600) + "1 AS B;",
     "select 2 " + repeat("/**/+", 600) + "1 as b;\n"},
    {"a literal full of comment ends", "SELECT '" + repeat("/**/x*/", 400) + "' AS C;",
     "select '" + repeat("/**/x*/", 400) + "' as c;\n"},
    {"a nested comment full of comment ends", "/* " + repeat("/* X */ ", 400) + "*/ SELECT D;\r\n",
     "/* " + repeat("/* X */ ", 400) + "*/ select d;\n"},
    {"already normal text is left alone",
     "create table \"public\".\"t\" (\n\t\"id\" integer not null,\n\t\"note\" text default 'A  '\n);\n",
     "create table \"public\".\"t\" (\n\t\"id\" integer not null,\n\t\"note\" text default 'A  '\n);\n"},
};

// All cases share one directory and one run, so a single unhandled case fails the run as a whole.
TEST(TovnNormalForm, EachTrapFormatsAsExpectedInOneRun) {
    TempDir dir;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The same format string is used for writing and for reading back, so index i ties each
        // file to its case.
        dir.write(fmt::format("case_{:02}.sql", i), cases[i].input);
    }
    ProgramResult first = run_tovn(dir.path());
    // ASSERT stops here: after a failed run, per-file comparisons would only add noise.
    ASSERT_EQ(first.exit_code, 0) << first.err;
    // No case may be reported as one tovn cannot handle.
    EXPECT_EQ(first.err, "");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(read_file(dir.path() / fmt::format("case_{:02}.sql", i)), cases[i].expected) << cases[i].what;
    }

    // Idempotent, and the parse tree of every case that parses is kept.
    ProgramResult second = run_tovn(dir.path());
    // The second run must leave each file at its expected text, which shows the expected text is a
    // fixed point.
    ASSERT_EQ(second.exit_code, 0) << second.err;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(read_file(dir.path() / fmt::format("case_{:02}.sql", i)), cases[i].expected) << cases[i].what;
        // The tree comes from the original input and is compared with the expected text's tree;
        // inputs pg_query cannot parse are skipped.
        auto before = parse_tree_without_offsets(cases[i].input);
        if (before) {
            EXPECT_EQ(parse_tree_without_offsets(cases[i].expected), before) << cases[i].what;
        }
    }
}

}  // namespace
}  // namespace kelm::testing
