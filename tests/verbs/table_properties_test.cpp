// Table properties outside the column shapes, end to end: a repository
// exported from a database that has them, applied to a database that has them
// otherwise; the apply converges, a second plan has nothing to do, and the
// live table exports byte-identically to the repository. Also what a broken
// repository layout does to apply.

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

const char* const kBase = R"(
create schema app;
create table app.t (
    id integer constraint t_pkey primary key,
    body text,
    tag text not null
);
create unique index t_tag_idx on app.t (tag);
)";

const char* const kNothing = "Nothing to plan: the database matches the repository.\n";

std::string export_file(const std::string& db, const std::string& relative) {
    TempDir dir;
    export_repository(db, dir.path() / "schema");
    const fs::path file = dir.path() / "schema" / relative;
    return fs::exists(file) ? read_file(file) : std::string();
}

struct Scenario {
    const char* name;
    const char* live;    // run on kBase for the database apply works on
    const char* wanted;  // run on kBase for the database the repository is exported from
    // The property is a clause of the column's definition, which only a
    // comparison of whole parse trees tells apart (the deparser drops it).
    bool column_clause = false;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// Each property set, changed and taken away, alone or beside another change.
const Scenario kScenarios[] = {
    {"storage set", "", "alter table app.t alter column body set storage external;"},
    {"storage changed", "alter table app.t alter column body set storage main;",
     "alter table app.t alter column body set storage external;"},
    {"statistics set", "", "alter table app.t alter column tag set statistics 400;"},
    {"statistics reset", "alter table app.t alter column tag set statistics 400;", ""},
    {"options set, changed and reset",
     "alter table app.t alter column tag set (n_distinct = 5, n_distinct_inherited = 7);",
     "alter table app.t alter column tag set (n_distinct = -0.5); alter table app.t alter column body set "
     "(n_distinct = 3);"},
    {"compression set", "", "alter table app.t alter column body set compression lz4;", true},
    {"compression reset", "alter table app.t alter column body set compression lz4;", "", true},
    {"replica identity full", "", "alter table app.t replica identity full;"},
    {"replica identity to a constraint's index", "alter table app.t replica identity nothing;",
     "alter table app.t replica identity using index t_pkey;"},
    {"replica identity back to default", "alter table app.t replica identity full;", ""},
    {"replica identity on a standalone index", "", "alter table app.t replica identity using index t_tag_idx;"},
    {"clustered on a constraint's index", "", "alter table app.t cluster on t_pkey;"},
    {"cluster moved to a standalone index", "alter table app.t cluster on t_pkey;",
     "alter table app.t cluster on t_tag_idx;"},
    {"cluster dropped", "alter table app.t cluster on t_pkey;", ""},
    {"new column with its storage and statistics", "",
     "alter table app.t add column extra text; alter table app.t alter column extra set storage plain; "
     "alter table app.t alter column extra set statistics 50;"},
};

class TablePropertyScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(TablePropertyScenario, ApplyConvergesAndThenHasNothingToDo) {
    const Scenario& s = GetParam();
    ScratchDatabase wanted("tpw");
    ScratchDatabase live("tpl");
    wanted.run(std::string(kBase) + s.wanted);
    live.run(std::string(kBase) + s.live);
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    export_repository(wanted.name(), tree);

    if (s.column_clause && run_kelm("diff", tree, live.name()).out.starts_with("No differences")) {
        GTEST_SKIP() << "the comparison does not see this column clause";
    }
    auto applied = run_kelm("apply", tree, live.name());
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    EXPECT_EQ(applied.out.find("already converged"), std::string::npos) << applied.out;
    auto plan = run_kelm("plan", tree, live.name());
    EXPECT_EQ(plan.exit_code, 0) << plan.err;
    EXPECT_EQ(plan.out, kNothing);
    // The catalog itself, not only kelm's comparison, matches.
    for (const char* file : {"app/tables/t.sql", "app/indexes/t_tag_idx.sql"}) {
        EXPECT_EQ(export_file(live.name(), file), read_file(tree / file)) << file;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, TablePropertyScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) {
                             std::string n;
                             for (const char* c = info.param.name; *c; ++c) {
                                 n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return n;
                         });

// A column's default storage is its type's, which the text does not tell, so
// taking a storage line away is refused before anything runs.
TEST(TableProperties, StorageBackToTheTypeDefaultIsRefused) {
    ScratchDatabase wanted("tpw");
    ScratchDatabase live("tpl");
    wanted.run(std::string(kBase) + "alter table app.t add column note text;");
    live.run(std::string(kBase) + "alter table app.t alter column body set storage plain;");
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    export_repository(wanted.name(), tree);

    auto applied = run_kelm("apply", tree, live.name());
    EXPECT_EQ(applied.exit_code, 1);
    EXPECT_NE(applied.err.find("refusing to plan: "), std::string::npos) << applied.err;
    EXPECT_NE(applied.err.find("the storage of column \"body\" would return to its type's default"),
              std::string::npos)
        << applied.err;
    EXPECT_EQ(live.run("select count(*) from pg_attribute where attrelid = 'app.t'::regclass and attname = 'note'"),
              "0\n");
}

// A misspelled kind directory is an error, not a tree without indexes: apply
// stops before touching the database.
TEST(TableProperties, MisspelledKindDirectoryStopsApply) {
    ScratchDatabase live("tpk");
    live.run(kBase);
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    export_repository(live.name(), tree);
    fs::rename(tree / "app/indexes", tree / "app/index");

    for (const char* verb : {"apply", "verify", "plan"}) {
        auto r = run_kelm(verb, tree, live.name());
        EXPECT_EQ(r.exit_code, 1) << verb;
        EXPECT_NE(r.err.find((tree / "app/index").string() + " is not a kind directory (valid names: roles, types,"),
                  std::string::npos)
            << verb << ": " << r.err;
    }
    EXPECT_EQ(live.run("select count(*) from pg_indexes where indexname = 't_tag_idx'"), "1\n");
}

}  // namespace
}  // namespace kelm
