// Every verb whose results cannot be written fails: standard output on a full
// device (/dev/full) ends the run with "error: " and status 1, whether the
// output is one line that sits in the buffer until exit or a plan larger than
// the buffer.

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

const std::vector<std::string> kUnset{"PGPASSWORD", "PGHOST", "PGPORT", "PGUSER", "PGDATABASE", "PGSERVICE", "PGOPTIONS"};

struct Verb {
    const char* name;
    std::vector<std::string> args;  // after the verb; "TREE" is the repository
    const char* db;                 // "source", "fresh" (an empty database), or null: no connection options
};

void PrintTo(const Verb& v, std::ostream* os) { *os << v.name; }

const Verb kVerbs[] = {
    {"diff", {"diff", "TREE"}, "fresh"},
    {"verify", {"verify", "TREE"}, "source"},
    {"plan", {"plan", "TREE"}, "fresh"},
    {"apply", {"apply", "TREE"}, "fresh"},
    {"seed", {"seed", "TREE"}, "source"},
    {"version", {"version"}, "source"},
    {"test_json", {"test", "TREE", "--json"}, "fresh"},
    {"test_verify", {"test", "TREE", "-r", "--verify"}, "fresh"},
    {"help", {"help", "diff"}, nullptr},
};

class OutputErrors : public ::testing::TestWithParam<Verb> {};

TEST_P(OutputErrors, TheVerbFailsWhenStandardOutputIsFull) {
    const Verb& verb = GetParam();
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    ScratchDatabase source("outsrc");
    // Enough tables that the plan outgrows any output buffer.
    source.run("create schema wide; do $$ begin for i in 1..150 loop "
               "execute format('create table wide.t%s (id integer primary key, note text not null)', i); "
               "end loop; end $$;");
    export_repository(source.name(), tree);
    dir.write("tests/schema/one.sql", "-- test: true\nselect assert_true(true);\n");
    std::optional<ScratchDatabase> fresh;
    if (verb.db && std::string_view(verb.db) == "fresh") fresh.emplace("outfresh");

    std::vector<std::string> argv{"bash", "-c", "exec \"$@\" >/dev/full", "bash", kelm_binary().string()};
    for (const auto& a : verb.args) argv.push_back(a == "TREE" ? tree.string() : a);
    if (verb.db) {
        const auto& pg = scratch_pg();
        const std::string& db = fresh ? fresh->name() : source.name();
        argv.insert(argv.end(), {"-h", pg.socket_dir(), "-p", pg.port(), "-U", pg.superuser(), "-d", db});
    }
    auto r = run_program(argv, {}, kUnset);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(r.err.ends_with("error: writing to standard output: No space left on device (os error 28)\n"))
        << r.err;
    // The work itself was done: only its report was lost.
    if (verb.name == std::string_view("apply")) {
        EXPECT_EQ(fresh->run("select count(*) from pg_tables where schemaname = 'wide'"), "150\n");
    }
}

INSTANTIATE_TEST_SUITE_P(EveryVerb, OutputErrors, ::testing::ValuesIn(kVerbs),
                         [](const ::testing::TestParamInfo<Verb>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelm
