// `version` connects itself, `diff` through the exporter: both must follow
// one set of connection rules, so the same settings give the same outcome.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

// The three results a case can have; each value is a separate test instance, and an instance runs
// only the table rows with its own outcome.
enum class Outcome { Connects, Refused, Usage };

// One row of the table: `flags` go after the -U, -W and -d arguments, and every variable named in
// `env` is both set for the child and kept off the list of cleared variables.
struct RuleCase {
    std::string label;
    std::vector<std::string> flags;  // after the user, password and database
    std::map<std::string, std::string> env;
    Outcome outcome;
};

// One CTest entry per outcome, so that the runs (each connection pays for a
// SCRAM exchange, twice per case) spread over the machine's cores.
class SslmodeRules : public ::testing::TestWithParam<Outcome> {};

// Runs `version` and `diff` with the same arguments and environment for each matching row and
// holds both to the one expected outcome, so a rule enforced by only one of the two connection
// paths fails here.
TEST_P(SslmodeRules, VersionAndDiffAgree) {
    const auto& pg = scratch_pg();
    // The rows assume the server offers TLS; without it the verify modes could not connect and the
    // expected outcomes would not hold.
    ASSERT_TRUE(pg.tls());
    ScratchDatabase db{"rules"};
    db.run("create schema app; create table app.t (id int);");
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    // Exporting the same database gives diff a repository it matches, so a diff that connects
    // exits 0.
    export_repository(db.name(), tree);

    const std::string ca = pg.ca_file();
    const std::string other = pg.get("OTHER_CA");
    // Builds TCP flags with an explicit mode and root certificate, e.g. tcp("localhost",
    // "verify-full", ca) gives -h localhost -p <port> --sslmode verify-full --sslrootcert <ca>.
    auto tcp = [&](const std::string& host, const std::string& mode, const std::string& root) {
        std::vector<std::string> f{"-h", host, "-p", pg.port()};
        f.insert(f.end(), {"--sslmode", mode, "--sslrootcert", root});
        return f;
    };
    // Modes that do not check the certificate connect even with the other CA as root, while the
    // verify modes refuse it; any spelling but the exact lowercase names is a usage error, from
    // --sslmode or from PGSSLMODE alike.
    std::vector<RuleCase> cases = {
        {"disable", tcp("127.0.0.1", "disable", other), {}, Outcome::Connects},
        {"allow", tcp("127.0.0.1", "allow", other), {}, Outcome::Connects},
        {"prefer", tcp("127.0.0.1", "prefer", other), {}, Outcome::Connects},
        {"require", tcp("127.0.0.1", "require", other), {}, Outcome::Connects},
        {"verify-ca", tcp("127.0.0.1", "verify-ca", ca), {}, Outcome::Connects},
        {"verify-ca, other CA", tcp("127.0.0.1", "verify-ca", other), {}, Outcome::Refused},
        // No --sslrootcert: the system's anchors, not a file in the home directory.
        {"verify-ca, system anchors", {"-h", "127.0.0.1", "-p", pg.port(), "--sslmode", "verify-ca"}, {},
         Outcome::Refused},
        {"verify-full", tcp("localhost", "verify-full", ca), {}, Outcome::Connects},
        {"verify-full, name not in the certificate", tcp("127.1", "verify-full", ca), {}, Outcome::Refused},
        {"verify-full, other CA", tcp("localhost", "verify-full", other), {}, Outcome::Refused},
        {"require over a socket", {"-h", pg.socket_dir(), "-p", pg.port(), "--sslmode", "require"}, {},
         Outcome::Refused},
        {"REQUIRE", tcp("127.0.0.1", "REQUIRE", ca), {}, Outcome::Usage},
        {"Verify-Full", tcp("localhost", "Verify-Full", ca), {}, Outcome::Usage},
        {"VERIFY-FULL", tcp("localhost", "VERIFY-FULL", ca), {}, Outcome::Usage},
        {"verify_full", tcp("localhost", "verify_full", ca), {}, Outcome::Usage},
        {"bogus", tcp("127.0.0.1", "bogus", other), {}, Outcome::Usage},
        {"empty", tcp("127.0.0.1", "", other), {}, Outcome::Usage},
        {"PGSSLMODE verify-full", {"-h", "localhost", "-p", pg.port(), "--sslrootcert", ca},
         {{"PGSSLMODE", "verify-full"}}, Outcome::Connects},
        {"PGSSLMODE verify-full, other CA", {"-h", "localhost", "-p", pg.port(), "--sslrootcert", other},
         {{"PGSSLMODE", "verify-full"}}, Outcome::Refused},
        {"PGSSLMODE verify_full", {"-h", "localhost", "-p", pg.port(), "--sslrootcert", other},
         {{"PGSSLMODE", "verify_full"}}, Outcome::Usage},
        {"PGSSLMODE Require", {"-h", "127.0.0.1", "-p", pg.port()}, {{"PGSSLMODE", "Require"}}, Outcome::Usage},
        // The command line wins over a bad variable.
        {"--sslmode over a bad PGSSLMODE", tcp("127.0.0.1", "require", other), {{"PGSSLMODE", "bogus"}},
         Outcome::Connects},
    };
    const std::string user = pg.get("SCRAM_USER");
    const std::string password = pg.get("SCRAM_PASSWORD");
    // Cleared from the child's environment so that settings on the machine running the tests
    // cannot change an outcome; a row's own `env` entries are exempt.
    const std::vector<std::string> unset = {"PGPASSWORD", "PGHOST",     "PGPORT",    "PGUSER",       "PGDATABASE",
                                            "PGSSLMODE",  "PGSSLCERT",  "PGSSLKEY",  "PGSSLROOTCERT", "PGPASSFILE"};
    for (const auto& c : cases) {
        // Rows for other outcomes belong to the other instances; skipping them here is what
        // spreads the runs over the three CTest entries.
        if (c.outcome != GetParam()) continue;
        SCOPED_TRACE(c.label);
        std::vector<std::string> connection{"-U", user, "-W", password, "-d", db.name()};
        connection.insert(connection.end(), c.flags.begin(), c.flags.end());
        std::vector<std::string> version{kelm_binary().string(), "version"};
        version.insert(version.end(), connection.begin(), connection.end());
        std::vector<std::string> diff{kelm_binary().string(), "diff", tree.string()};
        diff.insert(diff.end(), connection.begin(), connection.end());
        std::vector<std::string> remove;
        for (const auto& name : unset) {
            if (!c.env.count(name)) remove.push_back(name);
        }
        // version runs first, then diff, each with an identical argument tail and environment.
        const ProgramResult results[] = {run_program(version, c.env, remove), run_program(diff, c.env, remove)};
        for (const auto& r : results) {
            // The password was passed with -W, so no outcome, refusal included, may echo it on
            // stderr.
            EXPECT_EQ(r.err.find(password), std::string::npos) << r.err;
            switch (c.outcome) {
                case Outcome::Connects:
                    EXPECT_EQ(r.exit_code, 0) << r.err;
                    break;
                case Outcome::Refused:
                    EXPECT_EQ(r.exit_code, 1) << r.err;
                    EXPECT_NE(r.err.find("connecting to PostgreSQL"), std::string::npos) << r.err;
                    break;
                // A bad mode exits with 2, apart from the 1 of a failed connection, lists the
                // accepted modes, and writes nothing to stdout.
                case Outcome::Usage:
                    EXPECT_EQ(r.exit_code, 2) << r.err;
                    EXPECT_NE(r.err.find("invalid sslmode"), std::string::npos) << r.err;
                    EXPECT_NE(r.err.find("disable, allow, prefer, require, verify-ca, verify-full"), std::string::npos)
                        << r.err;
                    EXPECT_EQ(r.out, "");
                    break;
            }
        }
        // Only `version` reports a recorded version, and the scratch database has none recorded.
        if (c.outcome == Outcome::Connects) {
            EXPECT_NE(results[0].out.find("No recorded version"), std::string::npos) << results[0].out;
        }
    }
}

// Gives both the printed parameter and the instance name; the last return covers a value outside
// the enumerators, which a switch over an enum class does not exclude.
const char* outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::Connects: return "connects";
        case Outcome::Refused: return "refused";
        case Outcome::Usage: return "usage";
    }
    return "unknown";
}

// gtest finds PrintTo by argument-dependent lookup in Outcome's namespace, so failure messages
// show the name rather than the underlying integer.
void PrintTo(Outcome outcome, std::ostream* os) { *os << outcome_name(outcome); }

// Instance names come from outcome_name, e.g.
// ConnectionRules/SslmodeRules.VersionAndDiffAgree/refused.
INSTANTIATE_TEST_SUITE_P(ConnectionRules, SslmodeRules,
                         ::testing::Values(Outcome::Connects, Outcome::Refused, Outcome::Usage),
                         [](const ::testing::TestParamInfo<Outcome>& info) { return outcome_name(info.param); });

}  // namespace
}  // namespace kelm
