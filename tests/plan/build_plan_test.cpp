// The plan builder: its three refusals in order, statement sets, drops after
// forward statements, and phased plans.

#include <gtest/gtest.h>

#include "model/error.hpp"
#include "plan/build_plan.hpp"
#include "plan/phasing.hpp"

namespace kelm {
namespace {

using K = ObjectKind;

ObjectSet set_of(std::vector<ObjectFile> files) {
    sort_object_set(files);
    return files;
}

ObjectFile file(std::string schema, K kind, std::string name, std::string text) {
    return ObjectFile{object_key(schema, kind, name), std::move(text)};
}

struct Inputs {
    LiveDependencies dependencies;
    LiveRoutines routines;
    LiveConstraints constraints;
    ClusterRoles roles;
    ViewColumns live_views;
    ViewColumns built_views;
    Plan plan(const ObjectSet& desired, const ObjectSet& current, bool phased = false) const {
        return build_plan(desired, current, dependencies, routines, constraints, roles,
                          ViewTypes{&live_views, &built_views}, phased);
    }
    std::string refusal(const ObjectSet& desired, const ObjectSet& current) const {
        try {
            plan(desired, current);
        } catch (const Error& e) {
            return e.message();
        }
        return "(planned)";
    }
};

std::vector<std::string> sqls(const Plan& plan) {
    std::vector<std::string> out;
    for (const auto& s : plan.statements) out.push_back(s.sql);
    return out;
}

const std::string kSchema = "create schema \"s\";\n";
const std::string kTable = "create table \"s\".\"t\" (\n\t\"a\" integer\n);\n";

TEST(BuildPlan, NothingToDo) {
    Inputs in;
    auto objects = set_of({file("s", K::Schema, "", kSchema), file("s", K::Table, "t", kTable)});
    auto plain = in.plan(objects, objects);
    EXPECT_TRUE(plain.statements.empty());
    EXPECT_TRUE(plain.preamble.empty());
    auto phased = in.plan(objects, objects, true);
    EXPECT_TRUE(phased.statements.empty());
    EXPECT_EQ(phased.preamble, std::vector<std::string>{"set check_function_bodies = false;"});
    EXPECT_EQ(render_plan(phased), "");
}

TEST(BuildPlan, DestructiveRefusalComesFirst) {
    Inputs in;
    auto desired = set_of({file("s", K::Table, "t", "create table \"s\".\"t\" (\n\t\"b\" integer\n);\n"),
                           file("s", K::Domain, "d", "create domain s.d as int check (value > 0);")});
    auto current = set_of({file("s", K::Schema, "", kSchema), file("s", K::Table, "t", kTable),
                           file("s", K::Domain, "d", "create domain s.d as int;")});
    EXPECT_EQ(in.refusal(desired, current),
              "refusing to plan: 2 destructive change(s) and no change script covers them. Author each as a "
              "change-script macro (table_drop, column_drop, column_retype, enum_remove_values), or restore the "
              "file(s):\n  drop schema \"s\" \u2014 the schema is dropped (kelm drops no schema: drop it by hand)\n"
              "  alter table \"s\".\"t\" \u2014 column \"a\" is dropped (column_drop; column_rename if it is renamed)");
}

TEST(BuildPlan, DependentsRefusal) {
    Inputs in;
    const ObjectKey v = object_key("s", K::View, "v");
    const ObjectKey w = object_key("s", K::View, "w");
    const ObjectKey i = object_key("s", K::Index, "i");
    in.dependencies[v] = {{"view s.w", w}, {"rule _r on s.x", std::nullopt}, {"index s.i", i}};
    in.dependencies[w] = {{"view s.v", v}};
    auto objects = set_of({file("s", K::View, "v", "create view s.v as select 1;"),
                           file("s", K::View, "w", "create view s.w as select 1;"),
                           file("s", K::Index, "i", "create index \"i\" on s.t (x);")});
    auto desired = set_of({file("s", K::View, "w", "create view s.w as select 1;")});
    EXPECT_EQ(in.refusal(desired, objects),
              "refusing to plan: 1 drop(s) have dependents not also being dropped (dropping them would require "
              "CASCADE):\n  drop view \"s\".\"v\" \u2014 depended on by view s.w, rule _r on s.x\n"
              "Include the dependents in the change, or handle them explicitly.");

    // Every dependent dropped too (the keyless one gone): planned, drops last,
    // dependents first, otherwise in descending (kind, schema, name).
    in.dependencies[v] = {{"view s.w", w}, {"index s.i", i}};
    in.dependencies.erase(w);
    in.routines[object_key("a", K::Function, "f")] = {"integer"};
    auto current = objects;
    current.push_back(file("a", K::Function, "f", "create function a.f(integer) ..."));
    current.push_back(file("z", K::Trigger, "t", "create trigger \"tr\" after insert on z.t execute function f();"));
    sort_object_set(current);
    auto plan = in.plan(set_of({file("s", K::Schema, "", kSchema)}), current);
    EXPECT_EQ(sqls(plan), (std::vector<std::string>{kSchema, "drop trigger\t\t\"tr\" on \"z\".\"t\";",
                                                    "drop index\t\t\"s\".\"i\";", "drop view\t\t\"s\".\"w\";\n",
                                                    "drop view\t\t\"s\".\"v\";\n", "drop function\t\t\"a\".\"f\" (integer);"}));
}

TEST(BuildPlan, UnplannableChangesAreListedTogether) {
    Inputs in;
    auto desired = set_of({file("s", K::Domain, "d", "create domain s.d as int check (value > 0);")});
    auto current = set_of({file("s", K::Domain, "d", "create domain s.d as int;"),
                           file("s", K::Function, "f", "create function s.f() ...")});
    EXPECT_EQ(in.refusal(desired, current),
              "refusing to plan: 2 change(s) are not yet auto-planned:\n"
              "  alter domain \"s\".\"d\" \u2014 this kind has no `create or replace`, and a safe drop+recreate isn't "
              "generated yet \u2014 it is depended upon (type, domain, sequence, operator, cast) or data-bearing "
              "(materialized view, needs a refresh)\n"
              "  drop function \"s\".\"f\" \u2014 kelm generates no drop for this object kind; drop it by hand (a "
              "change script's execute_sql takes no DDL)");
}

TEST(BuildPlan, StatementSets) {
    Inputs in;
    auto current = set_of({file("pg_global", K::Settings, "", "alter role \"r\" set \"work_mem\" to '8MB';\n"),
                           file("pg_global", K::DefaultPrivileges, "",
                                "alter default privileges grant select on tables to a;\n"
                                "alter default privileges grant usage on types to b;\n")});
    auto desired = set_of({file("pg_global", K::RoleMemberships, "", "grant \"a\" to \"b\";\ngrant \"c\" to \"d\"\n"),
                           file("pg_global", K::DefaultPrivileges, "",
                                "alter default privileges grant usage on types to b;\n"
                                "alter default privileges grant select on tables to a;\n")});
    // The same default privileges in another order are no change at all.
    EXPECT_EQ(sqls(in.plan(desired, current)),
              (std::vector<std::string>{"grant \"a\" to \"b\";\n\ngrant \"c\" to \"d\";",
                                        "alter role \"r\" reset \"work_mem\";"}));
    // A live statement that cannot be undone would stay: refused, not skipped.
    auto stuck = set_of({file("pg_global", K::Settings, "", "alter database d reset x;\n")});
    EXPECT_EQ(in.refusal({}, stuck), "refusing to plan: 1 change(s) are not yet auto-planned:\n"
                                     "  drop settings \u2014 kelm cannot undo the live statement alter database d reset x;");
}

TEST(BuildPlan, OrderedForwardStatementsAndPhasedDefaults) {
    Inputs in;
    const std::string table = "create table \"s\".\"t\" (\n\t\"a\" integer default \"s\".\"f\"()\n);\n";
    const std::string function = "create function \"s\".\"f\"() returns integer language sql as $$ select 1 $$;\n";
    auto desired = set_of({file("s", K::Schema, "", kSchema), file("s", K::Table, "t", table),
                           file("s", K::Function, "f", function)});
    // Plain: the table waits for the function its default calls.
    EXPECT_EQ(sqls(in.plan(desired, {})), (std::vector<std::string>{kSchema, function, table}));
    // Phased: tables before functions, the default set afterwards.
    auto phased = in.plan(desired, {}, true);
    EXPECT_EQ(render_plan(phased),
              "set check_function_bodies = false;\n\n" + kSchema + "\n\ncreate table \"s\".\"t\" (\n\t\"a\" integer\n);\n"
              "\n\n" + function + "\n\nalter table\t\t\"s\".\"t\"\n\talter column\t\"a\"\n\t\tset default\t\"s\".\"f\"();\n");
}

TEST(BuildPlan, NewEnumValuesCommitFirst) {
    Inputs in;
    const std::string type = "create type \"s\".\"e\" as enum ('a');\n";
    auto current = set_of({file("s", K::Type, "e", type), file("s", K::Table, "t", kTable)});
    auto desired = set_of({file("s", K::Type, "e", "create type \"s\".\"e\" as enum ('a', 'b');\n"),
                           file("s", K::Table, "t", "create table \"s\".\"t\" (\n\t\"a\" integer,\n\t\"b\" \"s\".\"e\" "
                                                    "default 'b'\n);\n")});
    auto plan = in.plan(desired, current);
    ASSERT_EQ(plan.statements.size(), 2u);
    EXPECT_EQ(plan.statements[0], (PlanStatement{object_key("s", K::Type, "e"),
                                                 "alter type\t\t\"s\".\"e\"\n\tadd value\t'b';", true}));
    EXPECT_EQ(plan.statements[1].object, object_key("s", K::Table, "t"));
    EXPECT_FALSE(plan.statements[1].commits_first);
}

TEST(BuildPlan, RolesOfTheClusterAreAlteredNotCreated) {
    Inputs in;
    const std::string role = "create role \"r\"\n\twith nosuperuser nocreatedb nocreaterole inherit login "
                             "noreplication nobypassrls;\n";
    auto desired =
        set_of({file("pg_global", K::Role, "r", role), file("pg_global", K::Role, "new", "create role new;")});
    in.roles["r"] = ClusterRole{};  // exists, without login
    // A new role is created so that another apply creating it at the same
    // moment does not fail either.
    const std::string create_new = "do $kelm$ begin\n\tcreate role new;\nexception when duplicate_object or "
                                   "unique_violation then null;\nend $kelm$;";
    EXPECT_EQ(sqls(in.plan(desired, {})), (std::vector<std::string>{create_new, "alter role\t\t\"r\"\n\twith login;"}));
    // Used by another database as it is: not altered for this one.
    in.roles["r"].other_databases = {"other"};
    EXPECT_NE(in.refusal(desired, {}).find("create role \"r\" \u2014 the role belongs to the cluster, and database(s) "
                                          "other use it as it is"),
              std::string::npos);
    in.roles["r"].other_databases.clear();
    // Already as declared: nothing to do for it.
    in.roles["r"].login = true;
    EXPECT_EQ(sqls(in.plan(desired, {})), std::vector<std::string>{create_new});
    in.roles["r"].expires = true;
    EXPECT_EQ(in.refusal(desired, {}),
              "refusing to plan: 1 change(s) are not yet auto-planned:\n  create role \"r\" \u2014 the role exists in "
              "the cluster already with a VALID UNTIL date that the repository does not declare, and ALTER ROLE "
              "cannot remove one; declare it or clear it by hand");
}

}  // namespace
}  // namespace kelm
