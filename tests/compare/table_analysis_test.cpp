/*
 * Checks the functions that read table and enum definitions straight from SQL text. Each takes a
 * script, finds the statement it reads and cuts pieces out of its column list or derives values
 * from them; text that cannot be read gives an empty list or nullopt rather than an error. The
 * PrintTo overloads let gtest show the result structs field by field when a comparison fails, and
 * most tests keep their cases in a local table and stream the input with each failure.
 */
#include <gtest/gtest.h>

#include "compare/table_analysis.hpp"

namespace kelm {

// Declared in namespace kelm beside the structs so gtest finds them by argument-dependent lookup;
// without them a mismatch prints raw bytes.
void PrintTo(const ColumnShape& c, std::ostream* os) {
    *os << '(' << c.name << ", " << c.type_text << (c.nullable ? ", null)" : ", not null)");
}
void PrintTo(const ColumnDefinitionText& c, std::ostream* os) { *os << '(' << c.name << ", " << c.definition << ')'; }
void PrintTo(const TableConstraintText& c, std::ostream* os) {
    *os << '(' << c.definition << ", " << c.name.value_or("<none>") << ", '" << c.contype << "')";
}

namespace {

using Strings = std::vector<std::string>;

// Shapes come from every CREATE TABLE in the script, in order, skipping LIKE and table
// constraints. Type text is normalized: integer reads as int4, and a qualified type quotes each
// part and keeps its array suffix. Only an explicit NOT NULL clears nullable, so the primary-key
// column id still reads as nullable; an unfinished or non-table statement yields nothing.
TEST(TableColumnShapes, ColumnsOfEveryCreateTable) {
    EXPECT_TRUE(table_column_shapes("create table (").empty());
    EXPECT_TRUE(table_column_shapes("create view v as select 1;").empty());
    EXPECT_EQ(table_column_shapes("create table a (id integer primary key, n varchar(3) not null, \"Q\" my.t[]);\n"
                                  "comment on table a is 'x';\n"
                                  "CREATE TABLE b (LIKE a, constraint c check (true), x numeric(10,2));"),
              (std::vector<ColumnShape>{{"id", "int4", true},
                                        {"n", "varchar(3)", false},
                                        {"Q", "\"my\".\"t\"[]", true},
                                        {"x", "numeric(10,2)", true}}));
}

// The result is the zero-based offset of the ")" that closes the first "(" at depth zero. In the
// first case "(" is at offset 15, numeric(1,2) and f(g(1)) rise and fall inside it, and the
// closing ")" is at 54, just before the semicolon; in the second, parentheses in literals,
// comments and quoted names are passed over.
TEST(ColumnListEnd, ClosesTheFirstTopLevelParenthesis) {
    struct Case {
        const char* sql;
        std::optional<std::size_t> end;
    };
    const Case cases[] = {
        {"create table t (a numeric(1,2), b text default f(g(1)));", 54},
        {"create table t (a text default ')' /* ) */ -- )\n, \")\" int)", 57},
        {"create table t (a int", std::nullopt},
        {"select 1", std::nullopt},
        {"select 'unterminated", std::nullopt},
        // A stray ")" before the list lowers the depth for good.
        {") (a) (b)", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(column_list_end(c.sql), c.end) << c.sql;
}

// Quoted names keep their case and lose their quotes, a literal holding a comma stays in one
// element, and a constraint's name goes to its own field with the definition starting after it.
// Both lists are cut from the same statement, each ignoring the other kind of element.
TEST(ElementTexts, ColumnsAndConstraintsCutFromTheSource) {
    const char* sql =
        "create table t (\"Id\" integer not null, name text default 'a, b',\n"
        "  constraint pk primary key (\"Id\"), check (qty > 0));";
    EXPECT_EQ(column_definition_texts(sql),
              (std::vector<ColumnDefinitionText>{{"Id", "integer not null"}, {"name", "text default 'a, b'"}}));
    EXPECT_EQ(table_constraint_texts(sql),
              (std::vector<TableConstraintText>{{"primary key (\"Id\")", "pk", 'p'}, {"check (qty > 0)", std::nullopt, 'c'}}));
}

TEST(ElementTexts, EdgeCasesOfCutting) {
    // A name is read as the server reads it: an unquoted upper-case name is
    // the folded one, and never part of the definition (which would plan
    // "add column "id" ID integer").
    EXPECT_EQ(column_definition_texts("create table t (id integer, ID\n\tinteger   not null, \"ID\" int)"),
              (std::vector<ColumnDefinitionText>{{"id", "integer"}, {"id", "integer not null"}, {"ID", "int"}}));
    // A comment after an element's comma stays with that element.
    EXPECT_EQ(column_definition_texts("create table t (\n  a int, -- the key\n  b text /* free */\n);"),
              (std::vector<ColumnDefinitionText>{{"a", "int, -- the key"}, {"b", "text /* free */"}}));
    // LIKE counts as starting at 0, leaving the element before it empty.
    EXPECT_EQ(column_definition_texts("create table t (a int, like s, b int)"),
              (std::vector<ColumnDefinitionText>{{"b", "int"}}));
    EXPECT_EQ(table_constraint_texts("create table t (check (a > 0), like s, unique (a))"),
              (std::vector<TableConstraintText>{{"", std::nullopt, 'c'}, {"unique (a)", std::nullopt, 'u'}}));
    // Names: quoted, bare, after an upper-case keyword, and the other types' letters.
    EXPECT_EQ(table_constraint_texts("create table t (a int,\n"
                                     "  constraint \"Fk\" foreign key (a) references u (id),\n"
                                     "  constraint ex exclude using gist (a with =),\n"
                                     "  CONSTRAINT up unique (a))"),
              (std::vector<TableConstraintText>{{"foreign key (a) references u (id)", "Fk", 'f'},
                                                {"exclude using gist (a with =)", "ex", 'x'},
                                                {"unique (a)", "up", 'u'}}));
    // Not a CREATE TABLE, or not parsable: nothing.
    EXPECT_TRUE(column_definition_texts("create view v as select 1").empty());
    // The unclosed parenthesis makes the whole statement unreadable, so nothing is returned, not
    // even the finished column before it.
    EXPECT_TRUE(table_constraint_texts("create table t (a int, check (").empty());
    // Non-ASCII text inside an element is cut on character boundaries.
    EXPECT_EQ(column_definition_texts("create table t (\"\xc3\xa9t\xc3\xa9\" text default '\xe2\x82\xac')"),
              (std::vector<ColumnDefinitionText>{{"\xc3\xa9t\xc3\xa9", "text default '\xe2\x82\xac'"}}));
}

// The expression ends where the next column constraint (NOT NULL, CHECK) begins, with surrounding
// blanks dropped; a DEFAULT with no expression or an unclosed one gives nullopt, and so does a
// default written after a constraint name.
TEST(ColumnDefaultText, TheDefaultExpressionUpToTheNextConstraint) {
    struct Case {
        const char* definition;
        std::optional<std::string> expr;
    };
    const Case cases[] = {
        {"text not null default now()", "now()"},
        {"text default 'x' not null", "'x'"},
        {"integer DEFAULT (1 + 2)  check (c > 0)", "(1 + 2)"},
        {"integer", std::nullopt},
        {"integer default", std::nullopt},
        {"integer constraint d default 0", std::nullopt},
        {"integer Default 0", std::nullopt},
        {"integer default (", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(column_default_text(c.definition), c.expr) << c.definition;
}

// What `column_add ... nullable` adds: the NOT NULL goes however it is
// written, and nothing else that reads "not null" does.
TEST(ColumnDefinitionWithoutNotNull, OnlyTheConstraintGoes) {
    // Pairs of a definition and what must remain: the blanks before the removed words go with
    // them, a named NOT NULL loses its CONSTRAINT name too, and "not null" inside a literal, a
    // parenthesized expression or a CHECK's IS NOT NULL stays.
    const std::pair<const char*, const char*> cases[] = {
        {"text not null", "text"},
        {"TEXT NOT NULL", "TEXT"},
        {"text Not  Null default 'x'", "text default 'x'"},
        {"text NOT NULL COLLATE \"C\"", "text COLLATE \"C\""},
        {"text constraint nn not null check (c is not null)", "text check (c is not null)"},
        {"text default 'not null'", "text default 'not null'"},
        {"boolean default (1 is not null) not null", "boolean default (1 is not null)"},
        {"integer", "integer"},
    };
    for (const auto& [definition, expected] : cases) {
        EXPECT_EQ(column_definition_without_not_null(definition), expected) << definition;
    }
}

// Matches on the column name alone: the first COMMENT ON COLUMN naming that column wins even on
// another table, so "b" finds other.b. The statement comes back with its semicolon, the empty
// statement between ";;" is passed over, a semicolon inside a literal does not end a statement,
// and names compare exactly, so "B" finds nothing.
TEST(ColumnCommentStatement, FirstCommentOnTheNamedColumn) {
    const char* sql =
        "create table t (a int, b int);\n"
        "comment on table t is 'table';\n"
        "comment on column other.b is 'from another table';;\n"
        "comment on column t.b is 'second';\n"
        "comment on column t.a is 'a; with semicolon';\n";
    EXPECT_EQ(column_comment_statement(sql, "b"), "comment on column other.b is 'from another table';");
    EXPECT_EQ(column_comment_statement(sql, "a"), "comment on column t.a is 'a; with semicolon';");
    EXPECT_EQ(column_comment_statement(sql, "c"), std::nullopt);
    EXPECT_EQ(column_comment_statement(sql, "B"), std::nullopt);
    EXPECT_EQ(column_comment_statement("create table t (a int", "a"), std::nullopt);
}

// Only the first statement is read, and only when it is a CREATE TABLE; a column-level or
// table-level key is taken, quoted names keep their case, and a later PRIMARY KEY in the same
// table is ignored.
TEST(PrimaryKeyColumns, FirstPrimaryKeyOfTheFirstCreateTable) {
    struct Case {
        const char* sql;
        Strings columns;
    };
    const Case cases[] = {
        {"create table t (id integer primary key, b int)", {"id"}},
        {"create table t (a int, b int, primary key (a, b))", {"a", "b"}},
        {"create table t (a int, constraint pk primary key (\"B\", a), c int primary key)", {"B", "a"}},
        {"create table t (a int unique)", {}},
        {"select 1; create table t (id int primary key)", {}},
        {"create table t (", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(primary_key_columns(c.sql), c.columns) << c.sql;
}

// Each entry is the net change in depth over one line, not the running depth: the first case opens
// on line one (+1), adds nothing on line two and closes on line three (-1), and a trailing line
// feed adds a last line of 0. When the scanner refuses the text, characters are counted with the
// quote state starting over on each line, so the line ")' ('" counts its ")" as -1 before its
// quote opens.
TEST(ParenDepthByLine, ScannerTokensPerLineOrCharacterCount) {
    using Depths = std::vector<std::int32_t>;
    struct Case {
        const char* sql;
        Depths depths;
    };
    const Case cases[] = {
        {"create table t (\n  a int\n);", {1, 0, -1}},
        {"create table t (\n  a int\n);\n", {1, 0, -1, 0}},
        {"", {0}},
        // Parentheses in literals, comments and quoted identifiers do not count.
        {"select f(')', \"(\" -- )\n) /* ( */", {1, -1}},
        // The scanner rejects an unterminated literal: count characters per
        // line, quotes toggling, a final line feed adding no line.
        {"select ('a(\n)' ('\n", {1, -1}},
        {"select ('a(\n)' (\n", {1, 1, 0}},
        {"(('\n", {2}},
    };
    for (const Case& c : cases) EXPECT_EQ(paren_depth_by_line(c.sql), c.depths) << c.sql;
}

// Reads the first enum even after other statements; an enum with no labels gives an empty list
// while a composite type or an unfinished enum gives nullopt, so "no labels" and "no enum" stay
// distinct.
TEST(EnumLabels, LabelsOfTheFirstEnum) {
    EXPECT_EQ(enum_labels("create type mood as enum ('sad', 'ok');"), (Strings{"sad", "ok"}));
    EXPECT_EQ(enum_labels("comment on type x is 'y'; create type e as enum ();"), Strings{});
    EXPECT_EQ(enum_labels("create type c as (a int);"), std::nullopt);
    EXPECT_EQ(enum_labels("create type e as enum ('a'"), std::nullopt);
}

}  // namespace
}  // namespace kelm
