// Deferred column defaults and foreign keys in phased plans, and plan
// rendering.

#include <gtest/gtest.h>

#include <deque>

#include "plan/phasing.hpp"

namespace kelm {
namespace {

// Column defaults written in varied layouts: quoted and qualified, spread over lines, unqualified
// in uppercase DEFAULT, and calls such as now() and nextval() that no plan item defines. A comment
// statement follows the table.
const std::string kTable =
    "create table \"s\".\"t\" (\n"
    "\t\"id\" integer not null default \"s\".\"next_id\"(),\n"
    "\t\"code\" text\n"
    "\t\tdefault s.make_code(\n"
    "\t\t\t'x'),\n"
    "\t\"other\" text DEFAULT f(),\n"
    "\t\"at\" timestamptz default now(),\n"
    "\t\"seq\" bigint default nextval('s.q'::regclass),\n"
    "\t\"last\" int default f()\n"
    ");\n"
    "comment on table \"s\".\"t\" is 'x';\n";

// A default is cut out of the table and deferred when it calls a routine in the plan; other
// defaults and tables stay as they are.
TEST(DeferColumnDefaults, CutsDefaultsThatCallPlannedRoutines) {
    // PlanItem takes its schema and name from these keys, so the deque lives for the whole test.
    std::deque<ObjectKey> keys{object_key("s", ObjectKind::Function, "next_id"),
                               object_key("s", ObjectKind::Function, "make_code"),
                               object_key("other", ObjectKind::Aggregate, "f"),
                               object_key("s", ObjectKind::Table, "t"),
                               object_key("s", ObjectKind::Table, "plain")};
    std::vector<PlanItem> items;
    // Only the two table texts are read; the routine entries matter only through their keys.
    const std::vector<std::string> sql{"f1", "f2", "a", kTable, "create table \"s\".\"plain\" (\"x\" int default now());\n"};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        items.push_back(PlanItem{keys[i].schema, keys[i].name, keys[i].kind, PlanStatement{keys[i], sql[i]}});
    }
    // Changes items in place by stripping the deferred clauses, and returns one alter statement
    // for each cut default.
    auto deferred = defer_column_defaults(items);
    const ObjectKey table = object_key("s", ObjectKind::Table, "t");
    std::vector<std::string> texts;
    for (const auto& d : deferred) {
        EXPECT_EQ(d.object, table);
        texts.push_back(d.sql);
    }
    // The statements follow column order. f() is deferred for both other and last although the
    // only planned f is in schema other, so an unqualified call matches regardless of schema. The
    // newline and tabs inside make_code's arguments collapse to one space.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "alter table\t\t\"s\".\"t\"\n\talter column\t\"id\"\n\t\tset default\t\"s\".\"next_id\"();",
                         "alter table\t\t\"s\".\"t\"\n\talter column\t\"code\"\n\t\tset default\ts.make_code( 'x');",
                         "alter table\t\t\"s\".\"t\"\n\talter column\t\"other\"\n\t\tset default\tf();",
                         "alter table\t\t\"s\".\"t\"\n\talter column\t\"last\"\n\t\tset default\tf();",
                     }));
    // Only the default clauses go, whatever their layout or keyword case.
    EXPECT_EQ(items[3].statement.sql,
              "create table \"s\".\"t\" (\n"
              "\t\"id\" integer not null,\n"
              "\t\"code\" text,\n"
              "\t\"other\" text,\n"
              "\t\"at\" timestamptz default now(),\n"
              "\t\"seq\" bigint default nextval('s.q'::regclass),\n"
              "\t\"last\" int\n"
              ");\n"
              "comment on table \"s\".\"t\" is 'x';\n");
    // plain's default calls only now(), which no plan item defines, so its text is unchanged.
    EXPECT_EQ(items[4].statement.sql, sql[4]);
}

// Only the default clause of a listed column goes; neighbouring clauses, comments and the column's
// layout stay.
TEST(DeferColumnDefaults, StripKeepsEveryOtherClause) {
    struct Case {
        std::string sql;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"create table t (\n\t\"a\" int default f() not null primary key,\n\t\"b\" int\n);\n",
         "create table t (\n\t\"a\" int not null primary key,\n\t\"b\" int\n);\n"},
        {"create table t (\n\t\"a\" int default f(\n\t\t1,\n\t\t2),\n\t\"b\" int\n)",
         "create table t (\n\t\"a\" int,\n\t\"b\" int\n)"},
        {"create table t (\"a\" int default f() check (a > 0), b int);\n",
         "create table t (\"a\" int check (a > 0), b int);\n"},
        {"create table t (\n\t\"a\"\"b\" int default f()\n);\n", "create table t (\n\t\"a\"\"b\" int\n);\n"},
        {"create table t (a text default f() collate \"C\" not null);", "create table t (a text collate \"C\" not null);"},
        {"create table t (\n\ta int default f(), -- note\n\tb int\n);", "create table t (\n\ta int, -- note\n\tb int\n);"},
        {"create table t (\n\ta int -- why\n\t\tdefault f()\n);", "create table t (\n\ta int -- why\n\t\t\n);"},
        {"create table t (a int default f()not null);", "create table t (a int not null);"},
        {"create table t (b int default f());", "create table t (b int default f());"},  // not deferred
        {"create view v as select 1;", "create view v as select 1;"},
        {"create table t (a int default f(", "create table t (a int default f("},
        {"", ""},
    };
    // Columns are named in unquoted form, so "a\"b" matches the identifier written "a""b". Column
    // b is not listed, and an unclosed call is left untouched.
    for (const auto& c : cases) EXPECT_EQ(strip_deferred_defaults(c.sql, {"a", "a\"b"}), c.expected) << c.sql;
}

// Statements are joined by a blank line and the plan ends with one newline.
TEST(RenderPlan, JoinsWithBlankLines) {
    Plan plan;
    plan.preamble = {std::string(kPhasedPreamble)};
    // A preamble with no statements renders as nothing.
    EXPECT_EQ(render_plan(plan), "");
    plan.statements = {{object_key("s", ObjectKind::View, "a"), "a;"},
                       {object_key("", ObjectKind::Settings, ""), ""},
                       {object_key("s", ObjectKind::View, "b"), "b;"}};
    // The empty statement still takes its separators, leaving four newlines between a and b.
    EXPECT_EQ(render_plan(plan), "set check_function_bodies = false;\n\na;\n\n\n\nb;\n");
    plan.preamble.clear();
    // With the preamble and the empty statement gone, only the two statements remain.
    plan.statements.erase(plan.statements.begin() + 1);
    EXPECT_EQ(render_plan(plan), "a;\n\nb;\n");
}

// Statements flagged to commit first come after the note and before begin; the preamble and the
// rest go inside the transaction.
TEST(RenderPlan, StatementsThatCommitFirstPrecedeAnExplicitTransaction) {
    const std::string note =
        "-- New enum values, each committed on its own before the transaction: a value\n"
        "-- can be used only once it is committed.\n\n";
    Plan plan;
    plan.preamble = {std::string(kPhasedPreamble)};
    PlanStatement added{object_key("s", ObjectKind::Type, "e"), "alter type e add value 'x';", true};
    plan.statements = {added, {object_key("s", ObjectKind::Table, "t"), "alter table t;"}};
    EXPECT_EQ(render_plan(plan), note + "alter type e add value 'x';\n\nbegin;\n\nset check_function_bodies = false;"
                                        "\n\nalter table t;\n\ncommit;\n");
    // Nothing left for a transaction.
    plan.statements.pop_back();
    // With no other statement left there is no begin, commit or preamble, only the note and the
    // added value.
    EXPECT_EQ(render_plan(plan), note + "alter type e add value 'x';\n");
}

// One case for cut_inline_foreign_keys: what to trace, its input, and both halves of its expected
// result.
struct InlineKeys {
    const char* what;
    const char* sql;
    const char* table;                 // the CREATE TABLE left
    std::vector<std::string> keys;     // the foreign keys cut out
};

// Column-level references become a table-level foreign key on that column, keeping any constraint
// name, actions and deferrability. The table name is quoted in the alter, and whatever follows the
// reference, such as NOT NULL, stays on the column.
TEST(CutInlineForeignKeys, EveryWayOfWritingOneBecomesAnAlterTable) {
    const InlineKeys cases[] = {
        {"column level, unnamed and named, with actions and attributes",
         "CREATE TABLE b (\n  id int PRIMARY KEY,\n  a int REFERENCES z(id) ON DELETE CASCADE NOT NULL,\n"
         "  p int CONSTRAINT b_p REFERENCES b DEFERRABLE INITIALLY DEFERRED\n);\nCOMMENT ON TABLE b IS 'x';\n",
         "CREATE TABLE b (\n  id int PRIMARY KEY,\n  a int  NOT NULL,\n  p int \n);\nCOMMENT ON TABLE b IS 'x';\n",
         {"alter table \"b\" add foreign key (\"a\") REFERENCES z(id) ON DELETE CASCADE;",
          "alter table \"b\" add CONSTRAINT b_p foreign key (\"p\") REFERENCES b DEFERRABLE INITIALLY DEFERRED;"}},
        {"table level, last and first element",
         "create table s.t (\n  FOREIGN KEY (x) REFERENCES s.u,\n  x int,\n  y int,\n"
         "  constraint t_y foreign key (y) references s.u (id) -- why\n);",
         "create table s.t (\n  \n  x int,\n  y int -- why\n);",
         {"alter table \"s\".\"t\" add FOREIGN KEY (x) REFERENCES s.u;",
          "alter table \"s\".\"t\" add constraint t_y foreign key (y) references s.u (id);"}},
        {"no foreign key", "create table t (a int references)", "create table t (a int references)", {}},
        {"not a table", "create view v as select 1;", "create view v as select 1;", {}},
    };
    for (const InlineKeys& c : cases) {
        SCOPED_TRACE(c.what);
        // Returns the table text with the keys removed and the alter statements in text order; a
        // references with no target, or text that is not a table, yields no keys.
        const auto [table, keys] = cut_inline_foreign_keys(c.sql);
        EXPECT_EQ(table, c.table);
        EXPECT_EQ(keys, c.keys);
    }
}

}  // namespace
}  // namespace kelm
