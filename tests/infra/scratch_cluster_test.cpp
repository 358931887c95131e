// The scratch cluster every database test relies on: reachable over TLS with
// a certificate chain made for this run, with each of its login methods.

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kelm::testing {
namespace {

ProgramResult psql_tcp(const std::string& conninfo, const std::map<std::string, std::string>& env = {}) {
    const auto& pg = scratch_pg();
    return run_program({pg.get("BIN") + "/psql", "-X", "-A", "-t", "-d", conninfo, "-c",
                        "select ssl from pg_stat_ssl where pid = pg_backend_pid()"},
                       env, {"PGPASSWORD", "PGSSLMODE", "PGSSLROOTCERT", "PGSSLCERT", "PGSSLKEY"});
}

TEST(ScratchCluster, VerifyFullTlsWithEachLoginMethod) {
    const auto& pg = scratch_pg();
    ASSERT_TRUE(pg.tls());
    const std::string base = "host=localhost port=" + pg.port() + " dbname=postgres sslmode=verify-full sslrootcert=" +
                             pg.ca_file();
    auto scram = psql_tcp(base + " user=" + pg.get("SCRAM_USER"), {{"PGPASSWORD", pg.get("SCRAM_PASSWORD")}});
    EXPECT_EQ(scram.exit_code, 0) << scram.err;
    EXPECT_EQ(scram.out, "t\n");

    auto md5 = psql_tcp(base + " user=" + pg.get("MD5_USER"), {{"PGPASSWORD", pg.get("MD5_PASSWORD")}});
    EXPECT_EQ(md5.exit_code, 0) << md5.err;

    auto cert = psql_tcp(base + " user=" + pg.get("CERT_USER") + " sslcert=" + pg.get("CLIENT_CERT") +
                         " sslkey=" + pg.get("CLIENT_KEY"));
    EXPECT_EQ(cert.exit_code, 0) << cert.err;
    EXPECT_EQ(cert.out, "t\n");

    // The unrelated CA must not vouch for the server.
    auto wrong_ca = psql_tcp("host=localhost port=" + pg.port() +
                                 " dbname=postgres sslmode=verify-full sslrootcert=" + pg.get("OTHER_CA") +
                                 " user=" + pg.get("SCRAM_USER"),
                             {{"PGPASSWORD", pg.get("SCRAM_PASSWORD")}});
    EXPECT_NE(wrong_ca.exit_code, 0);
}

}  // namespace
}  // namespace kelm::testing
