// What the comparison calls a difference, end to end: a repository exported
// with quarl and tovn from one database (then edited by hand as people write
// SQL), another database as the live side, and the built kelm between them.
// A clause the database keeps is a difference in both directions and one
// apply converges it; ordinary spellings of the same catalog state converge
// after one apply, and a second apply and a plan have nothing to do.

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

// Roles belong to the cluster, which parallel tests share: created once,
// whoever comes first. Both databases name them, so both exports hold them.
const char* const kPrelude = R"(
do $$ begin create role kelm_cmp_a; exception when duplicate_object or unique_violation then null; end $$;
do $$ begin create role kelm_cmp_b; exception when duplicate_object or unique_violation then null; end $$;
create schema app;
grant usage on schema app to kelm_cmp_a, kelm_cmp_b;
)";

const char* const kNothingToPlan = "Nothing to plan: the database matches the repository.\n";

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// One apply brings `live` to the repository, and then nothing is left.
void expect_converges_in_one_apply(const fs::path& tree, const std::string& live) {
    auto first = run_kelm("apply", tree, live);
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    auto verify = run_kelm("verify", tree, live);
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
    auto second = run_kelm("apply", tree, live);
    EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_TRUE(second.out.starts_with("Verified (already converged).")) << second.out;
    auto plan = run_kelm("plan", tree, live);
    EXPECT_EQ(plan.exit_code, 0) << plan.err;
    EXPECT_EQ(plan.out, kNothingToPlan);
}

// Two definitions of app.t that differ only in a clause the database keeps.
struct ClauseCase {
    const char* what;
    const char* with_clause;
    const char* without_clause;
    const char* object;  // as reports name it
};

const ClauseCase kClauses[] = {
    {"unique nulls not distinct",
     "create table app.t (e text, constraint t_e_key unique nulls not distinct (e));",
     "create table app.t (e text, constraint t_e_key unique (e));", "table \"app\".\"t\""},
    {"unique index nulls not distinct",
     "create table app.t (e text); create unique index t_e_idx on app.t (e) nulls not distinct;",
     "create table app.t (e text); create unique index t_e_idx on app.t (e);", "index \"app\".\"t_e_idx\""},
};

// A clause case with the side that has the clause.
struct ClauseRow {
    const ClauseCase* clause;
    bool live_has_clause;
};

std::vector<ClauseRow> clause_rows() {
    std::vector<ClauseRow> rows;
    for (const ClauseCase& c : kClauses) {
        for (const bool live_has_clause : {true, false}) rows.push_back({&c, live_has_clause});
    }
    return rows;
}

class ClauseScenario : public ::testing::TestWithParam<ClauseRow> {};

TEST_P(ClauseScenario, IsADifferenceBothWaysAndConverges) {
    const ClauseCase& c = *GetParam().clause;
    const bool live_has_clause = GetParam().live_has_clause;
    ScratchDatabase wanted("cmpsw");
    ScratchDatabase live("cmpsl");
    wanted.run(std::string(kPrelude) + (live_has_clause ? c.without_clause : c.with_clause));
    live.run(std::string(kPrelude) + (live_has_clause ? c.with_clause : c.without_clause));
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    export_repository(wanted.name(), tree);

    auto verify = run_kelm("verify", tree, live.name());
    EXPECT_EQ(verify.exit_code, 1) << verify.out << verify.err;
    EXPECT_TRUE(contains(verify.out, c.object)) << verify.out;
    expect_converges_in_one_apply(tree, live.name());
}

INSTANTIATE_TEST_SUITE_P(ComparisonScenarios, ClauseScenario, ::testing::ValuesIn(clause_rows()),
                         [](const ::testing::TestParamInfo<ClauseRow>& info) {
                             return parameter_name(info.param.clause->what) +
                                    (info.param.live_has_clause ? "_live_has_it" : "_repository_has_it");
                         });

// A repository file rewritten in an ordinary spelling of what the export
// holds: `find` replaced by `replace`, or `replace` appended when `find` is
// empty.
struct SpellingCase {
    const char* what;
    const char* sql;   // the database the repository is exported from
    const char* file;  // relative to the schema tree
    const char* find;
    const char* replace;
    const char* live;  // besides an empty database, a live side to converge
    const char* query = nullptr;  // on that live side after the apply, giving `rows`
    const char* rows = nullptr;
};

const SpellingCase kSpellings[] = {
    {"privileges and grantees in one statement",
     "create table app.t (id integer not null, note text);\n"
     "grant select, insert on app.t to kelm_cmp_a, kelm_cmp_b;",
     "app/tables/t.sql", "grant insert, select on table \"app\".\"t\" to \"kelm_cmp_a\";\n",
     "grant select, insert on app.t to kelm_cmp_a, kelm_cmp_b;\n",
     "create table app.t (id integer not null, note text);"},
    {"privileges in another order, all privileges",
     "create table app.t (id integer not null, note text);\n"
     "grant all on app.t to kelm_cmp_a;\ngrant select, insert on app.t to kelm_cmp_b;",
     "app/tables/t.sql", "grant all on table \"app\".\"t\" to \"kelm_cmp_a\";\n",
     "grant truncate, update, trigger, select, references, insert, delete on app.t to kelm_cmp_a;\n",
     "create table app.t (id integer not null, note text);\ngrant select on app.t to kelm_cmp_b;"},
    {"all on a function",
     "create function app.f() returns integer language sql as 'select 1';\n"
     "grant execute on function app.f() to kelm_cmp_a;",
     "app/functions/f.sql", "grant execute on function \"app\".\"f\"() to \"kelm_cmp_a\";\n",
     "grant all on function app.f() to kelm_cmp_a;\n",
     "create function app.f() returns integer language sql as 'select 1';"},
    {"comment after owner and grants", "create table app.t (id integer not null, note text);\n"
     "grant select on app.t to kelm_cmp_a;",
     "app/tables/t.sql", "", "comment on table app.t is 'Notes';\n", nullptr},
    {"column declared mid-table", "create table app.t (id integer not null, note text);",
     "app/tables/t.sql", "\t\"id\" integer not null,\n", "\t\"id\" integer not null,\n\t\"added\" text,\n",
     "create table app.t (id integer not null, note text);\ninsert into app.t values (1, 'kept');",
     "select id, note, added from app.t", "1|kept|\n"},
};

// A spelling case with its live side: an empty database, or the case's own.
struct SpellingRow {
    const SpellingCase* spelling;
    const char* live_sql;
};

std::vector<SpellingRow> spelling_rows() {
    std::vector<SpellingRow> rows;
    for (const SpellingCase& c : kSpellings) {
        rows.push_back({&c, ""});
        if (c.live) rows.push_back({&c, c.live});
    }
    return rows;
}

class SpellingScenario : public ::testing::TestWithParam<SpellingRow> {};

TEST_P(SpellingScenario, ConvergesInOneApply) {
    const SpellingCase& c = *GetParam().spelling;
    const char* live_sql = GetParam().live_sql;
    ScratchDatabase wanted("cmpow");
    ScratchDatabase live("cmpol");
    wanted.run(std::string(kPrelude) + c.sql);
    live.run(std::string(kPrelude) + live_sql);
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    export_repository(wanted.name(), tree);

    const fs::path file = tree / c.file;
    std::string text = read_file(file);
    if (*c.find) {
        const auto at = text.find(c.find);
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, std::string_view(c.find).size(), c.replace);
    } else {
        text += c.replace;
    }
    dir.write(fs::relative(file, dir.path()).string(), text);

    expect_converges_in_one_apply(tree, live.name());
    if (c.query && *live_sql) {
        EXPECT_EQ(live.run(c.query), c.rows);
    }
}

INSTANTIATE_TEST_SUITE_P(ComparisonScenarios, SpellingScenario, ::testing::ValuesIn(spelling_rows()),
                         [](const ::testing::TestParamInfo<SpellingRow>& info) {
                             return parameter_name(info.param.spelling->what) +
                                    (*info.param.live_sql ? "_existing_database" : "_empty_database");
                         });

}  // namespace
}  // namespace kelm
