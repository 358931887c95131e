// The example repository is exactly what the exporter writes for the database
// that examples/shop/build.sql builds: kelm finds the two the same.

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;

TEST(ExampleRepository, VerifiesCleanAgainstItsBuildScript) {
    ScratchDatabase db("shop");
    const auto& pg = scratch_pg();
    auto load = run_program({pg.get("BIN") + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d",
                             pg.socket_conninfo(db.name()), "-f",
                             (source_dir() / "examples/shop/build.sql").string()});
    ASSERT_EQ(load.exit_code, 0) << load.err;
    auto verify = run_program({kelm_binary().string(), "verify", (source_dir() / "examples/shop/schema").string(),
                               "-h", pg.socket_dir(), "-p", pg.port(), "-U", pg.superuser(), "-d", db.name()},
                              {}, {"PGPASSWORD", "PGHOST", "PGPORT", "PGUSER", "PGDATABASE"});
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
    EXPECT_EQ(verify.out, "No differences: the database matches the repository.\n");
}

}  // namespace
}  // namespace kelm
