// A real application's schema round trip: Icinga 2's IDO database schema, as
// its Debian package ships it (scripts/install-deps fetches it), is loaded,
// exported as a repository, applied to an empty database, and the two
// databases dump the same.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

fs::path ido_schema() {
    fs::path dir;
    if (const char* d = std::getenv("KELM_TEST_DATA_DIR"); d && *d) {
        dir = d;
    } else if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) {
        dir = fs::path(x) / "kelm/test-data";
    } else {
        dir = fs::path(std::getenv("HOME") ? std::getenv("HOME") : "") / ".cache/kelm/test-data";
    }
    return dir / "icinga2-ido-pgsql/pgsql.sql";
}

// pg_dump -s without the per-run random key of its \restrict lines.
std::string schema_dump(const std::string& db, const std::vector<std::string>& extra = {}) {
    const auto& pg = scratch_pg();
    std::vector<std::string> argv{pg.get("BIN") + "/pg_dump", "-s", "-d", pg.socket_conninfo(db)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = run_program(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::istringstream in(r.out);
    std::string out, line;
    while (std::getline(in, line)) {
        if (!line.starts_with("\\restrict ") && !line.starts_with("\\unrestrict ")) out += line + "\n";
    }
    return out;
}

TEST(RealSchema, IcingaIdoRoundTripsThroughExportAndApply) {
    const fs::path schema = ido_schema();
    ASSERT_TRUE(fs::exists(schema)) << schema << " is missing: run scripts/install-deps";
    ScratchDatabase source("ido_src");
    ScratchDatabase built("ido_dst");
    const auto& pg = scratch_pg();
    auto load = run_program({pg.get("BIN") + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d",
                             pg.socket_conninfo(source.name()), "-f", schema.string()});
    ASSERT_EQ(load.exit_code, 0) << load.err;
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

}  // namespace
}  // namespace kelm
