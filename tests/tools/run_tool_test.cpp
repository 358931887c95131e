#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "model/error.hpp"
#include "tools/helper_tools.hpp"
#include "tools/run_tool.hpp"
#include "tools_support.hpp"

namespace kelm {
namespace {
namespace fs = std::filesystem;
using testing::EnvVar;
using testing::nul_records;
using testing::TempDir;
using testing::write_script;

// `program` is only the name used in messages, and it may differ from the command's program, as
// the `quarl` case below shows.
std::vector<std::string> failure_chain(const Command& command, const fs::path& program) {
    return testing::error_chain([&] { run_tool(command, program); });
}

// Expects `check_tools` to throw an `Error` with a single message and returns that message. If
// nothing is thrown, it records a test failure and returns an empty string.
std::string preflight_failure(const std::vector<ToolRequirement>& requirements) {
    try {
        check_tools(requirements);
    } catch (const Error& e) {
        EXPECT_EQ(e.chain().size(), 1u) << "the preflight error carries no context";
        return e.message();
    }
    ADD_FAILURE() << "preflight passed";
    return {};
}

TEST(RunCaptured, ArgumentsAndPathsPassThroughUnchanged) {
    TempDir dir;
    // A directory and program name full of shell syntax; nothing may be interpreted.
    const auto program = write_script(dir, "dir with 'quotes' ;semi $(x)/echo \"args\";.sh", "printf '%s\\0' \"$@\"\n");
    const std::string marker = (dir.path() / "pwned").native();
    // The arguments include an empty string, a glob, a newline and an option-like word, each of
    // which a shell would alter or split.
    const std::vector<std::string> args = {
        "a b", "it's", "\"double\"", "x; touch " + marker, "$(touch " + marker + ")", "`touch " + marker + "`",
        "", "*", "line\nbreak", "back\\slash", "| cat", "--version",
    };
    Command command(program);
    for (const auto& a : args) command.arg(a);
    ChildRun run = run_captured(command);
    ASSERT_TRUE(run.succeeded()) << run.start_error << " " << exit_status_text(run.wait_status);
    // The records match the list exactly, in order, including the empty argument.
    EXPECT_EQ(nul_records(run.out), args);
    // The marker's absence shows no `touch` from any argument was executed.
    EXPECT_FALSE(fs::exists(marker));
}

TEST(RunCaptured, NeverFallsBackToAShell) {
    TempDir dir;
    // An executable text file without "#!": execvp would hand it to /bin/sh.
    const std::string marker = (dir.path() / "ran").native();
    auto plain = dir.write("plain", "touch " + marker + "\n");
    ::chmod(plain.c_str(), 0755);
    ChildRun run = run_captured(Command(plain));
    // `start_error` holds the errno of the failed start, ENOEXEC here, and the marker shows the
    // text was never run.
    EXPECT_EQ(run.start_error, ENOEXEC);
    EXPECT_FALSE(fs::exists(marker));
}

TEST(RunCaptured, EmptyStdinEnvironmentAndBothStreams) {
    TempDir dir;
    // Reading stdin must see end of file at once, not block on the terminal.
    const auto program = write_script(dir, "probe",
                                      "if read line; then echo 'stdin had data' >&2; exit 9; fi\n"
                                      "printf '%s|%s' \"$KELM_PROBE\" \"$KELM_INHERITED\"\n"
                                      "head -c 300000 /dev/zero | tr '\\0' e >&2\n"
                                      "head -c 300000 /dev/zero | tr '\\0' o\n");
    // A variable set in this process reaches the child unchanged.
    EnvVar inherited("KELM_INHERITED", "from parent");
    EnvVar probe("KELM_PROBE", "replaced");
    Command command(program);
    // `set_env` returns the command, so calls chain. For `KELM_PROBE`, the last call wins over
    // both the earlier call and the parent's `replaced`.
    command.set_env("KELM_PROBE", "first").set_env("KELM_PROBE", "last wins");
    ChildRun run = run_captured(command);
    ASSERT_TRUE(run.succeeded()) << run.err;
    // Both pipes are far beyond a pipe buffer, so they must have been drained together.
    EXPECT_EQ(run.out, "last wins|from parent" + std::string(300000, 'o'));
    EXPECT_EQ(run.err, std::string(300000, 'e'));
}

// `run_inheriting` reports a nonzero exit as started but not succeeded, and `exit_status_text`
// renders it as `exit status: 5`.
TEST(RunInheriting, ReportsTheExitStatus) {
    TempDir dir;
    const auto program = write_script(dir, "five", "exit 5\n");
    ChildRun run = run_inheriting(Command(program));
    ASSERT_TRUE(run.started());
    EXPECT_FALSE(run.succeeded());
    EXPECT_EQ(exit_status_text(run.wait_status), "exit status: 5");
}

TEST(RunTool, Failures) {
    TempDir dir;
    const auto missing = dir.path() / "no such tool";
    EXPECT_EQ(failure_chain(Command(missing), missing),
              (std::vector<std::string>{"failed to run " + missing.native() + " (is it installed / on PATH?)",
                                        "No such file or directory (os error 2)"}));
    // The message uses the given label `quarl`, not the program actually looked up.
    EXPECT_EQ(failure_chain(Command("kelm-test-no-such-program"), "quarl"),
              (std::vector<std::string>{"failed to run quarl (is it installed / on PATH?)",
                                        "No such file or directory (os error 2)"}));

    auto not_executable = dir.write("not-executable", "#!/bin/sh\nexit 0\n");
    ::chmod(not_executable.c_str(), 0644);
    // A script with mode 0644 fails to start with EACCES, the last message in the chain.
    EXPECT_EQ(failure_chain(Command(not_executable), not_executable).back(), "Permission denied (os error 13)");

    // Standard error is decoded lossily and loses its trailing white space.
    const auto noisy = write_script(dir, "noisy", "echo 'on stdout'\nprintf 'first\\nbad \\377 byte\\n\\n  ' >&2\nexit 3\n");
    // Standard output is ignored. Byte 0xFF becomes the replacement character, and the trailing
    // newlines and spaces are dropped.
    EXPECT_EQ(failure_chain(Command(noisy), "quarl"),
              (std::vector<std::string>{"quarl exited unsuccessfully (exit status: 3):\nfirst\nbad \xEF\xBF\xBD byte"}));

    const auto silent = write_script(dir, "silent", "exit 1\n");
    // With empty standard error, the message still ends in `:` followed by a newline.
    EXPECT_EQ(failure_chain(Command(silent), silent),
              (std::vector<std::string>{silent.native() + " exited unsuccessfully (exit status: 1):\n"}));

    const auto killed = write_script(dir, "killed", "echo dying >&2\nkill -9 $$\n");
    // Death by signal is rendered as `signal: 9 (SIGKILL)` in place of an exit status.
    EXPECT_EQ(failure_chain(Command(killed), "tovn"),
              (std::vector<std::string>{"tovn exited unsuccessfully (signal: 9 (SIGKILL)):\ndying"}));
}

// Exit status 0 is success even when standard error has text.
TEST(RunTool, SuccessIgnoresStandardError) {
    TempDir dir;
    const auto warns = write_script(dir, "warns", "echo warning >&2\necho output\n");
    EXPECT_NO_THROW(run_tool(Command(warns), warns));
}

TEST(CheckTools, ReportsEveryFailureInOrder) {
    TempDir dir;
    auto not_executable = dir.write("bin/not-executable", "#!/bin/sh\nexit 0\n");
    ::chmod(not_executable.c_str(), 0644);
    auto plain = dir.write("bin/no-shebang", "echo hi\n");
    ::chmod(plain.c_str(), 0755);
    const auto exits_2 = write_script(dir, "bin/exits-2", "echo usage >&2\nexit 2\n");
    const auto killed = write_script(dir, "bin/killed", "kill -9 $$\n");
    const auto good = write_script(dir, "bin/good", "echo 'good 1.0'\n");
    const std::string d = (dir.path() / "bin").native();

    // Of these nine requirements only `good` passes, which gives the count of 8. Failures are
    // listed in input order, each with its label.
    const std::vector<ToolRequirement> requirements = {
        {"kelm-test-no-such-program", "schema export"},
        {good.native(), "formatter"},
        {d + "/missing", "formatter"},
        {not_executable.native(), "formatter"},
        {d, "formatter"},  // a directory
        {d + "/good/x", "test runner"},
        {plain.native(), "test runner"},
        {exits_2.native(), "test runner"},
        {killed.native(), "test runner"},
    };
    // A missing bare name and a missing absolute path both read `not found on PATH`. A 0644 file
    // and a directory both read `not executable`. A path through a regular file gives
    // `NotADirectory`. A file without `#!` gives `Uncategorized`, and a `--version` run that fails
    // shows its status text.
    EXPECT_EQ(preflight_failure(requirements),
              "8 required tool(s) could not be run:\n"
              "  kelm-test-no-such-program (schema export) \u2014 not found on PATH\n"
              "  " + d + "/missing (formatter) \u2014 not found on PATH\n"
              "  " + d + "/not-executable (formatter) \u2014 not executable\n"
              "  " + d + " (formatter) \u2014 not executable\n"
              "  " + d + "/good/x (test runner) \u2014 NotADirectory\n"
              "  " + d + "/no-shebang (test runner) \u2014 Uncategorized\n"
              "  " + d + "/exits-2 (test runner) \u2014 `--version` exited exit status: 2\n"
              "  " + d + "/killed (test runner) \u2014 `--version` exited signal: 9 (SIGKILL)\n"
              "Install them and re-run; kelm resolves each from PATH unless kelm.toml overrides its path.");

    // Every requirement fails here, so the message lists all of them with the same closing line.
    EXPECT_EQ(preflight_failure({{"quarl-missing-for-test", "schema export"}, {"tovn-missing-for-test", "formatter"}}),
              "2 required tool(s) could not be run:\n"
              "  quarl-missing-for-test (schema export) \u2014 not found on PATH\n"
              "  tovn-missing-for-test (formatter) \u2014 not found on PATH\n"
              "Install them and re-run; kelm resolves each from PATH unless kelm.toml overrides its path.");
}

TEST(CheckTools, VersionIsTheTrimmedFirstLine) {
    TempDir dir;
    struct Case {
        // The text is used as a printf format inside the script, so `\\r`, `\\n` and `\\377`
        // become real bytes.
        const char* output;  // printf format
        std::optional<std::string> version;
    };
    // Only the first line counts, with surrounding spaces, tabs and the carriage return trimmed.
    // No output at all gives `nullopt`, while an empty or blank first line gives an empty string.
    // An invalid byte becomes the replacement character.
    const Case cases[] = {
        {"  tool 1.2 \\r\\nsecond line\\n", "tool 1.2"},
        {"only line", "only line"},
        {"", std::nullopt},
        {"\\n1.0\\n", ""},
        {"\\t \\r\\n", ""},
        {"v\\377\\n", "v\xEF\xBF\xBD"},
    };
    std::vector<ToolRequirement> requirements;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The script exits 7 unless its first argument is `--version`, so a pass proves
        // `check_tools` passes that flag. The standard error line shows that stream is ignored.
        auto p = write_script(dir, "tool" + std::to_string(i),
                              std::string("[ \"$1\" = --version ] || exit 7\necho 'stderr is ignored' >&2\nprintf '") +
                                  cases[i].output + "'\n");
        requirements.push_back({p.native(), "formatter"});
    }
    // On success, the resolved entries come back in input order with the program and label copied
    // from each requirement.
    auto resolved = check_tools(requirements);
    ASSERT_EQ(resolved.size(), std::size(cases));
    for (size_t i = 0; i < resolved.size(); ++i) {
        EXPECT_EQ(resolved[i].program, requirements[i].program);
        EXPECT_EQ(resolved[i].label, "formatter");
        EXPECT_EQ(resolved[i].version, cases[i].version) << cases[i].output;
    }
}

}  // namespace
}  // namespace kelm

namespace kelm {
namespace {

TEST(SetPgEnvironment, TheResolvedSettingsAndNoInheritedClientVariable) {
    TempDir dir;
    // For each variable, the probe prints its value, or `unset` when it is absent, one
    // NUL-terminated record per variable.
    const auto probe = testing::write_script(
        dir, "env",
        "for v in PGDATABASE PGHOST PGPORT PGUSER PGPASSWORD PGSSLMODE PGSSLCERT PGSSLKEY PGSSLROOTCERT "
        "PGSERVICE PGSERVICEFILE PGPASSFILE PGOPTIONS PGAPPNAME; do\n"
        "  eval \"printf '%s=%s\\0' $v \\\"\\${$v-unset}\\\"\"\n"
        "done\n");
    EnvVar host("PGHOST", "inherited-host");
    EnvVar database("PGDATABASE", "inherited-db");
    EnvVar user("PGUSER", std::nullopt);
    EnvVar os_user("USER", "osuser");
    EnvVar password("PGPASSWORD", std::nullopt);
    EnvVar port("PGPORT", std::nullopt);
    EnvVar sslmode("PGSSLMODE", std::nullopt);
    // Any of these would let libpq in the child reach another database.
    EnvVar service("PGSERVICE", "elsewhere");
    EnvVar service_file("PGSERVICEFILE", "/tmp/services");
    EnvVar passfile("PGPASSFILE", "/tmp/pgpass");
    EnvVar options("PGOPTIONS", "-c search_path=other");
    EnvVar application("PGAPPNAME", "x");

    // Only the port is set. The struct's database is overridden by the third argument, `target`.
    // The host passes through from the parent, the user falls back to `USER`, the SSL mode
    // defaults to `prefer`, and the service, passfile, options and app-name variables are removed.
    DatabaseArguments only_port;
    only_port.port = 6543;
    only_port.database = "not this one";
    Command command(probe);
    set_pg_environment(only_port, command, "target");
    auto vars = testing::nul_records(run_captured(command).out);
    EXPECT_EQ(vars, (std::vector<std::string>{"PGDATABASE=target", "PGHOST=inherited-host", "PGPORT=6543",
                                              "PGUSER=osuser", "PGPASSWORD=unset", "PGSSLMODE=prefer",
                                              "PGSSLCERT=unset", "PGSSLKEY=unset", "PGSSLROOTCERT=unset",
                                              "PGSERVICE=unset", "PGSERVICEFILE=unset", "PGPASSFILE=unset",
                                              "PGOPTIONS=unset", "PGAPPNAME=unset"}));

    // Given no database, the resolved one.
    Command unnamed(probe);
    // An empty third argument with no database in the struct keeps the inherited `PGDATABASE`.
    set_pg_environment(DatabaseArguments{}, unnamed, "");
    EXPECT_EQ(testing::nul_records(run_captured(unnamed).out).front(), "PGDATABASE=inherited-db");

    // The fields map in order to database, user, host, port, password, SSL mode, certificate, key
    // and root certificate, as the expected values show. The argument `other` still beats `db`.
    DatabaseArguments all{"db", "alice", "db.example", 5433, "s3cret 'x'", "verify-full", "/c/cert pem", "/c/key", "/c/root"};
    Command full(probe);
    set_pg_environment(all, full, "other");
    // A `set_env` after `set_pg_environment` brings back `PGOPTIONS`, because the later setting
    // wins over the removal.
    full.set_env("PGOPTIONS", "-c search_path=test");
    EXPECT_EQ(testing::nul_records(run_captured(full).out),
              (std::vector<std::string>{"PGDATABASE=other", "PGHOST=db.example", "PGPORT=5433", "PGUSER=alice",
                                        "PGPASSWORD=s3cret 'x'", "PGSSLMODE=verify-full", "PGSSLCERT=/c/cert pem",
                                        "PGSSLKEY=/c/key", "PGSSLROOTCERT=/c/root", "PGSERVICE=unset",
                                        "PGSERVICEFILE=unset", "PGPASSFILE=unset", "PGOPTIONS=-c search_path=test",
                                        "PGAPPNAME=unset"}));
    // The secret is in the child's environment only, never among its arguments.
    for (const auto& a : full.args) EXPECT_EQ(a.find("s3cret"), std::string::npos);
    // This process's own environment is untouched.
    EXPECT_STREQ(::getenv("PGHOST"), "inherited-host");
    // The parent's inherited values are still present after all three commands are built and run.
    EXPECT_STREQ(::getenv("PGDATABASE"), "inherited-db");
    // A variable that was unset in this process stays unset, even though the child received a
    // password.
    EXPECT_EQ(::getenv("PGPASSWORD"), nullptr);
}

}  // namespace
}  // namespace kelm
