// The live-state export with stand-in exporters written by the test: what the
// exporter is handed, how its failure reads, and that no temporary directory
// outlives an export.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "model/error.hpp"
#include "tools/export.hpp"
#include "support/support.hpp"
#include "tools_support.hpp"

// Declared here so the signal test can copy the inherited environment for `posix_spawn`.
extern char** environ;

namespace kelm {
namespace {

using testing::EnvVar;
using testing::nul_records;
using testing::read_file;
using testing::TempDir;
using testing::write_script;

// Puts `dir` first on PATH and points TMPDIR at `tmp` for the test's life.
struct ExportEnvironment {
    EnvVar path;
    // Members are destroyed in reverse order, so TMPDIR is restored before PATH.
    EnvVar tmpdir;

    ExportEnvironment(const std::filesystem::path& dir, const std::filesystem::path& tmp)
        : path("PATH", dir.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")),
          tmpdir("TMPDIR", tmp.string()) {}
};

struct Fixture {
    TempDir bin;
    TempDir tmp;
    TempDir record;
    HelperTools tools;

    // The formatter step is a script that exits 0, so formatting succeeds and leaves the exported
    // tree as quarl wrote it.
    Fixture() { tools.formatter = std::make_unique<TovnFormatter>(write_script(bin, "fmt", "exit 0\n")); }
    bool tmp_is_empty() const { return std::filesystem::is_empty(tmp.path()); }
};

TEST(LiveStateExport, ArgumentsInOrderAndThePasswordOnlyInTheEnvironment) {
    Fixture f;
    const auto rec = f.record.path();
    // The stand-in keeps its arguments, its own process-table entry, its
    // password variable, and writes one table into the tree.
    write_script(f.bin, "quarl",
                 "printf '%s\\0' \"$@\" > '" + rec.string() + "/args'\n"
                 "cat /proc/$$/cmdline > '" + rec.string() + "/cmdline'\n"
                 "printf '%s' \"$PGPASSWORD\" > '" + rec.string() + "/password'\n"
                 "for last; do :; done\n"
                 "mkdir -p \"$last/app/tables\" && printf 'create table \"app\".\"t\" ();\\n' > \"$last/app/tables/t.sql\"\n");
    ExportEnvironment env(f.bin.path(), f.tmp.path());

    // Spaces, quotes and shell metacharacters in these values check that each one reaches the
    // exporter as a single, unaltered argument.
    DatabaseArguments db;
    db.database = "shop";
    db.user = "deploy user";
    db.host = "db.example;rm -rf /";
    db.port = 5433;
    db.password = "s3cret 'pw'";
    db.sslmode = "verify-full";
    db.sslcert = "/c/client.crt";
    db.sslkey = "/c/client.key";
    db.sslrootcert = "/c/root.crt";
    ObjectSet live = export_actual_state(db, std::filesystem::path("ex clusions.toml"), f.tools);

    auto args = nul_records(read_file(rec / "args"));
    // The 19 expected options plus the export directory, which always comes last, make 20 records.
    ASSERT_EQ(args.size(), 20u);
    const std::vector<std::string> expected{"-d", "shop", "-U", "deploy user", "-h", "db.example;rm -rf /", "-p",
                                            "5433", "--sslmode", "verify-full", "--sslcert", "/c/client.crt",
                                            "--sslkey", "/c/client.key", "--sslrootcert", "/c/root.crt",
                                            "--exclusions", "ex clusions.toml", "--filter-extension-schemas"};
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1), expected);
    // The password travels only in PGPASSWORD, never on the exporter's command line.
    EXPECT_EQ(read_file(rec / "cmdline").find("s3cret"), std::string::npos);
    EXPECT_EQ(read_file(rec / "password"), "s3cret 'pw'");

    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(display_object_key(live[0].key), "table \"app\".\"t\"");
    EXPECT_TRUE(f.tmp_is_empty());
}

TEST(LiveStateExport, NoFlagsGivesOnlyTheFilterAndTheDirectory) {
    Fixture f;
    write_script(f.bin, "quarl", "printf '%s\\0' \"$@\" > '" + f.record.path().string() + "/args'\n");
    ExportEnvironment env(f.bin.path(), f.tmp.path());
    // Two exports in one run: each gets its own directory, and an empty tree
    // is an empty set.
    EXPECT_TRUE(export_actual_state({}, std::nullopt, f.tools).empty());
    auto first = nul_records(read_file(f.record.path() / "args"));
    EXPECT_TRUE(export_actual_state({}, std::nullopt, f.tools).empty());
    auto second = nul_records(read_file(f.record.path() / "args"));
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], "--filter-extension-schemas");
    // Each export gets a fresh directory under TMPDIR, so the two last arguments differ and both
    // start with the TMPDIR path.
    EXPECT_NE(first[1], second[1]);
    EXPECT_EQ(first[1].rfind(f.tmp.path().string(), 0), 0u);
    EXPECT_TRUE(f.tmp_is_empty());
}

TEST(LiveStateExport, FailuresReadPlainlyAndLeaveNothingBehind) {
    Fixture f;
    // With no connection flags, `$2` is the export directory. The partial subdirectory checks that
    // cleanup also removes contents the exporter left behind.
    write_script(f.bin, "quarl", "mkdir \"$2/partial\"\necho 'could not connect' >&2\nexit 2\n");
    ExportEnvironment env(f.bin.path(), f.tmp.path());
    try {
        export_actual_state({}, std::nullopt, f.tools);
        FAIL() << "a failing exporter passed";
    } catch (const Error& e) {
        // The message joins the exit status and the exporter's standard error.
        EXPECT_EQ(e.message(), "quarl exited unsuccessfully (exit status: 2):\ncould not connect");
    }
    EXPECT_TRUE(f.tmp_is_empty());

    HelperTools formatter_fails;
    formatter_fails.formatter =
        std::make_unique<TovnFormatter>(write_script(f.bin, "badfmt", "echo 'cannot scan' >&2\nexit 1\n"));
    // The exporter now succeeds, so this failure comes from the formatter step alone. The export
    // directory is still removed.
    write_script(f.bin, "quarl", "exit 0\n");
    EXPECT_THROW(export_actual_state({}, std::nullopt, formatter_fails), Error);
    EXPECT_TRUE(f.tmp_is_empty());
}

TEST(LiveStateExport, MissingExporterAndUnusableTempDir) {
    Fixture f;
    ExportEnvironment env(f.bin.path(), f.tmp.path());
    // This overrides the guard's PATH, leaving only `bin`, which holds no quarl; the guard still
    // restores the original value.
    setenv("PATH", f.bin.path().c_str(), 1);
    try {
        export_actual_state({}, std::nullopt, f.tools);
        FAIL() << "ran a missing exporter";
    } catch (const Error& e) {
        EXPECT_EQ(e.chain().front(), "failed to run quarl (is it installed / on PATH?)");
    }
    // A TMPDIR that does not exist makes the export fail before any exporter runs.
    setenv("TMPDIR", (f.tmp.path() / "missing").c_str(), 1);
    try {
        export_actual_state({}, std::nullopt, f.tools);
        FAIL() << "no temp dir yet no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "creating temp dir for actual-state export: No such file or directory (os error 2)");
    }
}

}  // namespace
}  // namespace kelm

namespace kelm {
namespace {

// kelm diff interrupted while its (stand-in) exporter runs: the exporter is
// ended, the export directory removed, and kelm dies of the signal it got.
// A signal kelm was started ignoring (SIGINT in a background job) changes
// nothing: the export finishes and so does kelm.
TEST(LiveStateExport, InterruptedExportLeavesNoDirectoryAndNoExporter) {
    struct Case {
        int signal;
        bool ignored;
    } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGINT, true}};
    for (const auto [signal, ignored] : cases) {
        SCOPED_TRACE(std::to_string(signal) + (ignored ? " ignored" : ""));
        TempDir dir;
        const std::filesystem::path tmp = dir.path() / "tmp";
        std::filesystem::create_directories(tmp);
        const std::filesystem::path pid_file = dir.path() / "quarl.pid";
        write_script(dir, "bin/quarl",
                     "if [ \"$1\" = --version ]; then echo 'quarl 0'; exit 0; fi\n"
                     "for out in \"$@\"; do :; done\n"
                     "mkdir -p \"$out/app/tables\" && echo 'create table app.t ();' > \"$out/app/tables/t.sql\"\n"
                     "echo $$ > \"$PID_FILE.new\" && mv \"$PID_FILE.new\" \"$PID_FILE\"\n"
                     "i=0; while [ ! -e \"$RELEASE\" ] && [ $i -lt 36000 ]; do sleep 0.1; i=$((i+1)); done\n");
        dir.write("repo/schema/app/tables/t.sql", "create table app.t ();\n");

        const std::string path_env = "PATH=" + (dir.path() / "bin").string() + ":" + std::getenv("PATH");
        const std::string tmp_env = "TMPDIR=" + tmp.string();
        const std::string pid_env = "PID_FILE=" + pid_file.string();
        // The exporter waits for the test to have sent the signal (the hour
        // is only a guard): the signal ends it, or, ignored, the release.
        const std::filesystem::path release = dir.path() / "release";
        const std::string release_env = "RELEASE=" + release.string();
        std::vector<std::string> env_text{path_env, tmp_env, pid_env, release_env};
        // The rest of the inherited environment is passed on, except PATH and TMPDIR, which are
        // replaced above.
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            if (!entry.starts_with("PATH=") && !entry.starts_with("TMPDIR=")) env_text.emplace_back(entry);
        }
        // `envp` and `argv` point into the strings' buffers, so `env_text` and `args` must outlive
        // the spawn.
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args{testing::kelm_binary().string(), "diff",
                                      (dir.path() / "repo/schema").string(), "-d", "nowhere"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t kelm = -1;
        // An ignored disposition is inherited through exec.
        struct sigaction ignore {}, previous {};
        // The disposition is set just around the spawn and restored right after, so only kelm
        // starts with the signal ignored.
        ignore.sa_handler = ignored ? SIG_IGN : SIG_DFL;
        ::sigaction(signal, &ignore, &previous);
        const int spawned = ::posix_spawn(&kelm, argv[0], nullptr, nullptr, argv.data(), envp.data());
        ::sigaction(signal, &previous, nullptr);
        ASSERT_EQ(spawned, 0);

        // The pid file is written after the tree, so kelm is waiting on its exporter when the
        // signal arrives.
        ASSERT_TRUE(testing::wait_until("the exporter writes its tree",
                                        [&] { return std::filesystem::exists(pid_file); }));
        const pid_t exporter = std::stoi(read_file(pid_file));
        // Only kelm is signalled; ending the exporter is left to kelm.
        ASSERT_EQ(::kill(kelm, signal), 0);
        // In the ignored case this lets the exporter finish. Its tree matches the repository, so
        // kelm exits 0.
        dir.write("release", "");
        int status = 0;
        ASSERT_EQ(::waitpid(kelm, &status, 0), kelm);
        if (ignored) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            // Otherwise kelm must have died of the very signal it was sent.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        }
        EXPECT_TRUE(std::filesystem::is_empty(tmp));
        // `kill(pid, 0)` only probes the process. ESRCH means the exporter is gone, and clearing
        // errno first keeps a stale value from passing.
        errno = 0;
        EXPECT_EQ(::kill(exporter, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

}  // namespace
}  // namespace kelm
