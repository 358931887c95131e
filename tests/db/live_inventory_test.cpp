/*
 * Tests the three live inventories against a scratch PostgreSQL database and tests the row parsers
 * behind them. The live tests build a small schema, connect with testing::connect_superuser, and
 * check three things: routines keyed by schema, kind and name with one argument string per
 * overload; dependents keyed by the object they depend on; and constraint names per table. The row
 * tests hand QueryRow values straight to the *_from_rows functions. This pins down kind letters,
 * duplicate handling, when a dependent gets a key, and the exact errors for rows of the wrong
 * shape. identified_object_key is checked for which type words give a kind.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "db/live_inventory.hpp"
#include "db_test_util.hpp"

namespace kelm {
namespace {

using kelm::testing::error_message;
using kelm::testing::ScratchDatabase;

// Takes a copy and sorts it, so a comparison does not depend on the order in which the overloads
// come back.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Returns a pointer into the list, or nullptr when no label matches; callers ASSERT_NE before
// dereferencing, and the pointer lives only as long as the list.
const LiveDependent* find_label(const std::vector<LiveDependent>& list, const std::string& label) {
    for (const auto& d : list) {
        if (d.label == label) return &d;
    }
    return nullptr;
}

// Nothing is created before querying, so each inventory must come back as an empty map.
TEST(DbLiveInventories, EmptyDatabaseGivesEmptyMaps) {
    ScratchDatabase db("inv_empty");
    DatabaseClient client = testing::connect_superuser(db.name());
    EXPECT_TRUE(query_live_routines(client).empty());
    EXPECT_TRUE(query_live_dependencies(client).empty());
    EXPECT_TRUE(query_live_constraints(client).empty());
}

// The schema gives one example of each case checked below: overloads, a window function, a
// procedure, an aggregate, every constraint kind, a partitioned table, chained views, a sequence
// default, a collation in an index, enum uses, a trigger and a function used by a view and a
// default; citext adds routines outside app.
TEST(DbLiveInventories, SmallSchema) {
    ScratchDatabase db("inv");
    db.run(R"sql(
create extension citext;
create schema app;
create function app.f(integer) returns integer language sql as 'select $1';
create function app.f(text, integer) returns text language sql as 'select $1';
create function app.rn() returns bigint language internal window as 'window_row_number';
create procedure app.p(a integer) language sql as 'select 1';
create aggregate app.total(integer) (sfunc = int4pl, stype = integer);
create table app.t (
    id integer primary key,
    a integer constraint zz_unique unique,
    b integer constraint aa_unique unique,
    c integer references app.t (id),
    r int4range,
    constraint positive check (a > 0),
    constraint no_overlap exclude using gist (r with &&)
);
create table app.parted (k integer primary key) partition by range (k);
create view app.v as select id, a from app.t;
create view app.v2 as select id, a from app.v;
create sequence app.s;
create table app.u (id bigint default nextval('app.s'));
create collation app.c (locale = 'C');
create table app.w (x text);
create index w_x on app.w (x collate app.c);
create type app.mood as enum ('low', 'high');
create function app.m(app.mood) returns integer language sql as 'select 1';
create type app.pair as (m app.mood);
create domain app.dm as app.mood;
create table app.uses (x app.dm);
create materialized view app.mv as select id from app.v2;
create function app.touch() returns trigger language plpgsql as $$ begin return new; end $$;
create trigger tr before insert on app.w for each row execute function app.touch();
create view app.calls as select app.f(1) as x;
create table app.d (x integer default app.f(2));
)sql");
    DatabaseClient client = testing::connect_superuser(db.name());

    LiveRoutines routines = query_live_routines(client);
    // The two overloads of f share one key, so the value holds two argument strings.
    EXPECT_EQ(sorted(routines.at(object_key("app", ObjectKind::Function, "f"))),
              (std::vector<std::string>{"integer", "text, integer"}));
    // A window function with no arguments is listed as a Function whose only overload has an empty
    // argument string.
    EXPECT_EQ(routines.at(object_key("app", ObjectKind::Function, "rn")), (std::vector<std::string>{""}));
    // The procedure's entry carries the parameter mode and name, not just the type.
    EXPECT_EQ(routines.at(object_key("app", ObjectKind::Procedure, "p")), (std::vector<std::string>{"IN a integer"}));
    EXPECT_EQ(routines.at(object_key("app", ObjectKind::Aggregate, "total")), (std::vector<std::string>{"integer"}));
    EXPECT_EQ(routines.at(object_key("app", ObjectKind::Function, "m")), (std::vector<std::string>{"app.mood"}));
    for (const auto& [key, args] : routines) EXPECT_EQ(key.schema, "app") << key.name;  // citext's are left out
    // Six keys: f, rn, p, total, m and touch, with f counted once despite two overloads.
    EXPECT_EQ(routines.size(), 6u);

    LiveDependencies deps = query_live_dependencies(client);
    // A view's definition rule stands for the view: a view's own rule is no
    // dependent of it, and a view on a view is known by its key.
    EXPECT_EQ(deps.at(object_key("app", ObjectKind::View, "v")),
              (std::vector<LiveDependent>{{"view app.v2", object_key("app", ObjectKind::View, "v2")}}));
    EXPECT_EQ(deps.at(object_key("app", ObjectKind::View, "v2")),
              (std::vector<LiveDependent>{
                  {"materialized view app.mv", object_key("app", ObjectKind::MaterializedView, "mv")}}));
    // mv has no dependents, so it has no key at all: the map holds only objects that something
    // depends on.
    EXPECT_FALSE(deps.count(object_key("app", ObjectKind::MaterializedView, "mv")));
    // The collation may have other dependents, so the index is looked up by label instead of
    // comparing the whole list.
    const auto& on_collation = deps.at(object_key("app", ObjectKind::Collation, "c"));
    const LiveDependent* index = find_label(on_collation, "index app.w_x");
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->key, object_key("app", ObjectKind::Index, "w_x"));
    const auto& on_sequence = deps.at(object_key("app", ObjectKind::Sequence, "s"));
    ASSERT_EQ(on_sequence.size(), 1u);
    // rfind with position 0 succeeds only at the start, so this is a prefix test.
    EXPECT_EQ(on_sequence[0].label.rfind("default value ", 0), 0u) << on_sequence[0].label;
    EXPECT_EQ(on_sequence[0].key, object_key("app", ObjectKind::Table, "u"));  // the default's table
    const auto& on_type = deps.at(object_key("app", ObjectKind::Type, "mood"));
    ASSERT_NE(find_label(on_type, "function app.m(app.mood)"), nullptr);
    // Composite types and domains carry the keys their files have.
    const LiveDependent* composite = find_label(on_type, "composite type app.pair");
    ASSERT_NE(composite, nullptr);
    EXPECT_EQ(composite->key, object_key("app", ObjectKind::Type, "pair"));
    const LiveDependent* domain = find_label(on_type, "domain app.dm");
    ASSERT_NE(domain, nullptr);
    EXPECT_EQ(domain->key, object_key("app", ObjectKind::Domain, "dm"));
    EXPECT_EQ(deps.at(object_key("app", ObjectKind::Domain, "dm")),
              (std::vector<LiveDependent>{{"table app.uses", object_key("app", ObjectKind::Table, "uses")}}));
    // A routine's dependents carry the key of the file that holds them.
    const auto& on_function = deps.at(object_key("app", ObjectKind::Function, "f"));
    // The view calls reaches f through its "_RETURN" rule, yet the dependent is keyed to the view,
    // not to the rule.
    const LiveDependent* view = find_label(on_function, "rule \"_RETURN\" on app.calls");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->key, object_key("app", ObjectKind::View, "calls"));
    const LiveDependent* column_default = find_label(on_function, "default value for app.d.x");
    ASSERT_NE(column_default, nullptr);
    EXPECT_EQ(column_default->key, object_key("app", ObjectKind::Table, "d"));
    // The trigger's key uses ObjectKind::Trigger with the table name w, not the trigger name tr.
    const auto& on_trigger_function = deps.at(object_key("app", ObjectKind::Function, "touch"));
    ASSERT_EQ(on_trigger_function.size(), 1u);
    EXPECT_EQ(on_trigger_function[0], (LiveDependent{"trigger tr on app.w", object_key("app", ObjectKind::Trigger, "w")}));
    // (citext's type and its dependents are listed too: only routines are
    // filtered by extension membership.)
    for (const auto& [key, list] : deps) {
        // Compares every pair in each list, so a dependent reached twice through the catalog would
        // fail here.
        for (std::size_t i = 0; i < list.size(); ++i) {
            for (std::size_t j = i + 1; j < list.size(); ++j) EXPECT_FALSE(list[i] == list[j]) << list[i].label;
        }
    }
    // Tables are not among the referenced kinds that are followed, so t has no entry even though v
    // reads it and its own foreign key points at it.
    EXPECT_FALSE(deps.count(object_key("app", ObjectKind::Table, "t")));

    LiveConstraints constraints = query_live_constraints(client);
    const TableConstraintNames& t = constraints.at({"app", "t"});
    EXPECT_EQ(t.primary_key, "t_pkey");
    // aa_unique comes first although column a is declared before b, so the names are in name
    // order, not column order.
    EXPECT_EQ(t.unique, (std::vector<std::string>{"aa_unique", "zz_unique"}));
    EXPECT_EQ(t.check, (std::vector<std::string>{"positive"}));
    EXPECT_EQ(t.exclusion, (std::vector<std::string>{"no_overlap"}));
    EXPECT_EQ(constraints.at({"app", "parted"}).primary_key, "parted_pkey");
    EXPECT_EQ(constraints.size(), 2u);  // no entry for tables with only a foreign key or none
}

// Wraps the values in a QueryRow; std::nullopt stands for an SQL NULL.
QueryRow row(std::initializer_list<std::optional<std::string>> values) { return QueryRow(values); }

TEST(DbLiveInventoryRows, ShapesAndKinds) {
    // Routine rows are schema, name, arguments and a kind letter: a gives Aggregate, f and w give
    // Function, p gives Procedure, and other letters are dropped.
    LiveRoutines routines = live_routines_from_rows({
        row({"s", "agg", "integer", "a"}),
        row({"s", "f", "", "f"}),
        row({"s", "f", "integer", "w"}),
        row({"s", "p", "", "p"}),
        row({"s", "x", "", "q"}),  // a kind kelm does not follow
        // Names are names, whatever they hold.
        row({"s\tt", "g\nh", "", "f"}),
    });
    // Four keys: agg, f, p and the one with tab and newline; the row with kind q is dropped.
    EXPECT_EQ(routines.size(), 4u);
    EXPECT_EQ(routines.at(object_key("s", ObjectKind::Aggregate, "agg")), (std::vector<std::string>{"integer"}));
    // The f and w rows merge under one Function key, and their argument strings keep row order.
    EXPECT_EQ(routines.at(object_key("s", ObjectKind::Function, "f")), (std::vector<std::string>{"", "integer"}));
    EXPECT_EQ(routines.at(object_key("s", ObjectKind::Procedure, "p")), (std::vector<std::string>{""}));
    EXPECT_EQ(routines.at(object_key("s\tt", ObjectKind::Function, "g\nh")), (std::vector<std::string>{""}));

    // The first three columns name the referenced object, the next two form the dependent's label
    // joined by a space, and the last three give the dependent's key or NULLs.
    LiveDependencies deps = live_dependencies_from_rows({
        row({"view", "s", "v", "function", "s.f()", std::nullopt, std::nullopt, std::nullopt}),
        row({"view", "s", "v", "function", "s.f()", std::nullopt, std::nullopt, std::nullopt}),  // listed once
        row({"view", "s", "v", "view", "s.w", "view", "s", "w"}),
        row({"view", "s", "v", "view", "s.w", "view", "s", "w"}),
        row({"view", "s", "v", "view", "s.w", "view", "", "w"}),  // same label, but no key: a separate entry
        row({"index", "s", "i", "table constraint", "fk on s.t", "foreign key", "s", "t"}),
        row({"table", "s", "t", "view", "s.w", "view", "s", "w"}),  // referenced type not followed
        row({"view", "", "v", "view", "s.w", "view", "s", "w"}),    // referenced schema empty
    });
    // Two keys, s.v and s.i: the row whose referenced type is table and the row with an empty
    // referenced schema add nothing.
    ASSERT_EQ(deps.size(), 2u);
    const auto& list = deps.at(object_key("s", ObjectKind::View, "v"));
    // Three entries: the repeated function row counts once, and so does the repeated keyed view
    // row, while the same label with an empty key schema stays separate.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (LiveDependent{"function s.f()", std::nullopt}));
    EXPECT_EQ(list[1], (LiveDependent{"view s.w", object_key("s", ObjectKind::View, "w")}));
    // An empty schema in the key columns leaves the dependent with no key instead of a key with an
    // empty schema.
    EXPECT_EQ(list[2], (LiveDependent{"view s.w", std::nullopt}));
    EXPECT_EQ(deps.at(object_key("s", ObjectKind::Index, "i")),
              (std::vector<LiveDependent>{{"table constraint fk on s.t", object_key("s", ObjectKind::ForeignKey, "t")}}));

    // Constraint rows are schema, table, a kind letter and a name: p is the primary key, u unique,
    // x exclusion and c check.
    LiveConstraints constraints = live_constraints_from_rows({
        row({"s", "t", "p", "first_pkey"}),
        row({"s", "t", "p", "second_pkey"}),
        row({"s", "t", "u", "u1"}),
        row({"s", "t", "x", "x1"}),
        row({"s", "t", "c", "c1"}),
        row({"s", "other", "f", "fk"}),  // entry created, nothing in it
    });
    // Each p row overwrites the primary key, so the last of the two wins.
    EXPECT_EQ(constraints.at({"s", "t"}).primary_key, "second_pkey");
    EXPECT_EQ(constraints.at({"s", "t"}).unique, (std::vector<std::string>{"u1"}));
    EXPECT_EQ(constraints.at({"s", "t"}).exclusion, (std::vector<std::string>{"x1"}));
    EXPECT_EQ(constraints.at({"s", "t"}).check, (std::vector<std::string>{"c1"}));
    const auto& other = constraints.at({"s", "other"});
    // The f row made an entry for other, but every list is empty and there is no primary key.
    EXPECT_TRUE(other.unique.empty() && other.check.empty() && other.exclusion.empty() && !other.primary_key);
}

// A row of another shape is an error, never a row skipped: a skipped row
// would hide a dependent and let a drop through.
TEST(DbLiveInventoryRows, AMalformedRowIsAnError) {
    // The row has three columns where the parser needs four, and it fails instead of skipping the
    // row.
    EXPECT_EQ(error_message([] { live_routines_from_rows({row({"s", "f", "integer"})}); }),
              "a row of the routines has 3 column(s), not 4");
    // The NULL sits at zero-based index 1, so the message counts columns from 1 and reports column
    // 2.
    EXPECT_EQ(error_message([] { live_constraints_from_rows({row({"s", std::nullopt, "p", "pk"})}); }),
              "column 2 of a row is NULL");
    EXPECT_EQ(error_message([] {
                  live_dependencies_from_rows({row({"view", "s", "v", "function", "s.f()", "", "", "", ""})});
              }),
              "a row of the dependencies has 9 column(s), not 8");
}

TEST(DbIdentifiedObjectKey, FollowedTypesOnly) {
    // Both "type" and "composite type" give ObjectKind::Type.
    const std::pair<const char*, ObjectKind> known[] = {
        {"view", ObjectKind::View},
        {"materialized view", ObjectKind::MaterializedView},
        {"index", ObjectKind::Index},
        {"sequence", ObjectKind::Sequence},
        {"type", ObjectKind::Type},
        {"composite type", ObjectKind::Type},
        {"domain", ObjectKind::Domain},
        {"collation", ObjectKind::Collation},
        {"text search dictionary", ObjectKind::TextSearchDictionary},
        {"text search configuration", ObjectKind::TextSearchConfiguration},
    };
    for (const auto& [type, kind] : known) EXPECT_EQ(identified_object_key(type, "s", "n"), object_key("s", kind, "n"));
    // Matching is exact and case-sensitive: "View" and "Domain" give nothing, and neither do the
    // words for kinds that are not followed.
    for (const char* type : {"table", "function", "rule", "default value", "View", "Domain"}) {
        EXPECT_FALSE(identified_object_key(type, "s", "n")) << type;
    }
    // An empty schema or an empty name gives no key, whatever the type word.
    EXPECT_FALSE(identified_object_key("view", "", "n"));
    EXPECT_FALSE(identified_object_key("view", "s", ""));
}

}  // namespace
}  // namespace kelm
