// Real applications' schemas, as their Debian packages ship them
// (scripts/install-deps fetches them). Icinga 2's IDO schema round-trips in
// the exporter's form: loaded, exported as a repository, applied to an empty
// database, and the two databases dump the same. And each application's
// script split by hand into one file per object, in upstream's own spelling
// (tests/support/split_schema.py), converges in one apply and matches a
// database loaded from the script itself.

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

fs::path ido_schema() { return test_data_dir() / "icinga2-ido-pgsql/pgsql.sql"; }

TEST(RealSchema, IcingaIdoRoundTripsThroughExportAndApply) {
    const fs::path schema = ido_schema();
    ASSERT_TRUE(fs::exists(schema)) << schema << " is missing: run scripts/install-deps";
    ScratchDatabase source("ido_src");
    ScratchDatabase built("ido_dst");
    load_sql_file(source.name(), schema);
    ASSERT_GT(std::stoi(source.run("select count(*) from pg_tables where schemaname = 'public'")), 50);

    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    export_repository(source.name(), tree);
    auto applied = run_kelm("apply", tree, built.name());
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    EXPECT_NE(applied.out.find("Applied and verified."), std::string::npos) << applied.out;

    auto verify = run_kelm("verify", tree, built.name());
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
    EXPECT_EQ(verify.out, "No differences: the database matches the repository.\n");
    EXPECT_EQ(run_kelm("plan", tree, built.name()).out, "Nothing to plan: the database matches the repository.\n");
    // The catalog, not only kelm's view of it: the bookkeeping schema aside,
    // the built database dumps exactly as the source.
    EXPECT_EQ(schema_dump(built.name(), {"-N", "kelm"}), schema_dump(source.name()));
}

struct Application {
    const char* name;
    const char* script;  // below the test data directory
};

void PrintTo(const Application& a, std::ostream* os) { *os << a.name; }

class HandSplitApplication : public ::testing::TestWithParam<Application> {};

const char* const kClean = "No differences: the database matches the repository.\n";

TEST_P(HandSplitApplication, ConvergesInOneApplyAndMatchesTheUpstreamScript) {
    const fs::path script = test_data_dir() / GetParam().script;
    ASSERT_TRUE(fs::exists(script)) << script << " is missing: run scripts/install-deps";
    TempDir dir;
    auto split = run_program({"python3", (source_dir() / "tests/support/split_schema.py").string(), script.string(),
                              dir.path().string()});
    ASSERT_EQ(split.exit_code, 0) << split.err;
    const fs::path tree = dir.path() / "schema";
    // Extensions are the database administrator's, as kelm leaves them.
    const fs::path preflight = dir.path() / "config/preflight.sql";

    ScratchDatabase built("app_dst");
    if (fs::exists(preflight)) load_sql_file(built.name(), preflight);
    auto applied = run_kelm("apply", tree, built.name());
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    EXPECT_NE(applied.out.find("Applied and verified."), std::string::npos) << applied.out;
    EXPECT_EQ(applied.err, "");
    auto verify = run_kelm("verify", tree, built.name());
    EXPECT_EQ(verify.out, kClean) << verify.err;
    auto again = run_kelm("apply", tree, built.name());
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_TRUE(again.out.starts_with("Verified (already converged).")) << again.out << again.err;

    ScratchDatabase upstream("app_src");
    load_sql_file(upstream.name(), script);
    auto matches = run_kelm("verify", tree, upstream.name());
    EXPECT_EQ(matches.exit_code, 0) << matches.out << matches.err;
    EXPECT_EQ(matches.out, kClean);
}

INSTANTIATE_TEST_SUITE_P(Applications, HandSplitApplication,
                         ::testing::Values(Application{"pdns", "pdns-backend-pgsql/schema.pgsql.sql"},
                                           Application{"roundcube", "roundcube-core/pgsql.sql"},
                                           Application{"icinga_ido", "icinga2-ido-pgsql/pgsql.sql"},
                                           Application{"icingadb", "icingadb/schema.sql"},
                                           Application{"zabbix", "zabbix-server-pgsql/schema.sql"}),
                         [](const ::testing::TestParamInfo<Application>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelm
