// The command line as a user meets it: the built binary, its exit statuses and
// its help, version, usage-error and manual-page output.

#include <gtest/gtest.h>

#include "main/command.hpp"
#include "support/support.hpp"

namespace kelm {
namespace {

using testing::kelm_binary;
using testing::run_program;

// One run of the built binary and what it must produce; a null substring leaves that stream's
// content unchecked, though the loop still requires stdout to be empty whenever status is 2.
struct RunCase {
    std::vector<std::string> args;
    int status;
    const char* out_has;  // substring of stdout, or null
    const char* err_has;  // substring of stderr, or null
};

// Each case runs as its own process, so the exit status and the split between stdout and stderr
// are seen as a user sees them: 0 for output asked for (version, help, manual page), 2 for a usage
// error, 1 for a failure while running.
TEST(CommandLine, ExitStatusesAndMessages) {
    const RunCase cases[] = {
        {{"-V"}, 0, "kelmward 0.13.0\n", nullptr},
        {{"--version"}, 0, "kelmward 0.13.0\n", nullptr},
        {{}, 2, nullptr, "a subcommand is required"},
        {{"diff", "x", "--version"}, 2, nullptr, "--version"},
        {{"-h"}, 2, nullptr, "-h"},
        {{"seed", "x", "--exclusions", "y"}, 2, nullptr, "--exclusions"},
        {{"version", "x"}, 2, nullptr, "x"},
        {{"diff"}, 2, nullptr, "REPO"},
        {{"test", "x", "-j", "-1"}, 2, nullptr, "--jobs"},
        {{"test", "x", "-j", "0x10"}, 2, nullptr, "--jobs"},
        {{"diff", "x", "-p", "65536"}, 2, nullptr, "--port"},
        {{"diff", "x", "-p", "-1"}, 2, nullptr, "--port"},
        {{"test", "x", "--seed", "18446744073709551616"}, 2, nullptr, "--seed"},
        // The page instead of the verb, which never runs (a verb that could
        // not connect would fail).
        {{"--man-page", "version"}, 0, ".TH KELM 1", nullptr},
        {{"--man-page", "verify", "/nonexistent/repo", "-h", "/nonexistent/socket-dir"}, 0, ".TH KELM 1", nullptr},
        {{"frobnicate"}, 2, nullptr, "frobnicate"},
        {{"help", "frobnicate"}, 2, nullptr, "frobnicate"},
        {{"--man-page"}, 0, ".TH KELM 1", nullptr},
        {{"diff", "--help"}, 0, "Usage: kelmward diff", nullptr},
        {{"help", "diff"}, 0, "Usage: kelmward diff", nullptr},
        {{"help"}, 0, "Usage: kelmward [OPTIONS]", nullptr},
        {{"version", "--help"}, 0, "Report the database's recorded version", nullptr},
        // An unreachable database is an error, not a usage error.
        {{"version", "-h", "/nonexistent/socket-dir"}, 1, nullptr, "error: "},
    };
    for (const auto& c : cases) {
        // argv[0] is the binary's path, followed by the case's arguments unchanged.
        std::vector<std::string> argv{kelm_binary().string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run_program(argv);
        std::string shown;
        // The arguments joined with spaces label each failure, so the failing case can be found in
        // the output.
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(r.exit_code, c.status) << shown << "\nstdout: " << r.out << "\nstderr: " << r.err;
        if (c.out_has) {
            EXPECT_NE(r.out.find(c.out_has), std::string::npos) << shown << "\n" << r.out;
        }
        if (c.err_has) {
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << shown << "\n" << r.err;
        }
        // A usage error writes only to stderr, so a pipe reading a mistyped command's stdout gets
        // nothing.
        if (c.status == 2) {
            EXPECT_TRUE(r.out.empty()) << shown << " printed on stdout: " << r.out;
        }
    }
}

// A usage error quotes the command line back; the password must not be in it,
// wherever the mistake leaves it.
TEST(CommandLine, UsageErrorsNeverShowThePassword) {
    // Each line leaves the secret somewhere else: after -W or --password, glued on as --password=
    // or -WS3cr3t, after a bundled -vW, as the unknown verb itself, as an extra positional, as a
    // bad --port value, or after help's argument.
    const std::vector<std::vector<std::string>> cases = {
        {"aply", "schema", "-W", "S3cr3t"},
        {"aply", "schema", "--password", "S3cr3t"},
        {"aply", "schema", "--password=S3cr3t"},
        {"aply", "schema", "-WS3cr3t"},
        {"aply", "-vW", "S3cr3t"},
        {"S3cr3t", "-W", "S3cr3t"},
        {"apply", "schema", "-W", "S3cr3t", "extra", "S3cr3t"},
        {"apply", "-W", "S3cr3t"},
        {"diff", "schema", "-W", "S3cr3t", "--port", "S3cr3t"},
        {"diff", "schema", "-p", "x", "--password", "S3cr3t"},
        {"help", "S3cr3t", "-W", "S3cr3t"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv{kelm_binary().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = run_program(argv);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        // Every case must be a usage error with an "error: " message, and the secret must appear
        // on neither stream.
        EXPECT_EQ(r.exit_code, 2) << shown << "\n" << r.err;
        EXPECT_NE(r.err.find("error: "), std::string::npos) << shown << "\n" << r.err;
        EXPECT_EQ(r.err.find("S3cr3t"), std::string::npos) << shown << "\n" << r.err;
        EXPECT_EQ(r.out.find("S3cr3t"), std::string::npos) << shown << "\n" << r.out;
    }
    // Only the password goes: the rest of the message still names the mistake.
    auto r = run_program({kelm_binary().string(), "aply", "schema", "-W", "S3cr3t"});
    // The expected text lists the unexpected arguments in reverse of their order on the command
    // line, with the password replaced by four asterisks.
    EXPECT_NE(r.err.find("not expected: **** -W schema aply"), std::string::npos) << r.err;
}

// For every verb, the last "--help" in the help text must come after the connection and TLS
// options; that is, help is listed last.
TEST(CommandLine, HelpListsHelpLastOnEveryVerb) {
    for (const char* verb : {"diff", "verify", "plan", "apply", "seed", "test", "version"}) {
        auto r = run_program({kelm_binary().string(), verb, "--help"});
        ASSERT_EQ(r.exit_code, 0) << verb;
        // rfind takes the last occurrence, so a mention of --help earlier in the text does not
        // satisfy the ordering checks.
        auto help_at = r.out.rfind("--help");
        ASSERT_NE(help_at, std::string::npos) << verb;
        for (const char* other : {"--sslkey", "--sslrootcert", "--database"}) {
            auto at = r.out.find(other);
            ASSERT_NE(at, std::string::npos) << verb << " lacks " << other;
            EXPECT_LT(at, help_at) << verb << ": " << other << " after --help";
        }
        // version and seed are not required to list --exclusions; every other verb must, before
        // --help.
        if (std::string(verb) != "version" && std::string(verb) != "seed") {
            EXPECT_LT(r.out.find("--exclusions"), help_at) << verb;
        }
    }
}

TEST(CommandLine, ManPageNamesKelmAndEndsQuietlyIntoAClosedPipe) {
    auto r = run_program({kelm_binary().string(), "--man-page"});
    ASSERT_EQ(r.exit_code, 0);
    // The page calls the program kelm; the string kelmward must not appear anywhere in it.
    EXPECT_EQ(r.out.find("kelmward"), std::string::npos);
    // Option names are matched with their hyphens escaped as "\-", as roff source writes them.
    for (const char* text : {".SH NAME\nkelm \\- Converge", "kelm diff", "\\-\\-sslrootcert", "\\-\\-reload\\-fabricators"}) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    }
    // The reader quits after one byte; the writer must end without a message.
    auto piped = run_program({"bash", "-c", "set -o pipefail; \"$0\" --man-page | head -c1 >/dev/null; echo \"${PIPESTATUS[0]}\"",
                              kelm_binary().string()});
    EXPECT_TRUE(piped.err.empty()) << piped.err;
    // Either it finished before the reader left (0) or SIGPIPE ended it (141).
    EXPECT_TRUE(piped.out == "0\n" || piped.out == "141\n") << piped.out;
}

TEST(CommandLine, ANulByteInAnErrorIsShownEscaped) {
    testing::TempDir dir;
    // The length 22 is given explicitly so the embedded NUL is kept: 7 bytes for the section line
    // and 15 for the runner line, the NUL among them.
    dir.write("kelm.toml", std::string("[test]\nrunner = \"a\0b\"\n", 22));
    // The repository path names a subdirectory of the one holding kelm.toml; the run is expected
    // to read that file and fail with status 1.
    auto r = run_program({kelm_binary().string(), "diff", (dir.path() / "schema").string()});
    EXPECT_EQ(r.exit_code, 1);
    // The offending line is shown with the NUL escaped, and the reason after it.
    const auto at = r.err.find("runner = \"a\\0b\"\n");
    ASSERT_NE(at, std::string::npos) << r.err;
    // At least 20 more bytes must follow the quoted line, so the reason after it was printed
    // rather than being cut off at the NUL.
    EXPECT_GT(r.err.size(), at + 20) << r.err;
    EXPECT_EQ(r.err.find('\0'), std::string::npos);
}

// Reads a command line through the real definition without ending the process.
Cli parse(std::vector<std::string> args) {
    auto app = build_command();
    // A program name goes first so parse sees the real arguments where it expects them.
    args.insert(args.begin(), "kelm");
    std::vector<char*> argv;
    // data() gives writable char pointers into the strings of args, which stay alive until parse
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    app->parse(static_cast<int>(argv.size()), argv.data());
    return read_cli(*app);
}

TEST(CommandLine, RecordsCarryWhatWasGiven) {
    // -vvv counts to 3, "+42" is accepted as a seed, and "-j 0" is accepted as a job count.
    auto cli = parse({"test", "repo/schema", "-vvv", "-j", "0", "--seed", "+42", "-r", "-F", "-p", "5433",
                      "-h", "/run/pg", "--random", "--json"});
    ASSERT_TRUE(cli.verb);
    const auto& t = std::get<TestVerb>(*cli.verb).args;
    EXPECT_EQ(t.repo, "repo/schema");
    EXPECT_EQ(t.verbose, 3);
    // A job count of 0 is kept as given, while leaving it out gives 1 (checked below).
    EXPECT_EQ(t.jobs, 0u);
    EXPECT_EQ(t.seed, 42u);
    EXPECT_TRUE(t.recreate && t.reload_fabricators && t.random && t.json);
    EXPECT_FALSE(t.verify);
    EXPECT_EQ(t.database.port, 5433);
    EXPECT_EQ(t.database.host, "/run/pg");
    // No user and no exclusions file were given, so both stay empty.
    EXPECT_FALSE(t.database.user);
    EXPECT_FALSE(t.exclusions);

    auto defaults = parse({"test", "r"});
    EXPECT_EQ(std::get<TestVerb>(*defaults.verb).args.jobs, 1u);

    auto apply = parse({"apply", "s", "--exclusions", "e.toml", "--changes", "c", "--force", "--adopt", "-W", "pw"});
    const auto& a = std::get<ApplyVerb>(*apply.verb).args;
    EXPECT_EQ(a.repository.exclusions, "e.toml");
    EXPECT_EQ(a.changes, "c");
    EXPECT_FALSE(a.seeds);
    // phased stays false when it is not given.
    EXPECT_TRUE(a.force && a.adopt && !a.phased);
    EXPECT_EQ(a.repository.source.database.password, "pw");

    auto version = parse({"version", "-d", "db", "--sslmode", "verify-full"});
    const auto& v = std::get<VersionVerb>(*version.verb).args;
    EXPECT_EQ(v.database, "db");
    EXPECT_EQ(v.sslmode, "verify-full");

    // Parsing no arguments yields neither a verb nor the man-page flag, while the binary given no
    // arguments exits with status 2 (first test).
    auto none = parse({});
    EXPECT_FALSE(none.verb);
    EXPECT_FALSE(none.man_page);
}

}  // namespace
}  // namespace kelm
