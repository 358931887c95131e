// An entry of the repository that cannot be read is an error naming it, for
// every verb that reads the repository, and nothing is done to the database:
// read as absent, the objects of that file would be dropped.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

// A repository exported from a database with an index, policies and a view,
// and that database, which the repository matches.
struct Repository {
    ScratchDatabase source{"badsrc"};
    TempDir dir;
    fs::path tree = dir.path() / "schema";
    std::string dump;

    Repository() {
        source.run(
            "create schema app;"
            "create table app.t (id int primary key, owner text);"
            "create index t_owner on app.t (owner);"
            "alter table app.t enable row level security;"
            "create policy mine on app.t using (owner = current_user);"
            "create view app.v as select id from app.t;");
        export_repository(source.name(), tree);
        dir.write("tests/schema/one.sql", "-- test: true\nselect 1;\n");
        dump = schema_dump(source.name());
    }
};

struct BadEntry {
    const char* name;
    const char* entry;  // below the schema tree: replaced by the bad entry
    std::function<void(const fs::path&)> make;
    bool needs_permissions = false;  // permissions do not stop root
};

void PrintTo(const BadEntry& b, std::ostream* os) { *os << b.name; }

class BadInput : public ::testing::TestWithParam<BadEntry> {};

TEST_P(BadInput, AnEntryThatCannotBeReadIsAnErrorAndChangesNothing) {
    const BadEntry& c = GetParam();
    if (c.needs_permissions && ::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
    Repository repo;
    const fs::path entry = repo.tree / c.entry;
    fs::remove_all(entry);
    c.make(entry);
    for (const char* verb : {"apply", "verify", "test"}) {
        SCOPED_TRACE(verb);
        ScratchDatabase tested("badtest");
        tested.run("create table marker (id int)");
        const bool test = std::string(verb) == "test";
        const auto r = run_kelm(verb, repo.tree, test ? tested.name() : repo.source.name(),
                                test ? std::vector<std::string>{"-r"} : std::vector<std::string>{});
        EXPECT_NE(r.exit_code, 0) << r.out;
        EXPECT_NE(r.err.find(entry.string()), std::string::npos) << r.err;
        EXPECT_EQ(tested.run("select count(*) from marker"), "0\n");
    }
    if (c.needs_permissions) ::chmod(entry.c_str(), 0700);
    EXPECT_EQ(schema_dump(repo.source.name()), repo.dump);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, BadInput,
    ::testing::Values(
        BadEntry{"dangling_link_for_a_views_file", "app/views/v.sql",
                 [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone.sql", p); }},
        BadEntry{"link_loop_for_a_tables_policies", "app/policies/t.sql",
                 [](const fs::path& p) { fs::create_symlink(p.filename(), p); }},
        // Even root cannot read the process's memory at address 0.
        BadEntry{"unreadable_file_for_an_indexs_file", "app/indexes/t_owner.sql",
                 [](const fs::path& p) { fs::create_symlink("/proc/self/mem", p); }},
        BadEntry{"dangling_link_for_a_kind_directory", "app/indexes",
                 [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); }},
        BadEntry{"unreadable_directory", "app/views",
                 [](const fs::path& p) {
                     fs::create_directory(p);
                     ::chmod(p.c_str(), 0);
                 },
                 true}),
    [](const ::testing::TestParamInfo<BadEntry>& info) { return std::string(info.param.name); });

// A change script that cannot be read would never run.
TEST(BadInputChangeScript, BehindADanglingLinkIsAnErrorAndChangesNothing) {
    Repository repo;
    const fs::path script = repo.dir.path() / "changes/0001-backfill.sql";
    fs::create_directories(script.parent_path());
    fs::create_symlink(repo.dir.path() / "gone.sql", script);
    for (const char* verb : {"apply", "plan"}) {
        SCOPED_TRACE(verb);
        const auto r = run_kelm(verb, repo.tree, repo.source.name());
        EXPECT_NE(r.exit_code, 0) << r.out;
        EXPECT_NE(r.err.find(script.string()), std::string::npos) << r.err;
    }
    EXPECT_EQ(schema_dump(repo.source.name()), repo.dump);
    // The repository whole again is the database.
    fs::remove(script);
    EXPECT_EQ(run_kelm("verify", repo.tree, repo.source.name()).exit_code, 0);
}

}  // namespace
}  // namespace kelm
