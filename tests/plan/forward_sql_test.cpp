// Alteration SQL per kind: replace, drop and recreate, owner and privileges,
// schema, enum and table rules, and each refusal reason.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "plan/forward_sql.hpp"

namespace kelm {
namespace {

// Builds an Alter difference for the key made from schema, kind and name and passes it to
// forward_sql with empty live routines and dependencies, so no case here has anything depending on
// the object; constraints default to none and the schema to "s".
ForwardSql forward(ObjectKind kind, std::string name, std::string desired, std::string current,
                   const LiveConstraints& constraints = {}, std::string schema = "s") {
    // Schema cases pass an empty name, so their key carries only the schema.
    ObjectDifference d{object_key(schema, kind, name), false, DiffAction::Alter};
    return forward_sql(d, desired, current, LiveRoutines{}, constraints, LiveDependencies{});
}

// The first ForwardSql field marks a refusal: false means the text is SQL to run, true means it is
// the reason nothing was generated.
ForwardSql sql(std::string text) { return {false, std::move(text)}; }
ForwardSql refusal(std::string text) { return {true, std::move(text)}; }

// Shared refusal reason for kinds that can't be replaced in place when the change is more than
// owner or privileges; the domain and uppercase index cases below expect it verbatim.
const std::string kOwnerReason =
    "this kind has no `create or replace`, and a safe drop+recreate isn't generated yet \u2014 it is depended upon "
    "(type, domain, sequence, operator, cast) or data-bearing (materialized view, needs a refresh)";

// Views, indexes and statistics are dropped by their quoted, schema-qualified key and created
// again from the desired text, with the two statements joined by a blank line.
TEST(ForwardSql, ReplaceAndDropRecreate) {
    // Nothing depends on the view: it is created anew (more in replace_rules_test).
    ForwardSql recreated{false, "drop view\t\t\"s\".\"v\";\n\ncreate view \"s\".\"v\" as select 2;", true};
    // The live text "anything" never reaches the output, and the view expectation also sets a
    // third field to true, which sql() leaves unset for the index and statistics cases.
    EXPECT_EQ(forward(ObjectKind::View, "v", "create view \"s\".\"v\" as select 2;\n", "anything"), recreated);
    // The desired text's trailing newlines, one or two, are trimmed from the recreated statement.
    EXPECT_EQ(forward(ObjectKind::Index, "i", "create index \"i\" on \"s\".\"t\" (y);\n\n",
                      "create index \"i\" on \"s\".\"t\" (x);\n"),
              sql("drop index\t\t\"s\".\"i\";\n\ncreate index \"i\" on \"s\".\"t\" (y);"));
    // The drop names the quoted key while the create keeps the desired spelling s.st as written.
    EXPECT_EQ(forward(ObjectKind::Statistics, "st", "create statistics s.st on a, b from s.t;\n", "create statistics x;"),
              sql("drop statistics\t\t\"s\".\"st\";\n\ncreate statistics s.st on a, b from s.t;"));
    // No droppable line: owner and privileges, else refused.
    EXPECT_EQ(forward(ObjectKind::Index, "i", "CREATE INDEX \"i\" on t (y);", "CREATE INDEX \"i\" on t (x);"),
              refusal(kOwnerReason));
    // The string holds 198 characters, and the em dash adds two bytes beyond its one character,
    // giving 200.
    EXPECT_EQ(kOwnerReason.size(), 198u + 2u);  // the dash takes three bytes
}

// Owner, grant and comment edits on kinds without replacement come out as statements; a change to
// the definition itself is refused.
TEST(ForwardSql, OwnerAndPrivilegesKinds) {
    const std::string seq = "create sequence \"s\".\"q\";\n";
    // The live grant of select is undone by turning it into a revoke ... from, placed before the
    // new grant of usage.
    EXPECT_EQ(forward(ObjectKind::Sequence, "q", seq + "grant usage on sequence \"s\".\"q\" to \"r\";\n",
                      seq + "grant select on sequence \"s\".\"q\" to \"r\";\n"),
              sql("revoke select on sequence \"s\".\"q\" from \"r\";\n\ngrant usage on sequence \"s\".\"q\" to \"r\";"));
    // Only the owner line differs, so the desired owner statement is emitted alone and unchanged.
    EXPECT_EQ(forward(ObjectKind::MaterializedView, "m", "create materialized view m as select 1;\nalter materialized view m owner to b;",
                      "create materialized view m as select 1;\nalter materialized view m owner to a;"),
              sql("alter materialized view m owner to b;"));
    // Adding a check to a domain changes the definition, which has no alteration here.
    EXPECT_EQ(forward(ObjectKind::Domain, "d", "create domain d as int check (value > 1);", "create domain d as int;"),
              refusal(kOwnerReason));
    // A grant beside a change that has no alteration: refused, not the grant alone.
    EXPECT_EQ(forward(ObjectKind::Domain, "d", "create domain d as int check (value > 1);\ngrant usage on domain d to r;",
                      "create domain d as int;"),
              refusal(kOwnerReason));
    // A changed comment is planned as the desired comment statement; setting a comment replaces
    // the old one, so nothing clears it first.
    EXPECT_EQ(forward(ObjectKind::Sequence, "q", seq + "comment on sequence \"s\".\"q\" is 'n';\n",
                      seq + "comment on sequence \"s\".\"q\" is 'o';\n"),
              sql("comment on sequence \"s\".\"q\" is 'n';"));
    // Roles have their own refusal text, even though the change is only an attribute.
    EXPECT_EQ(forward(ObjectKind::Role, "r", "create role r login;", "create role r;"),
              refusal("role attribute / comment changes are not generated yet (ALTER ROLE attribute convergence); "
                      "apply by hand or restore the file"));
}

// Schemas accept only owner, grant and comment changes, and emit them in that order.
TEST(ForwardSql, SchemaRule) {
    // Live owner "a" with no comment or grants; later cases append to it.
    const std::string base = "create schema if not exists \"s\" authorization \"a\";\n";
    // Trace: the owner goes from a to b, a grant is new, and the comment goes from 'old' to 'new'.
    // The output is owner, then grant, then comment, although the desired text lists the comment
    // before the grant.
    EXPECT_EQ(forward(ObjectKind::Schema, "", "create schema if not exists \"s\" authorization \"b\";\n"
                      "comment on schema \"s\" is 'new';\ngrant usage on schema \"s\" to \"r\";\n",
                      base + "comment on schema \"s\" is 'old';\n"),
              sql("alter schema\t\t\"s\" owner to \"b\";\n\ngrant usage on schema \"s\" to \"r\";\n\n"
                  "comment on schema \"s\" is 'new';"));
    // A comment present live but absent from the desired text is cleared with is null.
    EXPECT_EQ(forward(ObjectKind::Schema, "", base, base + "comment on schema \"s\" is 'old';\n"),
              sql("comment on schema\t\"s\"\n\tis\t\tnull;"));
    // A desired text without an authorization clause is not read as an owner change, so dropping
    // the owner is refused.
    EXPECT_EQ(forward(ObjectKind::Schema, "", "create schema \"s\";\n", base),
              refusal("schema change is neither an owner, grant, nor a comment edit; not generated"));
    // The owner is read as the server reads it: a doubled quote is part of
    // the name, an unquoted name is folded, a commented-out clause is none.
    const std::vector<std::pair<std::string, std::string>> owners = {
        {"create schema if not exists \"s\" authorization \"o\"\"wner\";\n", "\"o\"\"wner\""},
        {"create schema s AUTHORIZATION Bob;\n", "\"bob\""},
        {"-- authorization \"x\"\ncreate schema s authorization \"b\";\n", "\"b\""},
    };
    // The second element of each pair is the expected owner identifier: the doubled quote stays
    // doubled inside quotes, and Bob folds to "bob".
    for (const auto& [desired, owner] : owners) {
        EXPECT_EQ(forward(ObjectKind::Schema, "", desired, base), sql("alter schema\t\t\"s\" owner to " + owner + ";"))
            << desired;
    }
}

// New enum values may go anywhere as long as the live values keep their relative order.
TEST(ForwardSql, EnumValuesAddedAnywhereKeepingTheLiveOnesInOrder) {
    // The live values are 'a' and 'b', in that order.
    const std::string live = "create type \"s\".\"e\" as enum ('a', 'b');\n";
    // New values commit apart from the plan's transaction; nothing else does.
    const auto values = [](std::string text) {
        ForwardSql out = sql(std::move(text));
        out.enum_values = true;
        return out;
    };
    // Builds the expected add value; with a before value it anchors the new one ahead of that live
    // value, and without one it appends.
    const auto add = [](const char* value, const char* before = nullptr) {
        return before ? fmt::format("alter type\t\t\"s\".\"e\"\n\tadd value\t{} before {};", value, before)
                      : fmt::format("alter type\t\t\"s\".\"e\"\n\tadd value\t{};", value);
    };
    // Each new value is placed before the next live value that follows it in the desired list, or
    // appended if none does. For ('c','a','x','b','y'), c goes before a, x before b, and y is
    // appended.
    const struct {
        const char* desired;
        std::string sql;
    } planned[] = {
        {"create type \"s\".\"e\" as enum ('a', 'b', 'c''d', 'e');\n", add("'c''d'") + "\n\n" + add("'e'")},
        {"create type s.e as enum ('a', 'c', 'b');", add("'c'", "'b'")},
        {"create type s.e as enum ('c', 'a', 'x', 'b', 'y');",
         add("'c'", "'a'") + "\n\n" + add("'x'", "'b'") + "\n\n" + add("'y'")},
    };
    // Every planned case must carry the enum_values mark set by values().
    for (const auto& c : planned) EXPECT_EQ(forward(ObjectKind::Type, "e", c.desired, live), values(c.sql)) << c.desired;

    // Reason shared by every refusal in the loop below.
    const std::string not_append =
        "enum change is not a simple append (insertion, reordering, or value removal needs a change script)";
    // The loop covers four refused lists: the live pair reversed, b removed, b replaced by c, and
    // c given twice.
    for (const char* desired : {"create type s.e as enum ('b', 'a', 'c');", "create type s.e as enum ('a');",
                                "create type s.e as enum ('a', 'c');", "create type s.e as enum ('a', 'b', 'c', 'c');"}) {
        EXPECT_EQ(forward(ObjectKind::Type, "e", desired, live), refusal(not_append)) << desired;
    }
    // A comment alone is planned as such.
    EXPECT_EQ(forward(ObjectKind::Type, "e", "create type s.e as enum ('a', 'b');\ncomment on type s.e is 'x';", live),
              sql("comment on type s.e is 'x';"));
    // Adding a value together with a comment edit is refused rather than split into two plans.
    EXPECT_EQ(forward(ObjectKind::Type, "e", "create type s.e as enum ('a', 'b', 'c');\ncomment on type s.e is 'x';",
                      live),
              refusal("enum gains values but its owner, comment or grants changed too; not generated (use a change "
                      "script)"));
    // The owner written by hand, unquoted, is the exported one.
    EXPECT_EQ(forward(ObjectKind::Type, "e", "create type s.e as enum ('a', 'b', 'c');\nalter type s.e owner to o;",
                      live + "alter type \"s\".\"e\" owner to \"o\";\n"),
              values(add("'c'")));
    // Composite types are refused outright, even for a change that only adds an attribute.
    EXPECT_EQ(forward(ObjectKind::Type, "e", "create type s.e as (x int, y int);", "create type s.e as (x int);"),
              refusal("composite type alterations are not yet generated"));
}

// Column changes come out in this order: added columns, each followed by its own comment, then
// default drops and sets, then nullability changes written with alter table only.
TEST(ForwardSql, TableColumns) {
    // Live columns: id not null; a not null with default 'x'; at defaulting to now().
    const std::string live =
        "create table \"s\".\"t\" (\n\t\"id\" integer not null,\n\t\"a\" text not null default 'x',\n"
        "\t\"at\" timestamptz default now()\n);\n";
    // Against the live text: a loses not null and its default, at's default becomes
    // clock_timestamp(), and a new column note arrives with a comment. The extra spaces around
    // note's type collapse to one in the added column.
    const std::string desired =
        "create table \"s\".\"t\" (\n\t\"id\" integer not null,\n\t\"a\" text,\n"
        "\t\"at\" timestamptz default clock_timestamp(),\n\t\"note\"   text  default ''\n);\n"
        "comment on column \"s\".\"t\".\"note\" is 'why';\n";
    EXPECT_EQ(forward(ObjectKind::Table, "t", desired, live),
              sql("alter table\t\t\"s\".\"t\"\n\tadd column\t\"note\" text default '';\n"
                  "comment on column \"s\".\"t\".\"note\" is 'why';\n\n"
                  "alter table\t\t\"s\".\"t\"\n\talter column\t\"a\" drop default;\n\n"
                  "alter table\t\t\"s\".\"t\"\n\talter column\t\"at\" set default clock_timestamp();\n\n"
                  "alter table only\t\"s\".\"t\"\n\talter column\t\"a\" drop not null;"));
    // An owner statement added beside an unchanged table is emitted as written.
    EXPECT_EQ(forward(ObjectKind::Table, "t", live + "alter table \"s\".\"t\" owner to \"o\";\n", live),
              sql("alter table \"s\".\"t\" owner to \"o\";"));
    // A default spelled otherwise but read alike is no change.
    EXPECT_EQ(forward(ObjectKind::Table, "t",
                      "create table \"s\".\"t\" (\n\t\"id\" integer not null,\n\t\"a\" text not null default 'x',\n"
                      "\t\"at\" timestamptz DEFAULT \"now\"(),\n\t\"b\" int\n);\n",
                      live),
              sql("alter table\t\t\"s\".\"t\"\n\tadd column\t\"b\" int;"));
}

// A table's comments follow the same rules as a schema's, and any other statement is refused.
TEST(ForwardSql, TableCommentsAndOtherStatements) {
    // The live text has comments on the table and on column a.
    const std::string live = "create table \"s\".\"t\" (\n\t\"a\" text\n);\ncomment on table \"s\".\"t\" is 'old';\n"
                             "comment on column \"s\".\"t\".\"a\" is 'a';\n";
    // Comments alone, and beside an added column whose comment comes with it.
    EXPECT_EQ(forward(ObjectKind::Table, "t",
                      "create table \"s\".\"t\" (\n\t\"a\" text,\n\t\"b\" text\n);\n"
                      "comment on table \"s\".\"t\" is 'new';\ncomment on column \"s\".\"t\".\"b\" is 'b';\n",
                      live),
              sql("alter table\t\t\"s\".\"t\"\n\tadd column\t\"b\" text;\ncomment on column \"s\".\"t\".\"b\" is 'b';\n\n"
                  "comment on column \"s\".\"t\".\"a\" is null;\n\ncomment on table \"s\".\"t\" is 'new';"));
    // Another statement beside the table that changed has no alteration here.
    EXPECT_EQ(forward(ObjectKind::Table, "t", live + "alter table \"s\".\"t\" set tablespace \"x\";\n", live),
              refusal("the table file changes statements other than the table's definition, owner, grants and "
                      "comments; not generated"));
}

// Constraints are matched live to desired, by position for checks and by definition for named
// ones, using names from the inventory.
TEST(ForwardSql, TableConstraints) {
    const std::string live =
        "create table \"s\".\"t\" (\n\t\"a\" int,\n\t\"b\" int,\n\tcheck (a > 0),\n\tcheck (b > 0),\n"
        "\tconstraint \"t_pkey\" primary key (\"a\")\n);\n";
    // Keyed by schema and table; the second field lists check names in text order, the last field
    // names the primary key, and the other two stay empty.
    LiveConstraints constraints;
    constraints[{"s", "t"}] = TableConstraintNames{{}, {"t_a_check", "t_b_check"}, {}, "t_pkey"};
    // The first check of the text is paired with the first check name.
    const std::string changed =
        "create table \"s\".\"t\" (\n\t\"a\" int,\n\t\"b\" int,\n\tcheck (b > 0),\n\tcheck (a > 1),\n"
        "\tconstraint \"z_uniq\" unique (\"b\"),\n\tconstraint \"new_pkey\" primary key (\"a\", \"b\")\n);\n";
    // Trace: the live checks are (a > 0) as t_a_check and (b > 0) as t_b_check. (b > 0) is kept,
    // so only t_a_check is dropped. The primary key's columns change, so t_pkey is dropped and
    // new_pkey added. Drops precede adds, and new_pkey comes out before z_uniq although the text
    // has them the other way round.
    EXPECT_EQ(forward(ObjectKind::Table, "t", changed, live, constraints),
              sql("alter table\t\t\"s\".\"t\"\n\tdrop constraint\t\"t_a_check\";\n\n"
                  "alter table\t\t\"s\".\"t\"\n\tdrop constraint\t\"t_pkey\";\n\n"
                  "alter table\t\t\"s\".\"t\"\n\tadd check (a > 1);\n\n"
                  "alter table\t\t\"s\".\"t\"\n\tadd constraint\t\"new_pkey\" primary key (\"a\", \"b\");\n\n"
                  "alter table\t\t\"s\".\"t\"\n\tadd constraint\t\"z_uniq\" unique (\"b\");"));
    // Unknown to the inventory: nothing dropped, the new ones added.
    EXPECT_EQ(forward(ObjectKind::Table, "t", changed, live),
              sql("alter table\t\t\"s\".\"t\"\n\tadd check (a > 1);\n\n"
                  "alter table\t\t\"s\".\"t\"\n\tadd constraint\t\"new_pkey\" primary key (\"a\", \"b\");\n\n"
                  "alter table\t\t\"s\".\"t\"\n\tadd constraint\t\"z_uniq\" unique (\"b\");"));
    // A kept constraint under another name is renamed from its live name.
    const std::string renamed =
        "create table \"s\".\"t\" (\n\t\"a\" int,\n\t\"b\" int,\n\tconstraint x check (a > 0),\n\tcheck (b > 0),\n"
        "\tconstraint \"other\" primary key (\"a\")\n);\n";
    // The same definitions under new names become renames from the inventory's live names, and
    // nothing is dropped or added.
    EXPECT_EQ(forward(ObjectKind::Table, "t", renamed, live, constraints),
              sql("alter table\t\t\"s\".\"t\"\n\trename constraint\t\"t_a_check\" to \"x\";\n\n"
                  "alter table\t\t\"s\".\"t\"\n\trename constraint\t\"t_pkey\" to \"other\";"));
}

// A kept column may change only its nullability and default, and the table only its persistence,
// storage parameters and row security; anything else is refused.
TEST(ForwardSql, TableEditsBeyondColumnsAndConstraintsAreRefused) {
    // The live column a has a default but no not null, which the next case adds.
    const std::string live = "create table \"s\".\"t\" (\n\t\"id\" bigint not null,\n\t\"a\" text default 'x'\n);\n";
    // Nullability and defaults are altered in place; whatever else changed in
    // a kept column or around the element list would be left out.
    EXPECT_EQ(forward(ObjectKind::Table, "t",
                      "create table \"s\".\"t\" (\n\t\"id\" bigint,\n\t\"a\" text not null default 'y'\n);\n", live),
              sql("alter table only\t\"s\".\"t\"\n\talter column\t\"a\" set not null;\n\n"
                  "alter table\t\t\"s\".\"t\"\n\talter column\t\"a\" set default 'y';\n\n"
                  "alter table only\t\"s\".\"t\"\n\talter column\t\"id\" drop not null;"));
    // Adding an identity to id refuses the whole table, even though the new column b alone could
    // have been added.
    EXPECT_EQ(forward(ObjectKind::Table, "t",
                      "create table \"s\".\"t\" (\n\t\"id\" bigint not null generated always as identity,\n"
                      "\t\"a\" text default 'x',\n\t\"b\" int\n);\n",
                      live),
              refusal("column \"id\" changes beyond its nullability and default; not generated"));
    // A collation added to a kept column is outside nullability and default, so column a is named
    // in the refusal.
    EXPECT_EQ(forward(ObjectKind::Table, "t",
                      "create table \"s\".\"t\" (\n\t\"id\" bigint not null,\n\t\"a\" text collate \"C\" default 'x'\n);\n",
                      live),
              refusal("column \"a\" changes beyond its nullability and default; not generated"));
    // Persistence, storage parameters and row security are altered in place.
    EXPECT_EQ(forward(ObjectKind::Table, "t",
                      "create unlogged table \"s\".\"t\" (\n\t\"id\" bigint not null,\n\t\"a\" text default 'x'\n)\n"
                      "with (fillfactor='70', toast.autovacuum_enabled='off');\n"
                      "alter table \"s\".\"t\" enable row level security;\n",
                      live + "alter table \"s\".\"t\" force row level security;\n"),
              sql("alter table\t\t\"s\".\"t\"\n\tset (\"fillfactor\"='70', \"toast\".\"autovacuum_enabled\"='off');\n\n"
                  "alter table\t\t\"s\".\"t\"\n\tset unlogged;\n\n"
                  "alter table\t\t\"s\".\"t\"\n\tenable row level security;\n\n"
                  "alter table\t\t\"s\".\"t\"\n\tno force row level security;"));
    // An inherits clause is one of the table-level changes that is refused.
    EXPECT_EQ(forward(ObjectKind::Table, "t",
                      "create table \"s\".\"t\" (\n\t\"id\" bigint not null,\n\t\"a\" text default 'x'\n)\n"
                      "inherits (\"s\".\"p\");\n",
                      live),
              refusal("the table's inheritance, partitioning, access method or tablespace changed; not generated"));
}

}  // namespace
}  // namespace kelm
