// Lexical references and statement ordering, plain and phased.

#include <gtest/gtest.h>

#include <deque>

#include "plan/ordering.hpp"

namespace kelm {
namespace {

using K = ObjectKind;

// Items whose key views point into storage that outlives them.
struct Items {
    std::deque<ObjectKey> keys;
    std::vector<PlanItem> items;

    Items& add(K kind, std::string schema, std::string name, std::string sql) {
        keys.push_back(object_key(schema, kind, name));
        const ObjectKey& k = keys.back();
        items.push_back(PlanItem{k.schema, k.name, k.kind, PlanStatement{k, std::move(sql)}});
        return *this;
    }
    std::vector<std::string> order(bool phased) const {
        auto idx = phased ? order_statements_phased(items) : order_statements(items, false);
        std::vector<std::string> out;
        for (auto i : idx) out.push_back(std::string(object_kind_name(items[i].kind)) + " " + std::string(items[i].schema) + "." + std::string(items[i].name));
        return out;
    }
};

using Strings = std::vector<std::string>;

TEST(ScanReferences, QualifiedNamesCallsAndBodies) {
    auto refs = scan_references(
        "create view \"s\".\"v\" as select a.b.c, f(x), s.g(1), \"Q\"\"x\".t, Foo(1), version(), 'p.q', "
        "$b$ select b.z, h() $b$ from w",
        false);
    EXPECT_EQ(refs.qualified, (std::vector<std::pair<std::string, std::string>>{
                                  {"s", "v"}, {"a", "b"}, {"s", "g"}, {"Q\"x", "t"}, {"b", "z"}}));
    EXPECT_EQ(refs.calls, (Strings{"f", "foo", "version", "h"}));
    // Unquoted names fold, and a keyword names an object: after a dot even a
    // reserved one.
    EXPECT_EQ(scan_references("create rule r as on update to App.Cache do instead select app.user.x, data.name", false)
                  .qualified,
              (std::vector<std::pair<std::string, std::string>>{{"app", "cache"}, {"app", "user"}, {"data", "name"}}));
    // A qualified operator names its schema, multi-character or not.
    EXPECT_EQ(scan_references("select a OPERATOR(app.~=~) b, c operator(app.+) d, t.* from t", false).qualified,
              (std::vector<std::pair<std::string, std::string>>{{"app", "~=~"}, {"app", "+"}, {"t", "*"}}));
    auto skipped = scan_references("select $$ select b.z $$, $t$x$t$", true);
    EXPECT_TRUE(skipped.qualified.empty() && skipped.calls.empty());
    EXPECT_EQ(scan_references("select \"unterminated", false), SqlReferences{});
}

TEST(OrderStatements, FixedOrderWithoutReferences) {
    Items it;
    it.add(K::Table, "a", "t", "create table t ();")
        .add(K::Schema, "b", "", "create schema b;")
        .add(K::Type, "a", "e", "create type e as enum ();")
        .add(K::Schema, "a", "", "create schema a;")
        .add(K::Index, "a", "i", "create index i on t (x);");
    EXPECT_EQ(it.order(false), (Strings{"schema a.", "schema b.", "type a.e", "table a.t", "index a.i"}));
    EXPECT_TRUE(Items{}.order(false).empty());
}

// Default privileges come before what they govern, the database-wide ones
// before schemas too; a schema's own come after the schema they name.
TEST(OrderStatements, DefaultPrivilegesAroundTheirSchema) {
    Items it;
    it.add(K::Table, "app", "t", "create table app.t ();")
        .add(K::DefaultPrivileges, "pg_global", "", "alter default privileges grant execute on functions to w;")
        .add(K::DefaultPrivileges, "app", "", "alter default privileges in schema app grant usage on sequences to w;")
        .add(K::Schema, "app", "", "create schema app;");
    EXPECT_EQ(it.order(false), (Strings{"default privileges pg_global.", "schema app.", "default privileges app.",
                                        "table app.t"}));
}

TEST(OrderStatements, DependenciesPlainAndPhased) {
    Items it;
    it.add(K::Domain, "s", "d", "create domain s.d as int check (f(value));")
        .add(K::Function, "s", "f", "create function s.f(x int) returns bool language sql as $$ select s.f(x) and x in (select n from s.v) $$;")
        .add(K::View, "s", "v", "create view s.v as select n from public.t;")
        .add(K::Table, "s", "t", "create table s.t (x s.d);");
    // Plain: the domain waits for f, f's body waits for the view; the table
    // waits for the domain. A recursive call is no edge.
    EXPECT_EQ(it.order(false), (Strings{"view s.v", "function s.f", "domain s.d", "table s.t"}));
    // Phased: phases first and bodies unread, but the function that the
    // domain's check calls moves into the domain's phase, ahead of it.
    EXPECT_EQ(it.order(true), (Strings{"function s.f", "domain s.d", "table s.t", "view s.v"}));

    // A routine that a table's check calls comes among the tables, with the
    // table its signature names before it; a routine only a view calls stays.
    Items tables;
    tables.add(K::Table, "s", "a", "create table s.a (x int check (s.g(a)));")
        .add(K::Function, "s", "g", "create function s.g(r s.z) returns bool language sql as $$ select s.h() $$;")
        .add(K::Function, "s", "h", "create function s.h() returns bool language sql as $$ select true $$;")
        .add(K::Table, "s", "z", "create table s.z (y int);")
        .add(K::View, "s", "v", "create view s.v as select s.h();");
    EXPECT_EQ(tables.order(true), (Strings{"table s.z", "function s.g", "table s.a", "function s.h", "view s.v"}));
}

TEST(OrderStatements, UnqualifiedCallsMatchEverySchemaAndCyclesFallBack) {
    Items it;
    it.add(K::View, "z", "v", "create view z.v as select f(1);")
        .add(K::Function, "b", "f", "create function b.f() ...;")
        .add(K::Function, "a", "f", "create function a.f() ...;")
        .add(K::Schema, "z", "", "create schema z;");
    EXPECT_EQ(it.order(false), (Strings{"schema z.", "function a.f", "function b.f", "view z.v"}));

    Items cycle;
    cycle.add(K::Function, "s", "p", "create function s.p() as $$ select s.q() $$;")
        .add(K::Function, "s", "q", "create function s.q() as $$ select s.p() $$;")
        .add(K::Index, "s", "i", "create index i on s.t ((s.p()));")
        .add(K::View, "s", "w", "create view s.w as select 1;")
        .add(K::Schema, "s", "", "create schema s;");
    // The cycle and what waits on it come last, by (kind, schema, name).
    EXPECT_EQ(cycle.order(false), (Strings{"schema s.", "view s.w", "function s.p", "function s.q", "index s.i"}));
}

TEST(OrderDrops, DependentsFirstOtherwiseDescending) {
    Items it;
    it.add(K::Type, "s", "e", "")
        .add(K::Type, "s", "c", "")        // composite over e
        .add(K::Domain, "s", "d", "")      // domain over e
        .add(K::View, "s", "a", "")        // selects from b
        .add(K::View, "s", "b", "")
        .add(K::Trigger, "s", "t", "")
        .add(K::View, "s", "p", "")        // p and q: a cycle no catalog holds,
        .add(K::View, "s", "q", "");       // broken once nothing else is left
    LiveDependencies deps;
    deps[object_key("s", K::Type, "e")] = {{"composite type s.c", object_key("s", K::Type, "c")},
                                           {"domain s.d", object_key("s", K::Domain, "d")},
                                           {"table s.x", std::nullopt}};
    deps[object_key("s", K::View, "b")] = {{"view s.a", object_key("s", K::View, "a")}};
    deps[object_key("s", K::View, "p")] = {{"view s.q", object_key("s", K::View, "q")}};
    deps[object_key("s", K::View, "q")] = {{"view s.p", object_key("s", K::View, "p")}};
    std::vector<std::string> order;
    for (auto i : order_drops(it.items, deps)) order.push_back(std::string(it.items[i].name));
    // Descending alone would drop b before a, and e before c.
    EXPECT_EQ(order, (Strings{"t", "a", "b", "d", "c", "e", "q", "p"}));
}

TEST(OrderStatements, PhaseTable) {
    EXPECT_EQ(OBJECT_KIND_PHASE[kind_index(K::Collation)], 1);
    EXPECT_EQ(OBJECT_KIND_PHASE[kind_index(K::Table)], 2);
    EXPECT_EQ(OBJECT_KIND_PHASE[kind_index(K::Cast)], 3);
    EXPECT_EQ(OBJECT_KIND_PHASE[kind_index(K::MaterializedView)], 4);
    EXPECT_EQ(OBJECT_KIND_PHASE[kind_index(K::Settings)], 5);
}

}  // namespace
}  // namespace kelm
