// A server that goes away while the comparison builds the repository in a
// scratch database is the error it is: never taken for a build that failed
// (which would compare by text, plan from that and report the result as not
// converged).

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

// Stops the server (immediately, as a crash would) the first time a scratch
// database is exported, then fails as the exporter would.
const char* const kCrashingExporter = R"sh(#!/bin/sh
case "$*" in *_kelm_*) "{script}" stop "{env}"; exit 1;; esac
exec "{quarl}" "$@"
)sh";

TEST(ServerLost, DuringTheScratchBuildIsTheError) {
    TempDir dir;
    const fs::path env_file = dir.path() / "lost.env";
    const std::string script = (source_dir() / "scripts/pg-scratch").string();
    const auto started = run_program({script, "start", env_file.string(), "--no-tls"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    struct Stop {
        std::string script, env;
        ~Stop() { run_program({script, "stop", env}); }
    } stop{script, env_file.string()};
    std::map<std::string, std::string> vars;
    std::istringstream lines(read_file(env_file));
    for (std::string line; std::getline(lines, line);) {
        if (const auto eq = line.find('='); eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    const std::string schema = "create schema app; create table app.t (id int primary key, note text);";
    const auto own_psql = [&](const std::string& database, const std::string& sql) {
        const auto r = run_program({vars["PGSCRATCH_BIN"] + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h",
                                    vars["PGSCRATCH_SOCKET_DIR"], "-p", vars["PGSCRATCH_PORT"], "-U", "postgres", "-d",
                                    database, "-c", sql});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    };
    own_psql("postgres", "create database lost");
    own_psql("lost", schema);

    // The repository: the same table, and a view written by hand, which only
    // a scratch build can compare.
    ScratchDatabase source("lostsrc");
    source.run(schema);
    const fs::path tree = dir.path() / "schema";
    export_repository(source.name(), tree);
    dir.write("schema/app/views/notes.sql", "CREATE VIEW app.notes AS SELECT note FROM app.t WHERE id > 0;\n");
    const fs::path exporter =
        dir.write("stand-in/quarl", fmt::format(fmt::runtime(kCrashingExporter), fmt::arg("script", script),
                                                fmt::arg("env", env_file.string()),
                                                fmt::arg("quarl", (bin_dir() / "quarl").string())));
    fs::permissions(exporter, fs::perms::owner_all);

    const auto r = run_program({kelm_binary().string(), "apply", tree.string(), "-h", vars["PGSCRATCH_SOCKET_DIR"],
                                "-p", vars["PGSCRATCH_PORT"], "-U", "postgres", "-d", "lost"},
                               {{"PATH", (dir.path() / "stand-in").string() + ":" + bin_dir().string() + ":" +
                                             std::getenv("PATH")}},
                               {"PGPASSWORD", "PGHOST", "PGPORT", "PGUSER", "PGDATABASE"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.err.find("error: lost the database server while building the repository in a scratch database: "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("comparing by text only"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Applying"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kelm
