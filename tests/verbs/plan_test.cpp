// kelm plan end to end: a database built from SQL, a repository exported from
// a changed copy of it, the printed plan run against the database, and verify
// finding the two the same afterwards.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

// The starting schema for every test here. huge_orders reads big_orders, which gives big_orders a
// live dependent. orders_total_check is the name the server gives the total check, and kChanges
// drops and re-adds the check under that name.
const char* const kBase = R"(
create schema app;
create type app.status as enum ('new', 'paid');
create domain app.positive as integer check (value > 0);
create table app.customers (
    id bigint primary key,
    email text not null,
    status app.status not null default 'new'
);
create table app.orders (
    id bigint primary key,
    customer_id bigint not null references app.customers (id),
    total numeric(12, 2) not null check (total >= 0)
);
create index orders_customer_idx on app.orders (customer_id);
create view app.big_orders as select id, total from app.orders where total > 100;
create view app.huge_orders as select id from app.big_orders where total > 1000;
create function app.order_count(p bigint) returns bigint language sql stable
    as $$ select count(*) from app.orders where customer_id = p $$;
)";

// What the repository wants on top of kBase.
const char* const kChanges = R"(
alter table app.customers add column nickname text default 'x';
comment on column app.customers.nickname is 'Shown name';
alter type app.status add value 'shipped';
create view app.recent as select id from app.orders where id > 10;
create or replace function app.order_count(p bigint) returns bigint language sql stable
    as $$ select count(*) + 0 from app.orders where customer_id = p $$;
drop index app.orders_customer_idx;
create index orders_total_idx on app.orders (total);
create function app.greeting() returns text language sql as $$ select 'hello' $$;
create table app.notes (id integer primary key, body text not null default app.greeting());
grant select on app.orders to public;
alter table app.orders drop constraint orders_total_check;
alter table app.orders add constraint orders_total_check check (total > 0);
)";

// Plain substring test, used where a fragment's place in the plan is not pinned down.
bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// The whole of plan's standard output when nothing differs, trailing newline included. Tests
// compare stdout to it exactly.
const char* const kNothing = "Nothing to plan: the database matches the repository.\n";

// live holds kBase and wanted holds kBase plus kChanges. The repository exported from wanted is
// what the plan must bring live to.
TEST(PlanVerb, PlanBringsTheDatabaseToTheRepository) {
    ScratchDatabase live("plan");
    ScratchDatabase wanted("planw");
    live.run(kBase);
    wanted.run(std::string(kBase) + kChanges);
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    export_repository(wanted.name(), tree);

    // ASSERT rather than EXPECT, so the text checks below never run on an empty or failed output.
    auto plan = run_kelm("plan", tree, live.name());
    ASSERT_EQ(plan.exit_code, 0) << plan.err;
    const std::string& sql = plan.out;
    // The new enum value commits first, the rest in one transaction.
    EXPECT_TRUE(sql.starts_with("-- New enum values, each committed on its own before the transaction: a value\n"
                                "-- can be used only once it is committed.\n\n"
                                "alter type\t\t\"app\".\"status\"\n\tadd value\t'shipped';\n\nbegin;\n\n"))
        << sql;
    // The added column and its comment must sit next to each other. Whitespace is exact: a tab
    // follows each keyword.
    EXPECT_TRUE(contains(sql, "alter table\t\t\"app\".\"customers\"\n\tadd column\t\"nickname\" \"text\" default 'x'::\"text\";\n"
                              "comment on column \"app\".\"customers\".\"nickname\" is 'Shown name';"))
        << sql;
    EXPECT_TRUE(contains(sql, "create or replace function \"app\".\"order_count\"")) << sql;
    // A changed check has no in-place form, so the plan drops it here and adds it anew elsewhere.
    EXPECT_TRUE(contains(sql, "alter table\t\t\"app\".\"orders\"\n\tdrop constraint\t\"orders_total_check\";")) << sql;
    EXPECT_TRUE(contains(sql, "grant select on table \"app\".\"orders\" to public;")) << sql;
    // The new table's default calls a function the plan creates first; drops
    // come last.
    EXPECT_LT(sql.find("create function \"app\".\"greeting\""), sql.find("create table \"app\".\"notes\"")) << sql;
    // The dropped index is the last statement before commit, with nothing after it.
    EXPECT_TRUE(sql.ends_with("drop index\t\t\"app\".\"orders_customer_idx\";\n\ncommit;\n")) << sql;

    // The printed text is run as it stands, not through apply, so the plan itself must be valid
    // SQL.
    live.run(sql);
    auto verify = run_kelm("verify", tree, live.name());
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
    auto again = run_kelm("plan", tree, live.name());
    EXPECT_EQ(again.exit_code, 0) << again.err;
    // Anything still different would print a plan instead of kNothing.
    EXPECT_EQ(again.out, kNothing);
}

// The same repository is built from nothing with --phased. The new table's default calls a
// function, yet the table must come before functions.
TEST(PlanVerb, PhasedPlanBuildsAnEmptyDatabase) {
    ScratchDatabase wanted("planp");
    ScratchDatabase empty("plane");
    wanted.run(std::string(kBase) + kChanges);
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    export_repository(wanted.name(), tree);

    auto plan = run_kelm("plan", tree, empty.name(), {"--phased"});
    ASSERT_EQ(plan.exit_code, 0) << plan.err;
    // The plan turns off body checking first, so function bodies may name objects created later in
    // the plan.
    EXPECT_TRUE(plan.out.starts_with("set check_function_bodies = false;\n\ncreate schema")) << plan.out;
    // Tables come before functions in phased plans, so the default waits.
    EXPECT_TRUE(contains(plan.out, "alter table\t\t\"app\".\"notes\"\n\talter column\t\"body\"\n\t\tset default\t"
                                   "\"app\".\"greeting\"();"))
        << plan.out;
    // Running the whole output must succeed on the empty database before verify compares it to the
    // repository.
    empty.run(plan.out);
    auto verify = run_kelm("verify", tree, empty.name());
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
}

// The repository is exported from live itself, so an unedited tree plans nothing. Each case edits
// one file and expects plan to refuse.
TEST(PlanVerb, Refusals) {
    ScratchDatabase live("planr");
    live.run(kBase);
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    export_repository(live.name(), tree);
    EXPECT_EQ(run_kelm("plan", tree, live.name()).out, kNothing);

    // Saves the file, then removes it if edited is empty or writes edited in its place. It runs
    // plan and restores the original, so every case starts from a matching tree. It returns plan's
    // standard error.
    auto refused = [&](const fs::path& file, const std::string& edited) {
        const std::string original = read_file(file);
        if (edited.empty()) {
            fs::remove(file);
        } else {
            // dir.write takes a path relative to the temporary directory, hence fs::relative.
            dir.write(fs::relative(file, dir.path()).string(), edited);
        }
        auto r = run_kelm("plan", tree, live.name());
        dir.write(fs::relative(file, dir.path()).string(), original);
        // A refusal exits 1 and prints no SQL at all.
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        return r.err;
    };

    // With orders.sql gone, the plan would drop the table and its rows. That is destructive, and
    // no change script covers it.
    EXPECT_EQ(refused(tree / "app/tables/orders.sql", ""),
              "error: refusing to plan: 1 destructive change(s) and no change script covers them. Author each as a "
              "change-script macro (table_drop, column_drop, column_retype, enum_remove_values), or restore the "
              "file(s):\n  drop table \"app\".\"orders\" \u2014 the table is dropped with its rows (table_drop; "
              "table_rename if it is renamed)\n");

    // huge_orders stays in the repository and still reads big_orders, so dropping big_orders would
    // need CASCADE. Only the message's start and the dependent's name are checked.
    auto dependents = refused(tree / "app/views/big_orders.sql", "");
    EXPECT_TRUE(dependents.starts_with("error: refusing to plan: 1 drop(s) have dependents not also being dropped "
                                       "(dropping them would require CASCADE):\n  drop view \"app\".\"big_orders\" "
                                       "\u2014 depended on by "))
        << dependents;
    EXPECT_TRUE(contains(dependents, "huge_orders")) << dependents;

    const fs::path domain = tree / "app/domains/positive.sql";
    std::string text = read_file(domain);
    // The domain's check is bumped from "> 0" to "> 1". The 3 passed to replace is the length of
    // "> 0".
    auto at = text.find("> 0");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 3, "> 1");
    // Domains have no create or replace, so even this small change is refused as not auto-planned.
    EXPECT_EQ(refused(domain, text),
              "error: refusing to plan: 1 change(s) are not yet auto-planned:\n  alter domain \"app\".\"positive\" "
              "\u2014 this kind has no `create or replace`, and a safe drop+recreate isn't generated yet \u2014 it is "
              "depended upon (type, domain, sequence, operator, cast) or data-bearing (materialized view, needs a "
              "refresh)\n");
}

// Every drop loses a definition: diff labels it destructive and counts it
// so, the plan carries it, and apply counts the statements it runs.
TEST(PlanVerb, DropsAreDestructiveAndCountedAsRun) {
    ScratchDatabase live("plandrop");
    // Roles belong to the whole cluster, so the process id keeps concurrent test runs from sharing
    // one.
    const std::string role = "plan_drop_" + std::to_string(::getpid());
    // The grant puts the role in use, so export writes a file for it under pg_global/roles.
    live.run(std::string(kBase) + "create role " + role + ";\ngrant select on app.big_orders to " + role + ";\n");
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    export_repository(live.name(), tree);
    // Removing these two files makes the plan drop the view and the role.
    fs::remove(tree / "app/views/huge_orders.sql");
    fs::remove(tree / ("pg_global/roles/" + role + ".sql"));
    // Cuts big_orders.sql from its first "grant select" to the end, so the repository no longer
    // grants anything to the role it drops.
    dir.write("schema/app/views/big_orders.sql", [&] {
        std::string text = read_file(tree / "app/views/big_orders.sql");
        text.erase(text.find("grant select"));
        return text;
    }());

    // One unit of the plan, two statements: a column and its comment.
    dir.write("schema/app/tables/notes.sql", "create table app.notes (id int);\ncomment on column app.notes.id is 'x';\n");

    auto diff = run_kelm("diff", tree, live.name());
    EXPECT_TRUE(contains(diff.out, "  drop    destructive  role \"" + role + "\"\n")) << diff.out;
    EXPECT_TRUE(contains(diff.out, "  drop    destructive  view \"app\".\"huge_orders\"\n")) << diff.out;
    // The four differences are the two drops, the revoked grant and the new notes table. Only the
    // drops are destructive.
    EXPECT_TRUE(contains(diff.out, "\n4 difference(s), 2 destructive.\n")) << diff.out;

    auto plan = run_kelm("plan", tree, live.name());
    ASSERT_EQ(plan.exit_code, 0) << plan.err;
    EXPECT_TRUE(contains(plan.out, "drop view\t\t\"app\".\"huge_orders\";")) << plan.out;
    EXPECT_TRUE(contains(plan.out, "drop role\t\t\"" + role + "\";")) << plan.out;
    // Counts each occurrence of ";\n" in the plan. The next search starts one past the last match,
    // so every occurrence is counted once. The notes table adds two, its create and its comment.
    std::size_t statements = 0;  // the plan's, each ending a line with ";"
    for (std::size_t at = plan.out.find(";\n"); at != std::string::npos; at = plan.out.find(";\n", at + 1)) ++statements;
    auto applied = run_kelm("apply", tree, live.name());
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    // Apply must report the same count, so a unit holding two statements is counted as two, not
    // one.
    EXPECT_TRUE(contains(applied.out, fmt::format("Applying {} statement(s)...", statements))) << applied.out << plan.out;
}

}  // namespace
}  // namespace kelm
