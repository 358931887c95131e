// enum_remove_values and sequence_sync: SQL built from live queries, checked
// both as text and by running it against the scratch cluster.

#include <gtest/gtest.h>

#include "changescript/executor_macros.hpp"
#include "db/query.hpp"
#include "model/repository_index.hpp"
#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;

// Builds the macro from a schema, a type name and old-to-new label pairs, moving each argument
// into the aggregate so the test bodies read as one call.
macro::EnumRemoveValues remove_values(std::string schema, std::string name, std::vector<EnumRemapping> remaps) {
    return macro::EnumRemoveValues{{std::move(schema), std::move(name)}, std::move(remaps)};
}

// Each instance owns its own scratch database and superuser client; the index stays
// default-constructed until repository() runs, so tests call it before generating any SQL that
// consults the repository.
struct MacroDb {
    ScratchDatabase db{"xmac"};
    ObjectSet objects;
    RepositoryIndex index;
    DatabaseClient client{connect_superuser(db.name())};

    // Replaces the whole repository rather than adding to it, sorting the files before the index
    // is built from them; a second call drops every object the first one listed.
    void repository(std::vector<ObjectFile> files) {
        objects = std::move(files);
        sort_object_set(objects);
        index = build_repository_index(objects);
    }
};

// Four live labels against a repository listing two, so 'meh' and 'grumpy' must be remapped; the
// column named with a doubled quote checks identifier quoting, and the list-partitioned table
// checks that a partitioned parent is retyped too.
TEST(EnumRemoveValues, RewritesEveryDependentColumnAndRestoresTheComment) {
    MacroDb m;
    m.db.run(R"(
create schema app;
create type app.mood as enum ('happy', 'meh', 'sad', 'grumpy');
comment on type app.mood is 'how it feels';
create table app.people (id int primary key, "od""d" app.mood, moods app.mood[]);
create table app.parted (k int, m app.mood) partition by list (k);
create table app.parted_1 partition of app.parted for values in (1);
insert into app.parted values (1, 'meh');
insert into app.people values (1, 'happy', null), (2, 'meh', null), (3, 'grumpy', null), (4, null, null);
)");
    // The array column keeps the old type: only columns of the enum itself count.
    m.db.run("alter table app.people drop column moods;");
    // The repository file carries an owner statement and a comment: the generated SQL must leave
    // the first out and end with the second, as the later assertions check.
    m.repository({{object_key("app", ObjectKind::Type, "mood"),
                   "create type app.mood as enum ('happy', 'sad');\n"
                   "alter type app.mood owner to postgres;\n"
                   "comment on type app.mood is 'how it feels';\n"}});

    // Both removed labels map to 'sad'; the target is looked up by schema and type name.
    const std::string sql =
        enum_remove_values_sql(remove_values("app", "mood", {{"meh", "sad"}, {"grumpy", "sad"}}), m.index, m.client);
    // Each column is cast through text: for row 3, 'grumpy'::text matches the second branch and
    // becomes 'sad'; row 4 is null, matches no branch, falls to the else arm and stays null, which
    // is why the result below shows "4|".
    EXPECT_NE(sql.find("alter table \"app\".\"people\" alter column \"od\"\"d\" type \"app\".\"mood__kelm_new\" using "
                       "(case when \"od\"\"d\"::text = 'meh' then 'sad' when \"od\"\"d\"::text = 'grumpy' then 'sad' "
                       "else \"od\"\"d\"::text end)::\"app\".\"mood__kelm_new\";"),
              std::string::npos)
        << sql;
    EXPECT_NE(sql.find("alter table \"app\".\"parted\" alter column \"m\""), std::string::npos) << sql;
    // The owner statement from the repository file must not appear anywhere in the generated text.
    EXPECT_EQ(sql.find("owner"), std::string::npos) << sql;
    EXPECT_TRUE(sql.ends_with("\ncomment on type app.mood is 'how it feels';")) << sql;

    // The whole generated script runs as one transaction, so a failure in any statement leaves the
    // original type and data in place.
    execute_in_transaction(m.client, sql);
    EXPECT_EQ(m.db.run("select id, \"od\"\"d\" from app.people order by id"), "1|happy\n2|sad\n3|sad\n4|\n");
    EXPECT_EQ(m.db.run("select m from app.parted"), "sad\n");
    // After the drop and rename the old type name holds only the repository's labels, in the
    // repository's order.
    EXPECT_EQ(m.db.run("select enum_range(null::app.mood)"), "{happy,sad}\n");
    EXPECT_EQ(m.db.run("select obj_description('app.mood'::regtype, 'pg_type')"), "how it feels\n");
}

// Defaults, check constraints and partial or expression indexes that name
// the enum's labels cannot be carried through the retype; they are rebuilt,
// remapped, and the old type can go.
TEST(EnumRemoveValues, LabelDependentsAreRebuiltRemapped) {
    // setup runs after app.st is created with 'new', 'kept' and 'gone'; check is one or more
    // queries whose rows, columns joined by "|" and rows ended by a newline, must equal expected.
    struct Case {
        const char* name;
        const char* setup;
        const char* check;
        const char* expected;
    } cases[] = {
        {"column default",
         "create table app.o (id int, st app.st not null default 'gone');"
         "insert into app.o values (1, 'gone'), (2, 'new');",
         "select pg_get_expr(adbin, adrelid) from pg_attrdef where adrelid = 'app.o'::regclass;"
         "select string_agg(st::text, ',' order by id) from app.o",
         "'kept'::app.st\nkept,new\n"},
        {"default on a column of another type naming a label",
         "create table app.o (id int, note text default 'gone'::app.st::text);",
         "select pg_get_expr(adbin, adrelid) from pg_attrdef where adrelid = 'app.o'::regclass",
         "('kept'::app.st)::text\n"},
        {"check constraint, commented",
         "create table app.o (id int, st app.st, constraint o_st check (st in ('new', 'gone')));"
         "comment on constraint o_st on app.o is 'only some';",
         "select pg_get_constraintdef(oid), obj_description(oid, 'pg_constraint') from pg_constraint "
         "where conname = 'o_st'",
         "CHECK ((st = ANY (ARRAY['new'::app.st, 'kept'::app.st])))|only some\n"},
        {"partial index and expression index",
         "create table app.o (id int, st app.st);"
         "create index o_part on app.o (id) where st = 'gone';"
         "create index o_expr on app.o ((st = 'new'));",
         "select pg_get_indexdef('app.o_part'::regclass); select pg_get_indexdef('app.o_expr'::regclass)",
         "CREATE INDEX o_part ON app.o USING btree (id) WHERE (st = 'kept'::app.st)\n"
         "CREATE INDEX o_expr ON app.o USING btree (((st = 'new'::app.st)))\n"},
        {"partitioned table",
         "create table app.o (k int, st app.st default 'gone', check (st <> 'new')) partition by list (k);"
         "create table app.o_1 partition of app.o for values in (1);"
         "create index o_part on app.o (k) where st = 'gone';"
         "insert into app.o values (1, default);",
         "select st, pg_get_expr(adbin, adrelid) from app.o_1, pg_attrdef where adrelid = 'app.o_1'::regclass;"
         "select count(*) from pg_indexes where schemaname = 'app' and indexdef like '%''kept''::app.st%';"
         "select count(*) from pg_constraint where conrelid = 'app.o_1'::regclass and contype = 'c'",
         "kept|'kept'::app.st\n2\n1\n"},
        {"view over the column, with its comment and grants",
         "create table app.o (id int, st app.st);"
         "create view app.v with (security_barrier) as select id from app.o where st in ('gone', 'new');"
         "comment on view app.v is 'open';"
         "grant select on app.v to public;",
         "select pg_get_viewdef('app.v'::regclass), obj_description('app.v'::regclass, 'pg_class'),"
         " has_table_privilege('public', 'app.v', 'select'), reloptions from pg_class where oid = 'app.v'::regclass",
         " SELECT o.id\n   FROM app.o\n  WHERE (o.st = ANY (ARRAY['kept'::app.st, 'new'::app.st]));"
         "|open|t|{security_barrier=true}\n"},
        {"names holding dots and quotes",
         "create schema \"a.b\"; create table \"a.b\".\"t.u\" (\"c.\"\"d\" app.st default 'gone');"
         "insert into \"a.b\".\"t.u\" values ('gone');",
         "select \"c.\"\"d\" from \"a.b\".\"t.u\"",
         "kept\n"},
    };
    // A fresh database per case keeps schema app and the type from colliding between cases;
    // SCOPED_TRACE names the failing case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MacroDb m;
        m.db.run(fmt::format("create schema app; create type app.st as enum ('new', 'kept', 'gone'); {}", c.setup));
        // The repository lists only 'new' and 'kept', so 'gone' is the label being removed and
        // every dependent naming it must end up naming 'kept'.
        m.repository({{object_key("app", ObjectKind::Type, "st"), "create type app.st as enum ('new', 'kept');\n"}});
        const std::string sql =
            enum_remove_values_sql(remove_values("app", "st", {{"gone", "kept"}}), m.index, m.client);
        execute_in_transaction(m.client, sql);
        // On a mismatch the generated SQL is printed so the rebuilt statement can be inspected.
        EXPECT_EQ(m.db.run(c.check), c.expected) << sql;
        EXPECT_EQ(m.db.run("select enum_range(null::app.st)"), "{new,kept}\n");
    }
}

// The remappings hold a duplicate old label: 'a' maps to 'b' and later to 'never', and the first
// case expects 'b', so the first pair for a label wins; "it's" checks that a literal with a
// doubled quote is matched by its value.
TEST(EnumRemoveValues, RemapsOnlyLiteralsCastToTheEnum) {
    const std::vector<EnumRemapping> remaps{{"a", "b"}, {"it's", "x"}, {"a", "never"}};
    struct Case {
        std::string_view sql, expected;
    } cases[] = {
        {"set default 'a'::app.st;", "set default 'b'::app.st;"},
        {"set default 'a'::st;", "set default 'b'::st;"},
        {"set default 'a'::\"app\".\"st\";", "set default 'b'::\"app\".\"st\";"},
        {"check (s = 'it''s'::app.st)", "check (s = 'x'::app.st)"},
        {"check (s::text = 'a'::text)", "check (s::text = 'a'::text)"},
        {"check (s = 'a'::other.st)", "check (s = 'a'::other.st)"},
        {"check (s = 'a'::app.st_2)", "check (s = 'a'::app.st_2)"},
        {"check (s = 'c'::app.st)", "check (s = 'c'::app.st)"},
    };
    // Only literals cast to this enum are rewritten, whether qualified, unqualified or quoted;
    // casts to text, to another schema's st, to app.st_2 (a name that merely starts the same) and
    // labels with no remapping come out unchanged.
    for (const auto& c : cases) EXPECT_EQ(remap_enum_literals(c.sql, "app", "st", remaps), c.expected) << c.sql;
}

// With no column of the enum, the remapping has nothing to rewrite, so the output is the three
// statements that build the new type under a temporary name, drop the old one and rename; the
// repository's 'c''s' stays doubled in the generated literal.
TEST(EnumRemoveValues, WithoutDependentColumnsIsExactlyCreateDropRename) {
    MacroDb m;
    m.db.run("create schema app; create type app.e as enum ('a', 'b', 'c');");
    m.repository({{object_key("app", ObjectKind::Type, "e"), "create type app.e as enum ('a', 'c''s');\n"}});
    EXPECT_EQ(enum_remove_values_sql(remove_values("app", "e", {{"b", "a"}}), m.index, m.client),
              "create type \"app\".\"e__kelm_new\"\n\tas\t\tenum (\n\t\t\t\t'a',\n\t\t\t\t'c''s'\n\t\t\t);\n"
              "drop type \"app\".\"e\";\n"
              "alter type \"app\".\"e__kelm_new\" rename to \"e\";");
    // Not there yet: nothing to remove, the plan creates it.
    m.repository({{object_key("app", ObjectKind::Type, "f"), "create type app.f as enum ('a');\n"}});
    // repository() has replaced app.e with app.f, and app.f does not exist in the database, so the
    // result is an empty string rather than an error.
    EXPECT_EQ(enum_remove_values_sql(remove_values("app", "f", {{"b", "a"}}), m.index, m.client), "");
}

// Both errors come from the repository side: a composite type is rejected as not an enum, and an
// unknown type has no repository file.
TEST(EnumRemoveValues, Failures) {
    MacroDb m;
    // The composite type exists only in the repository; the database has nothing named app.pair.
    m.repository({{object_key("app", ObjectKind::Type, "pair"), "create type app.pair as (a int, b int);\n"}});
    // No database object exists: the error comes before any query.
    EXPECT_EQ(error_of([&] { enum_remove_values_sql(remove_values("app", "pair", {{"a", "b"}}), m.index, m.client); })
                  .message(),
              "enum_remove_values target app.pair is not an enum");
    EXPECT_EQ(error_of([&] { enum_remove_values_sql(remove_values("app", "nope", {{"a", "b"}}), m.index, m.client); })
                  .message(),
              "no repository file for type \"app\".\"nope\"");
}

// The new label goes before the first later repository label that is already live, else after the
// nearest earlier live one, else it is appended; for 'a', 'x', 'y', 'b', 'c' the label 'y' is not
// live, so 'x' goes before 'b'.
TEST(EnumAddValue, PlacesTheValueWhereTheRepositoryListsIt) {
    struct Case {
        const char* what;
        const char* repository;  // the enum's labels in the repository file
        const char* value;
        const char* sql;
        const char* labels;  // the live labels afterwards
    } cases[] = {
        {"before the next live label", "'a', 'x', 'b', 'c'", "x",
         "alter type \"app\".\"e\" add value 'x' before 'b';", "a\nx\nb\nc\n"},
        {"first of all", "'x', 'a', 'b', 'c'", "x", "alter type \"app\".\"e\" add value 'x' before 'a';",
         "x\na\nb\nc\n"},
        {"last, after the previous live label", "'a', 'b', 'c', 'x'", "x",
         "alter type \"app\".\"e\" add value 'x' after 'c';", "a\nb\nc\nx\n"},
        {"a neighbour not yet live is passed over", "'a', 'x', 'y', 'b', 'c'", "x",
         "alter type \"app\".\"e\" add value 'x' before 'b';", "a\nx\nb\nc\n"},
        {"not in the repository: appended", "'a', 'b', 'c'", "x", "alter type \"app\".\"e\" add value 'x';",
         "a\nb\nc\nx\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MacroDb m;
        m.db.run("create schema app; create type app.e as enum ('a', 'b', 'c');");
        m.repository({{object_key("app", ObjectKind::Type, "e"),
                       std::string("create type app.e as enum (") + c.repository + ");\n"}});
        const std::string sql = enum_add_value_sql(macro::EnumAddValue{{"app", "e"}, c.value}, m.index, m.client);
        EXPECT_EQ(sql, c.sql);
        // The live labels are then read back in enum order and compared with the expected order.
        execute_batch(m.client, sql);
        EXPECT_EQ(m.db.run("select unnest(enum_range(null::app.e))"), c.labels);
    }
}

// The sequence is set to the largest value of the column that owns it, or to 1 when the table is
// empty; a sequence not owned by a column, such as an identity's or a free-standing one, is an
// error.
TEST(SequenceSync, SetsTheSequenceFromItsOwningColumn) {
    MacroDb m;
    m.db.run(R"(
create schema app;
create table app.full_t (id serial primary key);
insert into app.full_t (id) values (5), (42);
create table app.empty_t (id serial primary key);
create table app.ident (id int generated always as identity);
create sequence app.loose;
create schema "e.f";
create table "e.f"."x.y" ("y.id" serial);
insert into "e.f"."x.y" values (7);
)");
    // app.full_t holds ids 5 and 42, so the coalesce yields 42.
    const std::string sql = sequence_sync_sql(macro::SequenceSync{{"app", "full_t_id_seq"}}, m.client);
    EXPECT_EQ(sql,
              "\nselect\t\t\t\"setval\" (\n"
              "\t\t\t\t'\"app\".\"full_t_id_seq\"',\n"
              "\t\t\t\tcoalesce (\n"
              "\t\t\t\t\t(\n"
              "\t\t\t\t\t\tselect\t\t\t\"max\" (\"id\")\n"
              "\t\t\t\t\t\t\tfrom\t\t\"app\".\"full_t\"\n"
              "\t\t\t\t\t),\n"
              "\t\t\t\t\t1\n"
              "\t\t\t\t)\n"
              "\t\t\t);\n");
    execute_in_transaction(m.client, sql);
    // app.empty_t has no rows, so max returns null and the coalesce falls back to 1, as the
    // last_value check shows.
    execute_in_transaction(m.client, sequence_sync_sql(macro::SequenceSync{{"app", "empty_t_id_seq"}}, m.client));
    EXPECT_EQ(m.db.run("select last_value from app.full_t_id_seq; select last_value from app.empty_t_id_seq"),
              "42\n1\n");
    // Names holding dots reach the catalog and the statement whole.
    execute_in_transaction(m.client, sequence_sync_sql(macro::SequenceSync{{"e.f", "x.y_y.id_seq"}}, m.client));
    EXPECT_EQ(m.db.run("select last_value from \"e.f\".\"x.y_y.id_seq\""), "7\n");

    // Neither the identity column's sequence nor app.loose has an owning column, so both hit the
    // same message.
    for (const char* name : {"ident_id_seq", "loose"}) {
        EXPECT_EQ(error_of([&] { sequence_sync_sql(macro::SequenceSync{{"app", name}}, m.client); }).message(),
                  fmt::format("sequence app.{} is not owned by a column; use sequence_set", name));
    }
    // A sequence the plan would create later is absent when the SQL is built, so generation fails
    // instead of producing a statement.
    EXPECT_NE(error_of([&] { sequence_sync_sql(macro::SequenceSync{{"app", "made_by_the_plan"}}, m.client); })
                  .message()
                  .find("sequence app.made_by_the_plan does not exist when this line runs"),
              std::string::npos);
}

// Location and length are byte offsets, and a length of 0 means to the end; the slice is trimmed,
// clamped to the text, and comes out empty when either end falls inside a multi-byte character:
// "é" takes bytes 0 and 1, so (0,1) and (1,0) give "" while (0,2) gives "é".
TEST(StatementSourceText, SlicesClampsAndKeepsCharactersWhole) {
    struct Case {
        std::string_view sql;
        std::size_t location, length;
        std::string_view expected;
    } cases[] = {
        {"select 1; select 2", 9, 0, "select 2"},
        {"select 1; select 2", 0, 8, "select 1"},
        {"  x  ", 0, 100, "x"},
        {"abc", 10, 3, ""},
        {"é;x", 1, 0, ""},   // starts inside "é"
        {"é;x", 0, 1, ""},   // ends inside "é"
        {"é;x", 0, 2, "é"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(statement_source_text(c.sql, c.location, c.length), c.expected)
            << c.sql << " @" << c.location << "+" << c.length;
    }
}

}  // namespace
}  // namespace kelm
