/*
 * Tests diff_objects, which compares a repository ObjectSet with a live one and returns
 * ObjectDifference entries carrying a key, an action, a destructive flag and a detail text. It
 * also tests same_definition_owned_by, columns_destructively_changed and loses_rows. Small helpers
 * build ObjectFile values from a schema, kind, name and text, and build the expected differences.
 * The largest test is table-driven: one object with the same key on both sides must give either no
 * difference or exactly one Alter with the expected destructive flag. The remaining tests check
 * create and drop ordering, sorting of unsorted input, column rules and the detail texts.
 */
#include <gtest/gtest.h>

#include "compare/comparison.hpp"
#include "compare/diff.hpp"

namespace kelm {

// gtest finds PrintTo by argument-dependent lookup in the namespace of the printed type, so it
// must stay inside kelm to be used in failure messages. Only the action, key and destructive flag
// are printed; the detail is left out.
void PrintTo(const ObjectDifference& d, std::ostream* os) {
    *os << diff_action_name(d.action) << ' ' << display_object_key(d.key) << (d.destructive ? " destructive" : " additive");
}

namespace {

// The key comes from object_key alone, so the names written inside text never affect which objects
// are paired.
ObjectFile obj(const char* schema, ObjectKind kind, const char* name, const char* text) {
    return ObjectFile{object_key(schema, kind, name), text};
}

// Shorthand for a table in the public schema, used where only the key order matters.
ObjectFile table(const char* name, const char* text) { return obj("public", ObjectKind::Table, name, text); }

// Builds an expected difference from a file's key only. The aggregate order is key, destructive,
// action; detail is left at its default.
ObjectDifference diff(ObjectFile f, bool destructive, DiffAction action) { return {f.key, destructive, action}; }

// One object on both sides with the given texts: no difference, or one alter.
struct AlterCase {
    // Label given to SCOPED_TRACE, so a failing case is reported under this name.
    const char* what;
    // The same kind is used on both sides. It selects the comparison rules: for example, Settings,
    // RoleMemberships and DefaultPrivileges compare as unordered statement sets, while Trigger
    // keeps statement order.
    ObjectKind kind;
    // Text the repository declares. It is the desired state.
    const char* repository;
    // Text exported from the live database. Destructive means applying the repository would lose
    // something held here.
    const char* live;
    std::optional<bool> destructive;  // nothing: no difference expected
};

// Every case pairs key s/kind/x on both sides, so only the two texts decide the outcome, whatever
// the texts name.
TEST(DiffObjects, DefinitionsOnBothSides) {
    // Read each case as repository then live. For example, "removed column" has repository (a int)
    // and live (a int, b text); reaching the repository drops b, so the flag is true. "added
    // column" is the reverse and gives false. An unparsable repository table counts as destructive
    // only when the live side has columns to lose.
    const AlterCase cases[] = {
        {"layout and keyword case", ObjectKind::Table, "create table t (a int);", "CREATE TABLE t (\n    a integer\n);\n", std::nullopt},
        // Role settings and memberships as people write them, against the
        // exporter's form: a bare number, SET TIME ZONE, a setting back to
        // its default (which says there is none), a grantor.
        {"role settings written by hand", ObjectKind::Settings,
         "ALTER ROLE r SET statement_timeout = 5000;\nALTER ROLE r SET TIME ZONE 'UTC';\n"
         "ALTER ROLE r SET random_page_cost = 1.5;\nALTER ROLE r SET search_path TO DEFAULT;\n",
         "alter role \"r\" set \"TimeZone\" to 'UTC';\nalter role \"r\" set \"random_page_cost\" to '1.5';\n"
         "alter role \"r\" set \"statement_timeout\" to '5000';\n",
         std::nullopt},
        {"a role setting's value", ObjectKind::Settings, "ALTER ROLE r SET statement_timeout = 5000;",
         "alter role \"r\" set \"statement_timeout\" to '500';", false},
        // Settings are what the statements leave: a setting set again, reset,
        // or reset with the rest of its role's.
        {"role settings set again and reset", ObjectKind::Settings,
         "ALTER ROLE r SET work_mem = '8MB';\nALTER ROLE r SET search_path = a;\nALTER ROLE r SET work_mem = '16MB';\n"
         "ALTER ROLE r RESET search_path;\nALTER ROLE q SET work_mem = '1MB';\nALTER ROLE q RESET ALL;\n",
         "alter role \"r\" set \"work_mem\" to '16MB';\n", std::nullopt},
        {"a role setting set again to another value", ObjectKind::Settings,
         "ALTER ROLE r SET work_mem = '16MB';\nALTER ROLE r SET work_mem = '8MB';\n",
         "alter role \"r\" set \"work_mem\" to '16MB';\n", false},
        // A statement the reader keeps as written stays, whatever was
        // revoked since.
        {"a membership kept as written after another is revoked", ObjectKind::RoleMemberships,
         "GRANT a TO b;\nGRANT c TO CURRENT_USER;\nREVOKE a FROM b;\n", "", false},
        {"a membership granted by the current user", ObjectKind::RoleMemberships,
         "GRANT a TO b GRANTED BY CURRENT_USER;", "grant \"a\" to \"b\";", std::nullopt},
        {"optional quoting", ObjectKind::Table, "create table t (\"a\" int);", "create table \"t\" (a integer);", std::nullopt},
        {"comments only", ObjectKind::View, "-- the view\ncreate view v as select 1; /* done */", "create view v as select 1;", std::nullopt},
        {"identical unparsable texts", ObjectKind::Table, "create table (", "create table (", std::nullopt},
        // Texts that differ in layout only are told from the same without
        // parsing: what looks like layout inside a literal, a quoted name or a
        // body still counts.
        {"tabs for blanks and a header comment", ObjectKind::Table, "-- kept by hand\ncreate table t (\n    a int\n);\n",
         "create table t (\n\ta int\n);\n", std::nullopt},
        {"nested block comment", ObjectKind::View, "create view v as select 1 /* a /* b */ c */;",
         "create view v as select 1;", std::nullopt},
        {"layout around a literal with a backslash", ObjectKind::View, "create view v as  select E'a\\tb';",
         "create view v as select E'a\\tb';", std::nullopt},
        {"blanks inside a literal", ObjectKind::View, "create view v as select 'a  b';", "create view v as select 'a b';",
         false},
        {"blanks inside a quoted name", ObjectKind::Table, "create table t (\"a  b\" int);",
         "create table t (\"a b\" int);", true},
        {"blanks inside a body", ObjectKind::Function, "create function f() returns int language sql as $f$ select  1 $f$;",
         "create function f() returns int language sql as $f$ select 1 $f$;", false},
        {"comment marker inside a literal", ObjectKind::View, "create view v as select '-- a';",
         "create view v as select '--  a';", false},
        {"comment marker inside a body", ObjectKind::Function,
         "create function f() returns int language sql as $$ select 1 -- x\n $$;",
         "create function f() returns int language sql as $$ select 1 -- y\n $$;", false},
        {"a line break joins two literals, a blank does not", ObjectKind::View, "create view v as select 'a' 'b';",
         "create view v as select 'a'\n'b';", false},
        // Keyword case is told apart without parsing too, but not the case
        // of what the server keeps as written.
        {"keyword and name case", ObjectKind::Index, "CREATE INDEX I ON T USING btree (A);",
         "create index i on t using btree (a);", std::nullopt},
        {"case inside a literal", ObjectKind::View, "create view v as select 'A';", "CREATE VIEW V AS SELECT 'a';",
         false},
        {"case inside a quoted name", ObjectKind::Table, "create table t (\"A\" int);", "CREATE TABLE T (\"a\" INT);",
         true},
        {"case inside a body", ObjectKind::Function,
         "create function f() returns int language sql as $f$ SELECT 1 $f$;",
         "CREATE FUNCTION F() RETURNS INT LANGUAGE SQL AS $f$ select 1 $f$;", false},
        {"added column", ObjectKind::Table, "create table t (a int, b text);", "create table t (a int);", false},
        {"removed column", ObjectKind::Table, "create table t (a int);", "create table t (a int, b text);", true},
        {"renamed column", ObjectKind::Table, "create table t (a int, c text);", "create table t (a int, b text);", true},
        {"retyped column", ObjectKind::Table, "create table t (a bigint);", "create table t (a int);", true},
        {"not null only", ObjectKind::Table, "create table t (a int not null);", "create table t (a int);", false},
        {"default only", ObjectKind::Table, "create table t (a int default 1);", "create table t (a int);", false},
        {"column order only", ObjectKind::Table, "create table t (b text, a int);", "create table t (a int, b text);", std::nullopt},
        {"function body", ObjectKind::Function, "create function f() returns int language sql as $$ select 2 $$;",
         "create function f() returns int language sql as $$ select 1 $$;", false},
        {"view", ObjectKind::View, "create view v as select 2;", "create view v as select 1;", false},
        {"index", ObjectKind::Index, "create index i on t (b);", "create index i on t (a);", false},
        {"policy", ObjectKind::Policy, "create policy p on t using (b);", "create policy p on t using (a);", false},
        {"repository text unparsable, view", ObjectKind::View, "create view v as selec 1;", "create view v as select 1;", false},
        {"repository table unparsable, live has columns", ObjectKind::Table, "create table t (a int", "create table t (a int);", true},
        {"repository table unparsable, live has none", ObjectKind::Table, "create table t (", "create table t ();", false},
        {"live table unparsable", ObjectKind::Table, "create table t (a int);", "create table t (a int", false},
        // Clauses a rendering back to SQL would drop still count, whichever side holds them.
        {"unique nulls not distinct, live", ObjectKind::Table, "create table t (e text, unique (e));",
         "create table t (e text, unique nulls not distinct (e));", false},
        {"unique nulls not distinct, repository", ObjectKind::Table, "create table t (e text, unique nulls not distinct (e));",
         "create table t (e text, unique (e));", false},
        {"constraint storage parameter", ObjectKind::Table, "create table t (a int, unique (a) with (fillfactor=50));",
         "create table t (a int, unique (a));", false},
        {"column compression", ObjectKind::Table, "create table t (a text);", "create table t (a text compression lz4);", false},
        {"column order with constraints", ObjectKind::Table, "create table t (b text, a int primary key, check (a > 0));",
         "create table t (a int primary key, b text, check (a > 0));", std::nullopt},
        // Trailing statements: their order does not count, their content does.
        {"comment after owner and grants", ObjectKind::Table,
         "create table t (a int);\nalter table t owner to o;\ngrant select on t to r;\ncomment on table t is 'x';",
         "create table t (a int);\ncomment on table t is 'x';\nalter table t owner to o;\ngrant select on t to r;", std::nullopt},
        {"comment text", ObjectKind::Table, "create table t (a int);\ncomment on table t is 'y';",
         "create table t (a int);\ncomment on table t is 'x';", false},
        {"owner", ObjectKind::Table, "create table t (a int);\nalter table t owner to p;", "create table t (a int);\nalter table t owner to o;", false},
        // Option lists mean nothing by their order.
        {"storage parameters in another order", ObjectKind::Table,
         "create table t (a int) with (fillfactor='90', autovacuum_vacuum_scale_factor='0.05');",
         "create table t (a int) with (autovacuum_vacuum_scale_factor='0.05', fillfactor='90');", std::nullopt},
        {"column options in another order", ObjectKind::Table,
         "create table t (a int);\nalter table t alter column a set (n_distinct='100', n_distinct_inherited='50');",
         "create table t (a int);\nalter table t alter column a set (n_distinct_inherited='50', n_distinct='100');",
         std::nullopt},
        {"a storage parameter's value", ObjectKind::Table, "create table t (a int) with (fillfactor='90');",
         "create table t (a int) with (fillfactor='80');", false},
        // An array cast as a whole is the array of its elements cast.
        {"array cast as a whole or element by element", ObjectKind::Table,
         "create table t (s varchar(9), check (((s)::text = any ((array['a'::character varying, "
         "'b'::character varying])::text[]))));",
         "create table t (s varchar(9), check (((s)::text = any (array[('a'::character varying)::text, "
         "('b'::character varying)::text]))));",
         std::nullopt},
        {"array elements cast otherwise", ObjectKind::Table,
         "create table t (s varchar(9), check (((s)::text = any ((array['a'::character varying])::text[]))));",
         "create table t (s varchar(9), check (((s)::text = any (array[('a'::character varying)::name]))));", false},
        {"statement order in a body still counts", ObjectKind::Function,
         "create function f(int) returns int language sql as 'select 1';\ncreate function f(text) returns int language sql as 'select 2';",
         "create function f(text) returns int language sql as 'select 2';\ncreate function f(int) returns int language sql as 'select 1';", false},
        // Privileges compare entry by entry: (object, privilege, column, grantee, grant option).
        {"privileges and grantees merged, reordered", ObjectKind::Table,
         "create table t (a int);\ngrant select, insert on t to a, b;",
         "create table t (a int);\ngrant insert, select on table t to a;\ngrant insert, select on table t to b;", std::nullopt},
        {"all on a function", ObjectKind::Function,
         "create function f() returns int language sql as 'select 1';\ngrant all on function f() to r;",
         "create function f() returns int language sql as 'select 1';\ngrant execute on function f() to r;", std::nullopt},
        {"all privileges on a table", ObjectKind::Table, "create table t (a int);\ngrant all privileges on t to r;",
         "create table t (a int);\ngrant delete, insert, references, select, trigger, truncate, update on t to r;", std::nullopt},
        {"column privileges split", ObjectKind::Table, "create table t (a int, b int);\ngrant select (a, b) on t to r;",
         "create table t (a int, b int);\ngrant select (b) on t to r;\ngrant select (a) on t to r;", std::nullopt},
        {"one privilege more", ObjectKind::Table, "create table t (a int);\ngrant select, insert on t to r;",
         "create table t (a int);\ngrant select on t to r;", false},
        {"grant option", ObjectKind::Table, "create table t (a int);\ngrant select on t to r with grant option;",
         "create table t (a int);\ngrant select on t to r;", false},
        {"revoke is not a grant", ObjectKind::Function,
         "create function f() returns int language sql as 'select 1';\nrevoke execute on function f() from public;",
         "create function f() returns int language sql as 'select 1';\ngrant execute on function f() to public;", false},
        {"role memberships in another order", ObjectKind::RoleMemberships, "grant a to b;\ngrant c to d;",
         "grant c to d;\ngrant a to b;", std::nullopt},
        {"statement set in another order", ObjectKind::DefaultPrivileges,
         "alter default privileges grant usage on types to b;\nalter default privileges grant select on tables to a;",
         "alter default privileges grant select on tables to a;\n\nALTER DEFAULT PRIVILEGES GRANT USAGE ON TYPES TO b;",
         std::nullopt},
        {"statement set with a statement more", ObjectKind::Settings, "alter role r set a = 1;\nalter role r set b = 2;",
         "alter role r set a = 1;", false},
        {"other kinds keep their order", ObjectKind::Trigger,
         "create trigger b before insert on t execute function f();\ncreate trigger a before insert on t execute function f();",
         "create trigger a before insert on t execute function f();\ncreate trigger b before insert on t execute function f();",
         false},
    };
    // Each iteration is independent, so one failing case does not hide the cases after it.
    for (const AlterCase& c : cases) {
        // The trace lasts until the end of this iteration and tags every failure inside it with
        // the case's label.
        SCOPED_TRACE(c.what);
        // A one-element set on each side with an equal key rules out Create and Drop, leaving
        // Alter or nothing.
        const ObjectSet repository{obj("s", c.kind, "x", c.repository)};
        const ObjectSet live{obj("s", c.kind, "x", c.live)};
        std::vector<ObjectDifference> expected;
        // An empty optional leaves expected empty. The alter takes repository[0]'s key, which
        // equals the live key here.
        if (c.destructive) expected.push_back(diff(repository[0], *c.destructive, DiffAction::Alter));
        // Comparing whole vectors also fails if an extra difference appears or the action is not
        // Alter.
        EXPECT_EQ(diff_objects(repository, live), expected);
    }
}

// An object created by the role that runs kelm is the same when its file
// names no owner. A role has no owner, and its comment is part of its form.
TEST(SameDefinitionOwnedBy, RolesCompareByAttributesAndComment) {
    // The live text is lower case and unquoted, unlike the repository texts below. The first check
    // shows that this alone does not break equality.
    const std::string live = "create role r login;\ncomment on role r is 'x';\n";
    // Same LOGIN attribute and same comment text, so the role counts as unchanged for the running
    // role "me".
    EXPECT_TRUE(same_definition_owned_by(ObjectKind::Role, "CREATE ROLE r LOGIN;\nCOMMENT ON ROLE r IS 'x';", live, "me"));
    // Only the comment literal differs ('y' against 'x'), and that is enough to make the
    // definitions differ.
    EXPECT_FALSE(same_definition_owned_by(ObjectKind::Role, "CREATE ROLE r LOGIN;\nCOMMENT ON ROLE r IS 'y';", live, "me"));
    // An extra CONNECTION LIMIT is a different attribute, so the roles differ.
    EXPECT_FALSE(same_definition_owned_by(ObjectKind::Role, "CREATE ROLE r LOGIN CONNECTION LIMIT 3;\nCOMMENT ON ROLE r IS 'x';",
                                          live, "me"));
}

// A settings or memberships file whose statements leave nothing declares
// nothing: there is nothing to create.
TEST(DiffObjects, AFileThatLeavesNoSettingsOrMembershipsIsNoFile) {
    // Both files compute to nothing: the membership is granted then revoked, and the setting goes
    // back to DEFAULT, which leaves no setting.
    const ObjectSet repository{obj("pg_global", ObjectKind::RoleMemberships, "", "GRANT a TO b;\nREVOKE a FROM b;\n"),
                               obj("pg_global", ObjectKind::Settings, "", "ALTER ROLE r SET work_mem TO DEFAULT;\n")};
    // An empty live set would normally turn each repository object into a Create. Here none is
    // expected, because neither file declares anything.
    EXPECT_EQ(diff_objects(repository, {}), std::vector<ObjectDifference>{});
    // Emptied, or left with a comment, once its last line went.
    const ObjectSet emptied{obj("pg_global", ObjectKind::RoleMemberships, "", ""),
                            obj("pg_global", ObjectKind::Settings, "", "-- none any more\n")};
    // An empty text, and a text holding only a comment, are likewise treated as no file.
    EXPECT_EQ(diff_objects(emptied, {}), std::vector<ObjectDifference>{});
}

// Objects present only in the repository become additive Creates, and objects present only in live
// become destructive Drops. The results interleave in key order, not grouped by action.
TEST(DiffObjects, CreatesAndDropsInKeyOrder) {
    // Two empty sets give no work at all.
    EXPECT_TRUE(diff_objects({}, {}).empty());

    const ObjectSet repository{
        obj("a", ObjectKind::Schema, "", "create schema a;\n"),
        obj("a", ObjectKind::Table, "new", "create table new (x int);\n"),
        obj("a", ObjectKind::Function, "f", "create function f() returns int language sql as 'select 1';\n"),
        obj("b", ObjectKind::Table, "kept", "create table kept (x int);\n"),
    };
    // A set compared with itself gives nothing, so none of these texts is flagged against its own
    // copy.
    EXPECT_TRUE(diff_objects(repository, repository).empty());

    // Schema a matches the repository exactly. Table b/kept differs only in keyword case and int
    // versus integer, which gives no alter.
    const ObjectSet live{
        obj("a", ObjectKind::Role, "old_role", "create role old_role;\n"),
        obj("a", ObjectKind::Schema, "", "create schema a;\n"),
        obj("a", ObjectKind::Table, "gone", "create table gone (x int);\n"),
        obj("a", ObjectKind::View, "v", "create view v as select 1;\n"),
        obj("b", ObjectKind::Table, "kept", "CREATE TABLE kept (x integer);\n"),
        obj("c", ObjectKind::Schema, "", "create schema c;\n"),
        obj("c", ObjectKind::Function, "g", "create function g() returns int language sql as 'select 1';\n"),
    };
    // Every drop loses a definition; only a table's or a schema's loses rows.
    const std::vector<ObjectDifference> expected{
        diff(live[0], true, DiffAction::Drop),
        diff(live[2], true, DiffAction::Drop),
        diff(repository[1], false, DiffAction::Create),
        diff(repository[2], false, DiffAction::Create),
        diff(live[3], true, DiffAction::Drop),
        diff(live[5], true, DiffAction::Drop),
        diff(live[6], true, DiffAction::Drop),
    };
    // The result is kept so that loses_rows can be checked entry by entry against the same order.
    const auto found = diff_objects(repository, live);
    EXPECT_EQ(found, expected);
    std::vector<bool> rows;
    for (const auto& d : found) rows.push_back(loses_rows(d));
    // True only for the drop of table a/gone and of schema c. Dropping the role, view and function
    // loses a definition but no rows, and creates lose nothing.
    EXPECT_EQ(rows, (std::vector<bool>{false, true, false, false, false, true, false}));
}

// The input lists z before a, yet the output follows key order, so diff_objects sorts rather than
// keeping input order.
TEST(DiffObjects, UnsortedInputStillGivesKeyOrder) {
    const ObjectSet repository{table("z", "create table z ();"), table("a", "create table a ();")};
    // Indices are reversed because repository[1] is table a, which sorts first.
    const std::vector<ObjectDifference> expected{diff(repository[1], false, DiffAction::Create),
                                                 diff(repository[0], false, DiffAction::Create)};
    EXPECT_EQ(diff_objects(repository, {}), expected);
}

// Checks the column rule alone. A live column missing from the repository, or given another type
// there, is destructive. Repository-only columns are not, and a change in the third ColumnShape
// field alone is not, as case four shows.
TEST(ColumnsDestructivelyChanged, LiveColumnsMissingOrRetyped) {
    using Columns = std::vector<ColumnShape>;
    struct Case {
        Columns repository, live;
        bool destructive;
    };
    // The cases in order: both empty; live column missing; repository column added; the third
    // field changed with a column added; int4 retyped to int8; a renamed to b, which counts as a
    // missing a; then two cases with a repeated repository name.
    const Case cases[] = {
        {{}, {}, false},
        {{}, {{"a", "int4", true}}, true},
        {{{"a", "int4", true}}, {}, false},
        {{{"a", "int4", false}, {"b", "text", true}}, {{"a", "int4", true}}, false},
        {{{"a", "int8", true}}, {{"a", "int4", true}}, true},
        {{{"b", "int4", true}}, {{"a", "int4", true}}, true},
        // A repeated repository name: the later one counts.
        {{{"a", "int8", true}, {"a", "int4", true}}, {{"a", "int4", true}}, false},
        {{{"a", "int4", true}, {"a", "int8", true}}, {{"a", "int4", true}}, true},
    };
    // The case index is streamed into each failure, since this loop sets no SCOPED_TRACE.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(columns_destructively_changed(cases[i].repository, cases[i].live), cases[i].destructive) << i;
    }
}

// A destructive difference says what is lost and the macro that does it.
TEST(DiffObjects, DestructiveDifferencesSayWhatIsLost) {
    // The repository has no schema object for s, so the live schema s becomes a Drop even though
    // repository objects live in it.
    const ObjectSet repository{{object_key("s", ObjectKind::Table, "t"), "create table s.t (a bigint, c text);"},
                               {object_key("s", ObjectKind::Type, "kept"), "create type s.kept as enum ('a', 'b', 'c');"},
                               {object_key("s", ObjectKind::Type, "mood"), "create type s.mood as enum ('a', 'c');"}};
    const ObjectSet live{{object_key("s", ObjectKind::Schema, ""), "create schema s;"},
                         {object_key("s", ObjectKind::Table, "gone"), "create table s.gone (x int);"},
                         {object_key("s", ObjectKind::Table, "t"), "create table s.t (a int, b text);"},
                         {object_key("s", ObjectKind::Type, "kept"), "create type s.kept as enum ('a', 'c');"},
                         {object_key("s", ObjectKind::Type, "mood"), "create type s.mood as enum ('a', 'b', 'it''s');"}};
    // Only the flag and the detail are kept, so this test checks the wording and not the keys or
    // actions.
    std::vector<std::pair<bool, std::string>> details;
    // Details follow key order: the schema, then types kept and mood, then tables gone and t.
    for (const auto& d : diff_objects(repository, live)) details.emplace_back(d.destructive, d.detail);
    // Type kept only gains value 'b', so it is additive with an empty detail. Type mood loses 'b'
    // and 'it''s', which are quoted as SQL literals with the inner quote doubled. Table t's detail
    // lists the retype of a before the drop of b and does not mention the added column c.
    EXPECT_EQ(details, (std::vector<std::pair<bool, std::string>>{
                           {true, "the schema is dropped (kelm drops no schema: drop it by hand)"},
                           {false, ""},
                           {true, "enum value(s) 'b', 'it''s' are removed (enum_remove_values; enum_rename_value if "
                                  "renamed)"},
                           {true, "the table is dropped with its rows (table_drop; table_rename if it is renamed)"},
                           {true, "column \"a\" changes type from int4 to int8 (column_retype); column \"b\" is "
                                  "dropped (column_drop; column_rename if it is renamed)"}}));
}

}  // namespace
}  // namespace kelm
