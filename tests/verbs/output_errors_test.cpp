// Every verb whose results cannot be written fails: standard output on a full
// device (/dev/full) ends the run with "error: " and status 1, whether the
// output is one line that sits in the buffer until exit or a plan larger than
// the buffer.

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

const std::vector<std::string> kUnset{"PGPASSWORD", "PGHOST", "PGPORT", "PGUSER", "PGDATABASE", "PGSERVICE", "PGOPTIONS"};

TEST(OutputErrors, EveryVerbFailsWhenStandardOutputIsFull) {
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    ScratchDatabase source("outsrc");
    // Enough tables that the plan outgrows any output buffer.
    source.run("create schema wide; do $$ begin for i in 1..150 loop "
               "execute format('create table wide.t%s (id integer primary key, note text not null)', i); "
               "end loop; end $$;");
    export_repository(source.name(), tree);
    dir.write("tests/schema/one.sql", "-- test: true\nselect assert_true(true);\n");
    ScratchDatabase empty("outempty");
    ScratchDatabase applied("outapply");
    ScratchDatabase tested("outtest");

    const auto& pg = scratch_pg();
    const auto connection = [&](const std::string& db) {
        return std::vector<std::string>{"-h", pg.socket_dir(), "-p", pg.port(), "-U", pg.superuser(), "-d", db};
    };
    struct Case {
        std::vector<std::string> args;
        const char* db;  // null: no connection options
    };
    const std::string t = tree.string();
    const Case cases[] = {
        {{"diff", t}, "empty"},
        {{"verify", t}, "source"},
        {{"plan", t}, "empty"},
        {{"apply", t}, "applied"},
        {{"seed", t}, "source"},
        {{"version"}, "source"},
        {{"test", t, "--json"}, "tested"},
        {{"test", t, "-r", "--verify"}, "tested"},
        {{"help", "diff"}, nullptr},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"bash", "-c", "exec \"$@\" >/dev/full", "bash", kelm_binary().string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        if (c.db) {
            const std::string which = c.db;
            const std::string& name = which == "empty"     ? empty.name()
                                      : which == "applied" ? applied.name()
                                      : which == "tested"  ? tested.name()
                                                           : source.name();
            for (auto& a : connection(name)) argv.push_back(a);
        }
        const std::string shown = c.args.front() + (c.args.size() > 2 ? " " + c.args.back() : "");
        auto r = run_program(argv, {}, kUnset);
        EXPECT_EQ(r.exit_code, 1) << shown << "\n" << r.err;
        EXPECT_TRUE(r.err.ends_with("error: writing to standard output: No space left on device (os error 28)\n"))
            << shown << "\n" << r.err;
    }
    // The work itself was done: only its report was lost.
    EXPECT_EQ(applied.run("select count(*) from pg_tables where schemaname = 'wide'"), "150\n");
}

}  // namespace
}  // namespace kelm
