#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <atomic>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/query.hpp"
#include "db_test_util.hpp"

namespace kelm {
namespace {

using dbtest::CleanEnvironment;
using dbtest::query_one;
using dbtest::scram_args;
using kelm::testing::EnvVar;
using kelm::testing::error_of;
using kelm::testing::scratch_pg;
using kelm::testing::TempDir;
namespace fs = std::filesystem;

TEST(DbTransportPlan, ModesBecomeOrderedAttempts) {
    using A = std::vector<TransportAttempt>;
    const TransportAttempt plain{false, SslNegotiation::Disable};
    const TransportAttempt tls_required{true, SslNegotiation::Require};
    const TransportAttempt tls_preferred{true, SslNegotiation::Prefer};
    EXPECT_EQ(transport_plan("disable"), (A{plain}));
    EXPECT_EQ(transport_plan("allow"), (A{plain, tls_required}));
    EXPECT_EQ(transport_plan("require"), (A{tls_required}));
    EXPECT_EQ(transport_plan("verify-ca"), (A{tls_required}));
    EXPECT_EQ(transport_plan("verify-full"), (A{tls_required}));
    for (const char* other : {"prefer", "", "REQUIRE", "VERIFY-FULL", "verify_full", "bogus"}) {
        EXPECT_EQ(transport_plan(other), (A{tls_preferred})) << other;
    }
}

TEST(DbResolveSettings, DefaultsAndUserFallback) {
    CleanEnvironment clean;
    ConnectionSettings s = resolve_connection_settings({});
    EXPECT_EQ(s.host, "localhost");
    EXPECT_EQ(s.port, 5432);
    EXPECT_FALSE(s.user);
    EXPECT_FALSE(s.password);
    EXPECT_FALSE(s.database);
    EXPECT_EQ(s.sslmode, "prefer");
    EXPECT_FALSE(s.sslrootcert);

    EnvVar user("USER", "alice");
    EXPECT_EQ(resolve_connection_settings({}).user, "alice");
    {
        EnvVar empty_pguser("PGUSER", "");  // empty counts as unset
        EXPECT_EQ(resolve_connection_settings({}).user, "alice");
    }
    EnvVar pguser("PGUSER", "bob");
    EXPECT_EQ(resolve_connection_settings({}).user, "bob");
    DatabaseArguments given;
    given.user = "carol";
    EXPECT_EQ(resolve_connection_settings(given).user, "carol");
}

TEST(DbResolveSettings, EnvironmentValuesAndCommandLinePrecedence) {
    CleanEnvironment clean;
    struct PortCase {
        std::optional<std::string> env;
        std::uint16_t expected;
    };
    const PortCase ports[] = {{"+6543", 6543}, {"6543", 6543}, {"0065", 65},    {"65535", 65535}, {"65536", 5432},
                              {"-1", 5432},    {"abc", 5432},  {"", 5432},      {"+", 5432},      {" 6543", 5432},
                              {"6543x", 5432}, {std::nullopt, 5432}};
    for (const auto& c : ports) {
        EnvVar pgport("PGPORT", c.env);
        EXPECT_EQ(resolve_connection_settings({}).port, c.expected) << c.env.value_or("(unset)");
    }
    {
        EnvVar pgport("PGPORT", "6543");
        DatabaseArguments given;
        given.port = 7000;
        EXPECT_EQ(resolve_connection_settings(given).port, 7000);
    }

    EnvVar sslmode("PGSSLMODE", "");
    EXPECT_EQ(resolve_connection_settings({}).sslmode, "prefer");
    DatabaseArguments empty_mode;
    empty_mode.sslmode = "";  // a given empty value is used
    EXPECT_EQ(resolve_connection_settings(empty_mode).sslmode, "");

    EnvVar host("PGHOST", "\xff\xfe");  // not UTF-8: counts as unset
    EXPECT_EQ(resolve_connection_settings({}).host, "localhost");

    EnvVar db("PGDATABASE", "envdb");
    EnvVar root("PGSSLROOTCERT", "/env/root.crt");
    DatabaseArguments given;
    given.database = "";
    ConnectionSettings s = resolve_connection_settings(given);
    EXPECT_EQ(s.database, "");
    EXPECT_EQ(s.sslrootcert, "/env/root.crt");
}

// libpq reads ~/.pgpass, ~/.postgresql/root.crt, root.crl and postgresql.crt
// for every file setting it is not given; each must be pinned to a path that
// cannot exist, and the user's own CA file must never reach libpq (it would
// make libpq check certificates in "require" mode).
TEST(DbLibpqParameters, HomeDirectoryFilesCannotApply) {
    ConnectionSettings s;
    s.host = "db.example";
    s.user = "u";
    s.sslmode = "require";
    s.sslrootcert = "/my/ca.crt";
    TlsConfiguration tls;
    auto params = libpq_parameters(s, {true, SslNegotiation::Require}, &tls);
    std::map<std::string, std::string> p(params.begin(), params.end());
    for (const char* key : {"passfile", "sslrootcert", "sslcrl", "sslcert", "sslkey"}) {
        ASSERT_TRUE(p.count(key)) << key;
        std::error_code ec;
        EXPECT_FALSE(fs::exists(p[key], ec)) << key << " = " << p[key];
        EXPECT_FALSE(p[key].empty()) << key;  // libpq treats empty as unset
    }
    EXPECT_EQ(p["sslmode"], "require");
    EXPECT_EQ(p["gssencmode"], "disable");
    EXPECT_EQ(p["application_name"], "kelm");
    EXPECT_EQ(p["options"], "-c jit=off -c default_transaction_read_only=off -c statement_timeout=0");
    EXPECT_FALSE(p.count("password"));
    EXPECT_FALSE(p.count("dbname"));

    tls.client_certificate = ClientCertificate{"/c.crt", "/c.key"};
    p.clear();
    for (const auto& kv : libpq_parameters(s, {true, SslNegotiation::Require}, &tls)) p.insert(kv);
    EXPECT_EQ(p["sslcert"], "/c.crt");
    EXPECT_EQ(p["sslkey"], "/c.key");
}

// A catalog query compiled by the server's JIT takes seconds where it runs
// in milliseconds: every session of kelm's has it off, whatever the server's
// setting.
TEST(DbSession, HasJitOff) {
    DatabaseClient client = connect_database(testing::superuser_socket_args());
    EXPECT_EQ(query_strings(client, "select current_setting('jit')"), std::vector<std::string>{"off"});
}

struct ModeCase {
    std::string sslmode;
    std::string rootcert;  // "ca", "other", "empty", "" (none)
    std::string host;
    bool connects;
    bool tls;
};

std::string rootcert_path(const std::string& which, const TempDir& dir) {
    const auto& pg = scratch_pg();
    if (which == "ca") return pg.ca_file();
    if (which == "other") return pg.get("OTHER_CA");
    if (which == "empty") return dir.write("empty.crt", "").string();
    return "";
}

TEST(DbSslModes, AgainstServerWithTls) {
    ASSERT_TRUE(scratch_pg().tls());
    TempDir dir;
    const ModeCase cases[] = {
        {"disable", "other", "127.0.0.1", true, false},
        {"allow", "other", "127.0.0.1", true, false},
        {"prefer", "other", "127.0.0.1", true, true},
        {"require", "other", "127.0.0.1", true, true},
        {"require", "", "127.1", true, true},
        {"verify-ca", "ca", "127.0.0.1", true, true},
        {"verify-ca", "ca", "127.1", true, true},  // no host-name check
        {"verify-ca", "other", "127.0.0.1", false, false},
        {"verify-ca", "empty", "127.0.0.1", false, false},
        {"verify-ca", "", "127.0.0.1", false, false},  // public anchors only
        {"verify-full", "ca", "127.0.0.1", true, true},
        {"verify-full", "ca", "localhost", true, true},
        {"verify-full", "ca", "127.1", false, false},  // resolves to 127.0.0.1, not a name the certificate carries
        {"verify-full", "other", "localhost", false, false},
    };
    const std::string password = scratch_pg().get("SCRAM_PASSWORD");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sslmode + " / " + c.rootcert + " / " + c.host);
        DatabaseArguments a = scram_args();
        a.sslmode = c.sslmode;
        a.host = c.host;
        if (!c.rootcert.empty()) a.sslrootcert = rootcert_path(c.rootcert, dir);
        if (c.connects) {
            DatabaseClient client = connect_database(a);
            EXPECT_EQ(client.uses_tls(), c.tls);
            EXPECT_EQ(query_one(client, "select current_user"), a.user);
        } else {
            // The certificate is judged before any password is sent: with a
            // wrong one, the error is still about the certificate.
            a.password = "not-" + password;
            Error e = error_of([&] { connect_database(a); });
            ASSERT_EQ(e.chain().size(), 2u) << e.message();
            EXPECT_EQ(e.chain()[0], "connecting to PostgreSQL");
            EXPECT_NE(e.cause().find("certificate"), std::string::npos) << e.message();
            EXPECT_EQ(e.message().find(password), std::string::npos);
        }
    }
}

// Only the six words, exactly as written, are modes; anything else would once
// have meant "prefer" with no certificate check. Refused before any file is
// read or any connection is tried, whether given or from PGSSLMODE.
TEST(DbSslModes, UnknownWordsAreRefusedBeforeConnecting) {
    CleanEnvironment clean;
    const std::string missing = "/nonexistent/ca.crt";
    for (const char* word : {"", "VERIFY-FULL", "Verify-Full", "verify_full", "REQUIRE", "bogus", " prefer",
                             "prefer ", "verify-full\n"}) {
        for (bool from_env : {false, true}) {
            SCOPED_TRACE(std::string(word) + (from_env ? " (PGSSLMODE)" : " (--sslmode)"));
            DatabaseArguments a = scram_args();
            a.sslrootcert = missing;
            std::optional<EnvVar> env;
            if (from_env) {
                if (*word == '\0') continue;  // an empty variable counts as unset
                env.emplace("PGSSLMODE", word);
            } else {
                a.sslmode = word;
            }
            EXPECT_FALSE(is_known_sslmode(word));
            Error e = error_of([&] { connect_database(a); });
            ASSERT_EQ(e.chain().size(), 2u) << e.message();
            EXPECT_EQ(e.chain()[0], "connecting to PostgreSQL");
            EXPECT_EQ(e.cause(), fmt::format("invalid sslmode '{}' ({}): expected one of disable, allow, prefer, "
                                             "require, verify-ca, verify-full",
                                             word, from_env ? "PGSSLMODE" : "--sslmode"));
        }
    }
    for (const char* word : {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}) {
        EXPECT_TRUE(is_known_sslmode(word)) << word;
        EnvVar env("PGSSLMODE", word);
        EXPECT_NO_THROW(check_sslmode({})) << word;
    }
    // A good value on the command line wins over a bad variable.
    EnvVar env("PGSSLMODE", "bogus");
    DatabaseArguments a = scram_args();
    a.sslmode = "require";
    EXPECT_TRUE(connect_database(a).uses_tls());
}

TEST(DbSslModes, AgainstServerWithoutTls) {
    // A second cluster with TLS off, for this test only.
    TempDir dir;
    auto env = dir.path() / "no-tls.env";
    auto script = (kelm::testing::source_dir() / "scripts" / "pg-scratch").string();
    auto started = kelm::testing::run_program({script, "start", env.string(), "--no-tls"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    struct Stop {
        std::string script, env;
        ~Stop() { kelm::testing::run_program({script, "stop", env}); }
    } stop{script, env.string()};
    std::map<std::string, std::string> vars;
    {
        std::istringstream in(kelm::testing::read_file(env));
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    const struct {
        std::string sslmode;
        bool connects;
    } cases[] = {{"disable", true}, {"allow", true},       {"prefer", true},
                 {"require", false}, {"verify-ca", false}, {"verify-full", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sslmode);
        DatabaseArguments a;
        a.host = vars["PGSCRATCH_HOST"];
        a.port = static_cast<std::uint16_t>(std::stoi(vars["PGSCRATCH_PORT"]));
        a.user = vars["PGSCRATCH_SCRAM_USER"];
        a.password = vars["PGSCRATCH_SCRAM_PASSWORD"];
        a.database = "postgres";
        a.sslmode = c.sslmode;
        a.sslrootcert = scratch_pg().ca_file();
        if (c.connects) {
            DatabaseClient client = connect_database(a);
            EXPECT_FALSE(client.uses_tls());
        } else {
            Error e = error_of([&] { connect_database(a); });
            EXPECT_EQ(e.chain().front(), "connecting to PostgreSQL") << e.message();
        }
    }
}

TEST(DbAuthentication, ScramMd5AndWrongPassword) {
    const auto& pg = scratch_pg();
    for (const char* kind : {"SCRAM", "MD5"}) {
        SCOPED_TRACE(kind);
        DatabaseArguments a = scram_args();
        a.user = pg.get(std::string(kind) + "_USER");
        a.password = pg.get(std::string(kind) + "_PASSWORD");
        for (const char* mode : {"disable", "require"}) {
            a.sslmode = mode;
            DatabaseClient client = connect_database(a);
            EXPECT_EQ(query_one(client, "select current_user"), a.user);
            EXPECT_EQ(query_one(client, "select current_setting('application_name')"), "kelm");
        }
        const std::string right = *a.password;
        a.password = "wrong-" + right.substr(0, 8) + "-secret";
        for (const char* mode : {"allow", "prefer", "disable"}) {
            a.sslmode = mode;
            Error e = error_of([&] { connect_database(a); });
            EXPECT_EQ(e.chain().front(), "connecting to PostgreSQL");
            // Once: after a failed TLS session "prefer" does not try again in
            // plain text (the server did not decline TLS).
            auto first = e.message().find("password authentication failed");
            EXPECT_NE(first, std::string::npos) << e.message();
            EXPECT_EQ(e.message().find("password authentication failed", first + 1), std::string::npos)
                << e.message();
            EXPECT_EQ(e.message().find(*a.password), std::string::npos) << e.message();
            EXPECT_EQ(e.message().find(right), std::string::npos) << e.message();
        }
    }
}

TEST(DbAuthentication, ClientCertificateLogsInCertOnlyUser) {
    const auto& pg = scratch_pg();
    DatabaseArguments a;
    a.host = pg.host();
    a.port = dbtest::scratch_port();
    a.user = pg.get("CERT_USER");
    a.database = "postgres";
    a.sslrootcert = pg.ca_file();
    a.sslcert = pg.get("CLIENT_CERT");
    a.sslkey = pg.get("CLIENT_KEY");
    // "allow": the plain attempt is refused (no password), the TLS attempt's
    // outcome is what counts.
    for (const char* mode : {"verify-full", "require", "allow"}) {
        SCOPED_TRACE(mode);
        a.sslmode = mode;
        DatabaseClient client = connect_database(a);
        EXPECT_TRUE(client.uses_tls());
        EXPECT_EQ(query_one(client, "select current_user"), "cert_user");
    }
    // Certificate without key (and the reverse): no client certificate, no
    // message of our own; the server refuses.
    for (int drop = 0; drop < 2; ++drop) {
        DatabaseArguments b = a;
        b.sslmode = "verify-full";
        (drop == 0 ? b.sslkey : b.sslcert).reset();
        Error e = error_of([&] { connect_database(b); });
        ASSERT_EQ(e.chain().size(), 2u) << e.message();
        EXPECT_EQ(e.chain()[0], "connecting to PostgreSQL");
    }
}

TEST(DbTlsFiles, ReadBeforeTheFirstAttemptWithContexts) {
    const auto& pg = scratch_pg();
    TempDir dir;
    const std::string missing = (dir.path() / "missing.pem").string();
    const std::string unterminated =
        dir.write("unterminated.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n").string();
    const std::string not_der =
        dir.write("not-der.pem", "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n").string();
    const std::string cert_only = dir.write("cert-only.pem", kelm::testing::read_file(pg.ca_file())).string();
    const std::string bad_key =
        dir.write("bad-key.pem", "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n").string();
    const std::string dir_path = dir.path().string();

    struct Case {
        std::string sslmode;
        std::optional<std::string> rootcert, cert, key;
        std::vector<std::string> chain_head;  // the leading context phrases
    };
    const std::string client_cert = pg.get("CLIENT_CERT");
    const std::string client_key = pg.get("CLIENT_KEY");
    const Case cases[] = {
        // "allow" would connect in plain text; the CA file is read first.
        {"allow", missing, {}, {}, {"opening CA certificate " + missing, "No such file or directory (os error 2)"}},
        {"allow", dir_path, {}, {}, {"parsing CA certificate " + dir_path, "Is a directory (os error 21)"}},
        {"require", unterminated, {}, {}, {"parsing CA certificate " + unterminated}},
        {"require", not_der, {}, {}, {"adding CA certificate to the trust store"}},
        {"prefer", {}, missing, client_key, {"opening client certificate " + missing}},
        {"prefer", {}, unterminated, client_key, {"parsing client certificate " + unterminated}},
        {"prefer", {}, client_cert, missing, {"opening client key " + missing}},
        {"prefer", {}, client_cert, bad_key, {"parsing client key " + bad_key}},
        {"prefer", {}, client_cert, cert_only, {"no private key found in " + cert_only}},
        {"prefer", {}, cert_only, client_key, {"configuring client-certificate (mTLS) auth"}},  // key of another pair
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chain_head.front());
        DatabaseArguments a = scram_args();
        a.sslmode = c.sslmode;
        a.sslrootcert = c.rootcert;
        a.sslcert = c.cert;
        a.sslkey = c.key;
        Error e = error_of([&] { connect_database(a); });
        ASSERT_GE(e.chain().size(), c.chain_head.size()) << e.message();
        for (std::size_t i = 0; i < c.chain_head.size(); ++i) EXPECT_EQ(e.chain()[i], c.chain_head[i]) << e.message();
        if (c.chain_head.front().rfind("no private key", 0) == 0) {
            EXPECT_EQ(e.chain().size(), 1u);
        }
    }

    // "disable" reads none of the files; a CA file holding no certificate
    // gives an empty store, which only matters when chains are checked.
    DatabaseArguments a = scram_args();
    a.sslmode = "disable";
    a.sslrootcert = a.sslcert = a.sslkey = missing;
    EXPECT_NO_THROW(connect_database(a));
    a.sslmode = "require";
    a.sslcert = a.sslkey = std::nullopt;
    a.sslrootcert = dir.write("key-only.pem", kelm::testing::read_file(client_key)).string();
    EXPECT_TRUE(connect_database(a).uses_tls());
}

TEST(DbEnvironment, SettingsComeFromPgVariables) {
    const auto& pg = scratch_pg();
    kelm::testing::ScratchDatabase db("envdb");
    CleanEnvironment clean;
    EnvVar host("PGHOST", pg.host());
    EnvVar port("PGPORT", "+" + pg.port());
    EnvVar user("PGUSER", pg.get("SCRAM_USER"));
    EnvVar password("PGPASSWORD", pg.get("SCRAM_PASSWORD"));
    EnvVar database("PGDATABASE", db.name());
    EnvVar sslmode("PGSSLMODE", "verify-full");
    EnvVar root("PGSSLROOTCERT", pg.ca_file());
    {
        DatabaseClient client = connect_database({});
        EXPECT_TRUE(client.uses_tls());
        EXPECT_EQ(query_one(client, "select current_database()"), db.name());
        EXPECT_EQ(query_one(client, "select current_user"), pg.get("SCRAM_USER"));
    }
    // Variables are only hidden from libpq while it connects.
    EXPECT_STREQ(std::getenv("PGSSLMODE"), "verify-full");

    // The command line wins; connect_with_database replaces only the name.
    DatabaseArguments a;
    a.port = dbtest::scratch_port();
    a.database = "no_such_database";
    EnvVar bad_port("PGPORT", "1");
    DatabaseClient client = connect_with_database(a, "postgres");
    EXPECT_EQ(query_one(client, "select current_database()"), "postgres");

    // USER stands in for PGUSER; with neither there is no user at all.
    EnvVar no_pguser("PGUSER", std::nullopt);
    EnvVar unix_user("USER", pg.get("SCRAM_USER"));
    DatabaseClient as_unix_user = connect_with_database(a, "postgres");
    EXPECT_EQ(query_one(as_unix_user, "select current_user"), pg.get("SCRAM_USER"));
    EnvVar no_user("USER", std::nullopt);
    Error e = error_of([&] { connect_with_database(a, "postgres"); });
    EXPECT_EQ(e.chain().front(), "connecting to PostgreSQL");
}

// Only the settings above reach libpq: no password file, no service file, no
// other PG* variable.
TEST(DbEnvironment, NoPasswordFileServiceFileOrOtherVariables) {
    const auto& pg = scratch_pg();
    TempDir dir;
    auto passfile = dir.write("pgpass", "*:*:*:" + pg.get("SCRAM_USER") + ":" + pg.get("SCRAM_PASSWORD") + "\n");
    ::chmod(passfile.c_str(), 0600);
    auto servicefile = dir.write("services.conf", "[svc]\npassword=" + pg.get("SCRAM_PASSWORD") + "\n");
    DatabaseArguments a = scram_args();
    a.password.reset();
    {
        EnvVar pgpassfile("PGPASSFILE", passfile.string());
        Error e = error_of([&] { connect_database(a); });
        EXPECT_EQ(e.chain().front(), "connecting to PostgreSQL");
        EXPECT_NE(e.message().find("password"), std::string::npos) << e.message();
    }
    {
        EnvVar file("PGSERVICEFILE", servicefile.string());
        EnvVar service("PGSERVICE", "svc");
        Error e = error_of([&] { connect_database(a); });
        EXPECT_EQ(e.chain().front(), "connecting to PostgreSQL");
    }
    EnvVar service("PGSERVICE", "no_such_service");
    EnvVar options("PGOPTIONS", "-c search_path=elsewhere");
    EnvVar target("PGTARGETSESSIONATTRS", "standby");
    DatabaseClient client = connect_database(scram_args());
    EXPECT_EQ(query_one(client, "show search_path"), "\"$user\", public");
    EXPECT_STREQ(std::getenv("PGSERVICE"), "no_such_service");
}

// A connection hides the PG* variables from libpq while it connects; a
// thread resolving settings meanwhile (for a helper program's environment)
// must never see them missing.
TEST(DbEnvironment, SettingsResolvedWhileAnotherThreadConnectsAreWhole) {
    CleanEnvironment clean;
    EnvVar user("PGUSER", "resolved_user");
    EnvVar host("PGHOST", "127.0.0.1");
    std::atomic<bool> done{false};
    std::thread connecting([&] {
        DatabaseArguments nowhere;
        nowhere.port = 1;  // refused at once: the hidden window opens and closes fast
        nowhere.sslmode = "disable";
        for (int i = 0; i < 2000; ++i) {
            try {
                connect_database(nowhere);
            } catch (const Error&) {
            }
        }
        done = true;
    });
    int missing = 0;
    while (!done) {
        const ConnectionSettings s = resolve_connection_settings({});
        if (s.user != "resolved_user" || s.host != "127.0.0.1") ++missing;
    }
    connecting.join();
    EXPECT_EQ(missing, 0);
}

TEST(DbUnixSocket, PlainOnlyAndTlsRequiredFails) {
    DatabaseArguments a = testing::superuser_socket_args();
    for (const char* mode : {"disable", "prefer", "allow"}) {
        a.sslmode = mode;
        DatabaseClient client = connect_database(a);
        EXPECT_FALSE(client.uses_tls());
    }
    for (const char* mode : {"require", "verify-full"}) {
        a.sslmode = mode;
        a.sslrootcert = scratch_pg().ca_file();
        Error e = error_of([&] { connect_database(a); });
        EXPECT_EQ(e.chain().front(), "connecting to PostgreSQL") << e.message();
    }
}

}  // namespace
}  // namespace kelm
