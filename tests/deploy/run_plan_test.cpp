// Running a plan: new enum values commit first and the rest runs in one
// transaction; a failing statement is named next to the server's message and
// leaves nothing of the transaction behind.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/query.hpp"
#include "deploy/run_plan.hpp"
#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;

PlanStatement statement(ObjectKind kind, const char* name, const char* sql, bool commits_first = false) {
    return PlanStatement{object_key("s", kind, name), sql, commits_first};
}

TEST(RunPlan, NewEnumValuesAreUsableByTheTransaction) {
    ScratchDatabase db("run_plan");
    db.run("create schema s; create type s.e as enum ('a'); create table s.t (x s.e);");
    DatabaseClient client = connect_superuser(db.name());
    Plan plan;
    plan.preamble = {std::string(kPhasedPreamble)};
    plan.statements = {statement(ObjectKind::Type, "e", "alter type s.e add value 'b';", true),
                       statement(ObjectKind::Table, "t", "alter table s.t alter column x set default 'b';\n\n"
                                                         "insert into s.t default values;")};
    run_plan(client, plan);
    EXPECT_EQ(db.run("select x from s.t"), "b\n");
}

TEST(RunPlan, FailureNamesTheStatementAndRollsBack) {
    ScratchDatabase db("run_plan_fail");
    db.run("create schema s; create type s.e as enum ('a'); create table s.t (n integer); insert into s.t values (1);");
    DatabaseClient client = connect_superuser(db.name());
    Plan plan;
    plan.statements = {statement(ObjectKind::Type, "e", "alter type s.e add value 'b';", true),
                       statement(ObjectKind::View, "v", "create view s.v as select 1 as one;"),
                       statement(ObjectKind::Table, "t",
                                 "alter table s.t add column m integer;\n\n"
                                 "-- why\nalter table\t\ts.t\n\tadd constraint big check (n > 5);")};
    // Numbered among the statements run, as "Applying 4 statement(s)" counts
    // them: the table's unit holds two.
    EXPECT_EQ(plan_statement_count(plan), 4u);
    EXPECT_EQ(error_chain([&] { run_plan(client, plan); }),
              (std::vector<std::string>{
                  "running plan statement 4 of 4 for table \"s\".\"t\" (alter table s.t)",
                  "check constraint \"big\" of relation \"t\" is violated by some row"}));
    // The value committed first stays; the transaction left nothing.
    EXPECT_EQ(db.run("select string_agg(e::text, ',') from unnest(enum_range(null::s.e)) e;"
                     "select count(*) from pg_class where relname = 'v';"
                     "select count(*) from pg_attribute where attrelid = 's.t'::regclass and attname = 'm'"),
              "a,b\n0\n0\n");
}

// The transaction's statements are pipelined in batches: a failure deep in
// a later batch is still named by its own number, nothing of any batch
// stays, and the connection is usable afterwards.
TEST(RunPlan, AFailureAmongManyPipelinedStatementsIsNamedAndLeavesNothing) {
    ScratchDatabase db("run_plan_many");
    db.run("create schema s; create table s.t (n integer); insert into s.t values (1);");
    DatabaseClient client = connect_superuser(db.name());
    for (const std::size_t failing : {std::size_t{0}, std::size_t{199}, std::size_t{200}, std::size_t{449}}) {
        SCOPED_TRACE(failing);
        std::vector<std::string> sqls;
        Plan plan;
        for (std::size_t i = 0; i < 450; ++i) {
            sqls.push_back(i == failing ? "alter table s.t add constraint big check (n > 5);"
                                        : fmt::format("create table s.c{} (x integer);", i));
        }
        for (std::size_t i = 0; i < sqls.size(); ++i) {
            plan.statements.push_back(statement(ObjectKind::Table, "t", sqls[i].c_str()));
        }
        EXPECT_EQ(error_chain([&] { run_plan(client, plan); }),
                  (std::vector<std::string>{
                      fmt::format("running plan statement {} of 450 for table \"s\".\"t\" (alter table s.t add "
                                  "constraint big check (n > 5))",
                                  failing + 1),
                      "check constraint \"big\" of relation \"t\" is violated by some row"}));
        EXPECT_EQ(query_strings(client, "select count(*)::text from pg_class where relname like 'c%' and "
                                        "relnamespace = 's'::regnamespace"),
                  std::vector<std::string>{"0"});
    }
}

TEST(RunPlan, StatementHeadSkipsBlankAndCommentLines) {
    EXPECT_EQ(statement_head("\n  -- note\n\n\talter  table\t\"s\".\"t\"\n\tadd x;"), "alter table \"s\".\"t\"");
    EXPECT_EQ(statement_head("-- only\n"), "");
}

}  // namespace
}  // namespace kelm
