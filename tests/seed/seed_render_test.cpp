// The parts of the seed loader that need no database: header cells, value and
// statement rendering, the load order and reading the CSV files.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/error.hpp"
#include "seed/seed.hpp"
#include "seed/seed_csv.hpp"
#include "support/support.hpp"

namespace kelm {
namespace {

using kelm::testing::TempDir;
using kelm::testing::error_message;

// Each cell is trimmed at both ends, including no-break and ideographic spaces. The text before
// the first '(' is the column; the text up to the next ')' is the lookup column. Anything after
// that ')' is ignored, so "a(b)c" and "a(b)(c)" both give column a with lookup b.
TEST(SeedHeader, CellsAndLookups) {
    struct Case {
        std::string cell;
        std::string column;
        std::optional<std::string> lookup;
    };
    const std::vector<Case> cases{
        {"id", "id", std::nullopt},
        {"  spaced name \t", "spaced name", std::nullopt},
        {"name (x)", "name", "x"},
        {"  name(x)  ", "name", "x"},
        {" name ( x ) ", "name", "x"},
        {"a(b)c", "a", "b"},
        {"a(b)(c)", "a", "b"},
        {"\u00a0country(code)\u3000", "country", "code"},
    };
    for (const auto& c : cases) {
        // The streamed cell names the failing case, since the expectation alone does not show
        // which input produced it.
        EXPECT_EQ(parse_seed_header(c.cell), (SeedColumn{c.column, c.lookup})) << c.cell;
    }
}

TEST(SeedHeader, MalformedLookups) {
    // The message quotes the trimmed cell, so " name(x " is reported as 'name(x'.
    EXPECT_EQ(error_message([] { parse_seed_header(" name(x "); }), "malformed lookup header 'name(x' (missing ')')");
    // A ')' before the '(' does not close it, so this still counts as a missing ')'.
    EXPECT_EQ(error_message([] { parse_seed_header("a)b(c"); }), "malformed lookup header 'a)b(c' (missing ')')");
    // An empty column name or an empty lookup name, after trimming, gets the "expected" wording
    // rather than "missing ')'".
    for (const char* cell : {"(x)", "name()", " ( ) ", "name(  )"}) {
        const std::string message = error_message([&] { parse_seed_header(cell); });
        EXPECT_NE(message.find("(expected 'column(lookup_column)')"), std::string::npos) << cell << ": " << message;
    }
    EXPECT_EQ(error_message([] { parse_seed_header("name()"); }),
              "malformed lookup header 'name()' (expected 'column(lookup_column)')");
}

// Every non-null value becomes a string literal, even a numeric id such as "1". A column with a
// lookup target becomes a scalar subselect that finds the target key by the lookup column.
TEST(SeedRender, ValuesAndRows) {
    const SeedLookupTarget countries{"geo", "countries", "id"};
    // header, targets and each row are parallel by position; the third column looks its value up
    // by "code" in geo.countries.
    const std::vector<SeedColumn> header{{"id", std::nullopt}, {"name", std::nullopt}, {"country", "code"}};
    const std::vector<std::optional<SeedLookupTarget>> targets{std::nullopt, std::nullopt, countries};

    EXPECT_EQ(render_seed_row({"1", "Lyon", "FR"}, header, targets),
              "('1', 'Lyon', (select \"id\" from \"geo\".\"countries\" where \"code\" = 'FR'))");
    // NULLs, a lone blank kept as it is, quotes doubled everywhere.
    EXPECT_EQ(render_seed_row({std::nullopt, " ", std::nullopt}, header, targets), "(null, ' ', null)");
    EXPECT_EQ(render_seed_row({"2", "L'Haÿ", "it's"}, header, targets),
              "('2', 'L''Haÿ', (select \"id\" from \"geo\".\"countries\" where \"code\" = 'it''s'))");
    // Every identifier is double-quoted with embedded quotes doubled: column, lookup column,
    // schema, table and target key alike.
    const SeedColumn odd{"we\"ird", "lo\"ok"};
    EXPECT_EQ(render_seed_value("x", odd, SeedLookupTarget{"s\"", "t\"", "c\""}),
              "(select \"c\"\"\" from \"s\"\"\".\"t\"\"\" where \"lo\"\"ok\" = 'x')");
    // A backslash is data whatever standard_conforming_strings is.
    EXPECT_EQ(render_seed_value("a\\b", SeedColumn{"c", std::nullopt}, std::nullopt), "E'a\\\\b'");
}

// The statement is one multi-row insert. Its conflict target is the primary-key list as given, and
// every column not in that list is updated from excluded.
TEST(SeedRender, Statements) {
    const std::vector<SeedColumn> header{{"id", std::nullopt}, {"name", std::nullopt}, {"country", "code"}};
    const std::vector<std::optional<SeedLookupTarget>> targets{std::nullopt, std::nullopt,
                                                               SeedLookupTarget{"geo", "countries", "id"}};
    // The second row shows that nulls pass through into the values list unchanged.
    EXPECT_EQ(render_seed_statement("geo", "cities", header, targets, {{"1", "Lyon", "FR"}, {"2", std::nullopt, std::nullopt}},
                                    {"id"}),
              "insert into \"geo\".\"cities\" (\"id\", \"name\", \"country\")\n"
              "\tvalues ('1', 'Lyon', (select \"id\" from \"geo\".\"countries\" where \"code\" = 'FR')), "
              "('2', null, null)\n"
              "\ton conflict (\"id\") do update set \"name\" = excluded.\"name\", \"country\" = excluded.\"country\";");

    // Only primary-key columns: nothing to update.
    EXPECT_EQ(render_seed_statement("s", "Pairs", {{"b", std::nullopt}, {"a", std::nullopt}}, {std::nullopt, std::nullopt},
                                    {{"1", "2"}}, {"a", "b"}),
              "insert into \"s\".\"Pairs\" (\"b\", \"a\")\n"
              "\tvalues ('1', '2')\n"
              "\ton conflict (\"a\", \"b\") do nothing;");

    // Primary-key names compare exactly: "ID" is not "id".
    EXPECT_EQ(render_seed_statement("s", "t", {{"ID", std::nullopt}}, {std::nullopt}, {{"1"}}, {"id"}),
              "insert into \"s\".\"t\" (\"ID\")\n\tvalues ('1')\n\ton conflict (\"id\") do update set \"ID\" = excluded.\"ID\";");
}

// seed_load_order places a table only once every table it depends on is already placed. It makes
// repeated passes over the input order, which is also the tie-break.
TEST(SeedOrder, ReferencedTablesFirst) {
    const SeedTable a{"s", "a"}, b{"s", "b"}, c{"s", "c"}, d{"t", "a"};
    const std::vector<SeedTable> sorted{a, b, c, d};

    auto deps = init_seed_dependencies(sorted);
    // init_seed_dependencies gives each table an entry with no dependencies, so with nothing added
    // the input order comes back unchanged.
    EXPECT_EQ(deps.size(), 4u);
    EXPECT_EQ(seed_load_order(sorted, deps), sorted);

    // a needs b, b needs t.a: t.a is placed in the first pass after b is
    // skipped, so b and a follow in the second.
    deps[a].insert(b);
    deps[b].insert(d);
    // c and d have no unmet needs and go first. b can go once d is placed, and a once b is placed,
    // giving c, d, b, a.
    EXPECT_EQ(seed_load_order(sorted, deps), (std::vector<SeedTable>{c, d, b, a}));

    // A later table placed in a pass lets an earlier one in only on the next
    // pass; one placed earlier in the same pass counts at once.
    auto chain = init_seed_dependencies(sorted);
    chain[c].insert(a);
    chain[d].insert(c);
    // c needs a and d needs c. Both are met by tables placed earlier in the same pass, so a single
    // pass keeps the input order.
    EXPECT_EQ(seed_load_order(sorted, chain), sorted);

    deps[b].insert(a);
    // With a and b needing each other, c and d are still placed. Only the tables left unplaced are
    // named in the error, as schema.table.
    EXPECT_EQ(error_message([&] { seed_load_order(sorted, deps); }), "seed dependency cycle among: s.a, s.b");
}

// ---- CSV ----------------------------------------------------------------------

TEST(SeedCsvReading, Dialect) {
    // The dialect covers CRLF and LF line ends, a skipped blank line, a quoted comma, a doubled
    // quote, a quoted line feed and a last line without a line end.
    TempDir dir;
    const auto path = dir.write("t.csv",
                                "id,\"na,me\", note \r\n"
                                "1,\"say \"\"hi\"\"\",\r\n"
                                "\n"
                                "2,\"\", \n"
                                "3,\"two\nlines\",  padded  ");  // no final line end
    SeedCsv csv = open_seed_csv(path);
    // Header cells come back untrimmed (" note "); trimming happens later in parse_seed_header.
    EXPECT_EQ(csv.header, (std::vector<std::string>{"id", "na,me", " note "}));
    const auto rows = read_seed_rows(csv);
    // An empty field reads as nullopt whether it was written as "" or left empty. A field holding
    // only a space keeps that space.
    const std::vector<SeedRow> expected{
        {"1", "say \"hi\"", std::nullopt},
        {"2", std::nullopt, " "},
        {"3", "two\nlines", "  padded  "},
    };
    EXPECT_EQ(rows, expected);
}

TEST(SeedCsvReading, ByteOrderMarkAndRecordLines) {
    TempDir dir;
    // The mark is dropped only at the very start; multi-line fields and blank
    // lines still leave each record its own starting line.
    SeedCsv csv = open_seed_csv(dir.write("bom.csv", "\xEF\xBB\xBFid,name\r\n1,\"a\r\nb\"\r\n\r\n2,\xEF\xBB\xBFx\r3,c"));
    EXPECT_EQ(csv.header, (std::vector<std::string>{"id", "name"}));
    EXPECT_EQ(csv.record_lines, (std::vector<std::size_t>{2, 5, 6}));
    // The same three bytes inside a field, rather than at the start of the file, are kept as data.
    const std::vector<SeedRow> expected{{"1", "a\r\nb"}, {"2", "\xEF\xBB\xBFx"}, {"3", "c"}};
    EXPECT_EQ(read_seed_rows(csv), expected);
}

// Malformed quoting is refused with the line it is on, never read as some
// other set of rows; a malformed header fails before any row is looked at.
TEST(SeedCsvReading, StrictQuoting) {
    struct Case {
        const char* text;
        const char* message;  // after "<context> <path>: "
    };
    const Case cases[] = {
        {"id,name\n8,\"abc\n9,def\n",
         "reading a row of: line 2: a quoted field is still open at the end of the file (a closing quote is missing)"},
        {"id,name\n1,ab\"c\n",
         "reading a row of: line 2: a quote inside an unquoted field (quote the whole field and write the quote twice)"},
        {"id,name\n1,x\n2,\"de\"f\n",
         "reading a row of: line 3: text after the closing quote of a quoted field (a quote inside a quoted field is "
         "written twice)"},
        {"id,name\n1,\"two\nlines\" \n",
         "reading a row of: line 3: text after the closing quote of a quoted field (a quote inside a quoted field is "
         "written twice)"},
        {"id,name\n1, \"x\"\n",
         "reading a row of: line 2: a quote inside an unquoted field (quote the whole field and write the quote twice)"},
        {"id,\"name\n1,x\n",
         "reading seed header of: line 1: a quoted field is still open at the end of the file (a closing quote is "
         "missing)"},
        {"id,na\"me\n1,x\n",
         "reading seed header of: line 1: a quote inside an unquoted field (quote the whole field and write the quote "
         "twice)"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto path = dir.write("q.csv", c.text);
        const std::string message = error_message([&] {
            SeedCsv csv = open_seed_csv(path);
            read_seed_rows(csv);
        });
        std::string expected = c.message;
        expected.insert(expected.find(':'), " " + path.string());
        EXPECT_EQ(message, expected);
    }
}

TEST(SeedCsvReading, EmptyAndHeaderOnlyFiles) {
    TempDir dir;
    // An empty file has no header and yields no rows; a header-only file has its header and no
    // rows.
    SeedCsv empty = open_seed_csv(dir.write("empty.csv", ""));
    EXPECT_TRUE(empty.header.empty());
    EXPECT_TRUE(read_seed_rows(empty).empty());
    SeedCsv header_only = open_seed_csv(dir.write("h.csv", "id,name\n"));
    EXPECT_EQ(header_only.header.size(), 2u);
    EXPECT_TRUE(read_seed_rows(header_only).empty());
}

TEST(SeedCsvReading, Failures) {
    TempDir dir;
    const std::string root = dir.path().string();

    EXPECT_EQ(error_message([&] { open_seed_csv(dir.path() / "missing.csv"); }),
              "reading seed file " + root + "/missing.csv: No such file or directory (os error 2)");

    // A directory that merely looks like a seed file fails on its first read.
    std::filesystem::create_directory(dir.path() / "d.csv");
    // Opening the directory succeeds; the error comes from the first read, hence the "reading seed
    // header of" context.
    EXPECT_EQ(error_message([&] { open_seed_csv(dir.path() / "d.csv"); }),
              "reading seed header of " + root + "/d.csv: Is a directory (os error 21)");

    // Header bytes are checked for UTF-8 when the file is opened, so this fails in open_seed_csv
    // before any row is read.
    const auto bad_header = dir.write("bh.csv", "id,n\xff\n1,2\n");
    EXPECT_EQ(error_message([&] { open_seed_csv(bad_header); }),
              "reading seed header of " + root + "/bh.csv: line 1: field 2 is not valid UTF-8");

    SeedCsv narrow = open_seed_csv(dir.write("w.csv", "id,name\n1,a\n2\n"));
    EXPECT_EQ(error_message([&] { read_seed_rows(narrow); }),
              "reading a row of " + root + "/w.csv: line 3: data record 2 has 1 field(s), but the header has 2");
    SeedCsv wide = open_seed_csv(dir.write("w2.csv", "id\n1,\n"));
    // The trailing comma makes a second, empty field, so one header column meets two fields.
    EXPECT_EQ(error_message([&] { read_seed_rows(wide); }),
              "reading a row of " + root + "/w2.csv: line 2: data record 1 has 2 field(s), but the header has 1");
    SeedCsv latin1 = open_seed_csv(dir.write("l.csv", "id,name\n1,caf\xe9\n"));
    // Row fields are checked for UTF-8 only when rows are read; this file opens without error.
    EXPECT_EQ(error_message([&] { read_seed_rows(latin1); }),
              "reading a row of " + root + "/l.csv: line 2: data record 1, field 2 is not valid UTF-8");
}

}  // namespace
}  // namespace kelm
