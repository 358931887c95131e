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

TEST(BadInput, AnEntryThatCannotBeReadIsAnErrorAndChangesNothing) {
    ScratchDatabase source("badsrc");
    source.run(
        "create schema app;"
        "create table app.t (id int primary key, owner text);"
        "create index t_owner on app.t (owner);"
        "alter table app.t enable row level security;"
        "create policy mine on app.t using (owner = current_user);"
        "create view app.v as select id from app.t;");
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    export_repository(source.name(), tree);
    dir.write("tests/schema/one.sql", "-- test: true\nselect 1;\n");
    const std::string before = schema_dump(source.name());

    struct Case {
        const char* what;
        fs::path entry;  // replaced by the bad entry, restored afterwards
        std::function<void(const fs::path&)> make;
        bool needs_permissions = false;  // permissions do not stop root
    };
    const Case cases[] = {
        {"dangling link in place of a view's file", tree / "app/views/v.sql",
         [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone.sql", p); }},
        {"link loop in place of a table's policies", tree / "app/policies/t.sql",
         [](const fs::path& p) { fs::create_symlink(p.filename(), p); }},
        // Even root cannot read the process's memory at address 0.
        {"unreadable file in place of an index's file", tree / "app/indexes/t_owner.sql",
         [](const fs::path& p) { fs::create_symlink("/proc/self/mem", p); }},
        {"dangling link in place of a kind directory", tree / "app/indexes",
         [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); }},
        {"unreadable directory", tree / "app/views",
         [](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0);
         },
         true},
    };
    const bool root = ::geteuid() == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_permissions && root) continue;
        const fs::path kept = dir.path() / "kept";
        fs::rename(c.entry, kept);
        c.make(c.entry);
        for (const char* verb : {"apply", "verify", "test"}) {
            SCOPED_TRACE(verb);
            ScratchDatabase tested("badtest");
            tested.run("create table marker (id int)");
            const std::vector<std::string> extra =
                std::string(verb) == "test" ? std::vector<std::string>{"-r"} : std::vector<std::string>{};
            const auto r = run_kelm(verb, tree, std::string(verb) == "test" ? tested.name() : source.name(), extra);
            EXPECT_NE(r.exit_code, 0) << r.out;
            EXPECT_NE(r.err.find(c.entry.string()), std::string::npos) << r.err;
            EXPECT_EQ(tested.run("select count(*) from marker"), "0\n");
        }
        if (c.needs_permissions) ::chmod(c.entry.c_str(), 0700);
        fs::remove(c.entry);
        fs::rename(kept, c.entry);
        EXPECT_EQ(schema_dump(source.name()), before);
    }
    // A change script that cannot be read would never run.
    const fs::path script = dir.path() / "changes/0001-backfill.sql";
    fs::create_directories(script.parent_path());
    fs::create_symlink(dir.path() / "gone.sql", script);
    for (const char* verb : {"apply", "plan"}) {
        SCOPED_TRACE(verb);
        const auto r = run_kelm(verb, tree, source.name());
        EXPECT_NE(r.exit_code, 0) << r.out;
        EXPECT_NE(r.err.find(script.string()), std::string::npos) << r.err;
    }
    fs::remove(script);
    EXPECT_EQ(schema_dump(source.name()), before);
    // The repository whole again is the database.
    EXPECT_EQ(run_kelm("verify", tree, source.name()).exit_code, 0);
}

}  // namespace
}  // namespace kelm
