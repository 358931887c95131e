// `kelm version` end to end: the binary against the scratch cluster.

#include <gtest/gtest.h>

#include "deploy/bookkeeping.hpp"
#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;

// The whole output when no verified deployment exists, whether the bookkeeping schema is absent or
// its rows are unverified.
const char* const kNoRecord = "No recorded version: the database has not been applied by kelm.\n";

// Nothing from the environment may steer the connection or the session.
const std::vector<std::string> kUnset{"PGPASSWORD", "PGHOST",  "PGPORT",       "PGUSER",
                                      "PGDATABASE", "PGTZ",    "PGDATESTYLE",  "PGOPTIONS",
                                      "PGSSLMODE",  "PGSERVICE"};

// Runs the version verb as the superuser over the socket with every variable in kUnset removed.
// Timestamp formatting therefore comes from the database's own settings.
ProgramResult kelm_version(const std::string& database) {
    const auto& pg = scratch_pg();
    return run_program({kelm_binary().string(), "version", "-h", pg.socket_dir(), "-p", pg.port(), "-U",
                        pg.superuser(), "-d", database},
                       {}, kUnset);
}

TEST(VersionVerb, NeverAppliedDatabasesHaveNoRecord) {
    ScratchDatabase db("version_none");
    auto bare = kelm_version(db.name());
    EXPECT_EQ(bare.exit_code, 0) << bare.err;
    EXPECT_EQ(bare.out, kNoRecord);
    EXPECT_EQ(bare.err, "");

    // The schema exists and an apply began, but none was verified.
    db.run(bookkeeping_ddl());
    // A deployment row without a verification row still yields no record: only verified
    // deployments are reported.
    db.run("insert into kelm.deployments (fingerprint, tool_version) values ('aaaaaaaaaaaaaaaa', '0.13.0');");
    auto unverified = kelm_version(db.name());
    EXPECT_EQ(unverified.exit_code, 0) << unverified.err;
    EXPECT_EQ(unverified.out, kNoRecord);
}

TEST(VersionVerb, ReportsTheLastVerifiedDeployment) {
    ScratchDatabase db("version");
    db.run(bookkeeping_ddl());
    // The database-level timezone and datestyle fix how deployed_at is printed, since the PGTZ and
    // PGDATESTYLE variables are unset.
    db.run("alter database \"" + db.name() + "\" set timezone = 'UTC';"
           "alter database \"" + db.name() + "\" set datestyle = 'ISO, MDY';");
    // The verification and commit rows refer to deployment ids 1 and 2, which assumes the ids
    // follow insertion order.
    db.run("insert into kelm.deployments (fingerprint, tool_version, deployed_at) values "
           "  ('1111111111111111', '0.13.0', '2024-05-01 12:34:56+00'),"
           "  ('2222222222222222', '0.13.0', '2024-05-02 08:00:00+00');"
           "insert into kelm.deployment_verifications (deployment_id) values (1);"
           "insert into kelm.deployment_commits (deployment_id, commit_sha) values "
           "  (1, '0123456789abcdef0123456789abcdef01234567');");
    auto r = kelm_version(db.name());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The labels are padded so the values line up.
    EXPECT_EQ(r.out,
              "fingerprint: 1111111111111111\n"
              "commit:      0123456789abcdef0123456789abcdef01234567\n"
              "deployed at: 2024-05-01 12:34:56+00\n");

    // The newer deployment, verified from a dirty tree, takes over.
    db.run("insert into kelm.deployment_verifications (deployment_id) values (2);");
    // With no commit row for deployment 2, the commit line falls back to the dirty-tree text.
    r = kelm_version(db.name());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "fingerprint: 2222222222222222\n"
              "commit:      (none — applied from a dirty tree)\n"
              "deployed at: 2024-05-02 08:00:00+00\n");
}

TEST(VersionVerb, FailuresAreErrorsNotMissingRecords) {
    ScratchDatabase db("version_fail");
    db.run(bookkeeping_ddl());
    const auto& pg = scratch_pg();
    // A role without access to the bookkeeping schema.
    auto denied = run_program({kelm_binary().string(), "version", "-h", pg.host(), "-p", pg.port(), "-U",
                               pg.get("SCRAM_USER"), "-d", db.name()},
                              {{"PGPASSWORD", pg.get("SCRAM_PASSWORD")}}, {"PGHOST", "PGPORT", "PGUSER", "PGDATABASE"});
    // A permission error is reported on standard error with exit status 1, not as the no-record
    // message.
    EXPECT_EQ(denied.exit_code, 1) << denied.out;
    EXPECT_EQ(denied.out, "");
    EXPECT_NE(denied.err.find("error: permission denied for schema kelm"), std::string::npos) << denied.err;

    auto missing = kelm_version(db.name() + "_missing");
    EXPECT_EQ(missing.exit_code, 1) << missing.out;
    EXPECT_EQ(missing.out, "");
    // rfind with position 0 tests that standard error begins with "error: ".
    EXPECT_EQ(missing.err.rfind("error: ", 0), 0u) << missing.err;
    EXPECT_NE(missing.err.find("does not exist"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace kelm
