// The test-runner backends: their command lines, the TAP counts, the verdict
// of vyt's JSON mode, and both runners' install steps against the scratch
// cluster (pg_prove and vyt run for real).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/support.hpp"
#include "testing/runner.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

// Connects over the scratch cluster's socket directory rather than TCP, because `host` is set to a
// directory. The port text goes through `std::stoi` and is narrowed to 16 bits, so a non-numeric
// PORT throws. No database is set here; `options_for` supplies it separately.
DatabaseArguments superuser_settings() {
    const auto& pg = scratch_pg();
    DatabaseArguments args;
    args.host = pg.socket_dir();
    args.port = static_cast<std::uint16_t>(std::stoi(pg.port()));
    args.user = pg.superuser();
    args.password = pg.superuser_password();
    return args;
}

// Gives every runner test the same superuser connection, target database, roots and JSON flag.
// Jobs, seed and verbosity keep their defaults unless a test sets them afterwards.
RunOptions options_for(const std::string& db, std::vector<fs::path> roots, bool json) {
    RunOptions options;
    options.settings = superuser_settings();
    options.database = db;
    options.roots = std::move(roots);
    options.json = json;
    return options;
}

// Both builders put the roots last. vyt always starts with `--search-path` and the path it is
// given. pg_prove always starts with `--ext .sql --recurse`.
TEST(RunnerArguments, JobsSeedJsonAndVerbosity) {
    RunOptions o;
    o.roots = {"r1", "r2"};
    EXPECT_EQ(vyt_run_args(o, "test,public"), (std::vector<std::string>{"--search-path", "test,public", "r1", "r2"}));
    EXPECT_EQ(pg_prove_run_args(o), (std::vector<std::string>{"--ext", ".sql", "--recurse", "r1", "r2"}));

    // Jobs 4, seed 9 and verbose 2 map to vyt's `-j 4 --seed 9 -vv`, with one `v` per level.
    // pg_prove gets `--jobs 4` and a single `--verbose`, and has no seed option at all.
    o.jobs = 4;
    o.seed = 9;
    o.verbose = 2;
    EXPECT_EQ(vyt_run_args(o, "test,public"),
              (std::vector<std::string>{"--search-path", "test,public", "-j", "4", "--seed", "9", "-vv", "r1", "r2"}));
    EXPECT_EQ(pg_prove_run_args(o),
              (std::vector<std::string>{"--ext", ".sql", "--recurse", "--jobs", "4", "--verbose", "r1", "r2"}));

    // With JSON on, vyt gets `--json` where `-vv` stood, so JSON output drops its verbosity flags.
    // pg_prove's arguments stay exactly as before, because its JSON report is built by kelm, not
    // requested from pg_prove.
    o.json = true;
    EXPECT_EQ(vyt_run_args(o, "s"),
              (std::vector<std::string>{"--search-path", "s", "-j", "4", "--seed", "9", "--json", "r1", "r2"}));
    EXPECT_EQ(pg_prove_run_args(o),
              (std::vector<std::string>{"--ext", ".sql", "--recurse", "--jobs", "4", "--verbose", "r1", "r2"}));
}

// A default `TestConfig` picks vyt under the bare name "vyt". Seeding is fine for vyt, so it gives
// no notes even with a seed.
TEST(RunnerConstants, ChosenFromConfigWithTheirFixedAnswers) {
    TestConfig config;
    auto vyt = test_runner_from_config(config);
    EXPECT_EQ(vyt->binary(), "vyt");
    EXPECT_EQ(vyt->assertion_schema(), "test");
    EXPECT_EQ(vyt->install_label(), "Installing vyt assertions");
    EXPECT_EQ(vyt->search_path(), "test,public");
    RunOptions seeded;
    seeded.seed = 3;
    EXPECT_TRUE(vyt->notes(seeded).empty());

    // For the Pgtap kind, `config.path` becomes the binary as given. The assertion schema moves to
    // `extension_pgtap`, which is also placed in the search path between `test` and `public`.
    config.runner = TestRunnerKind::Pgtap;
    config.path = "/opt/bin/pg_prove";
    auto tap = test_runner_from_config(config);
    EXPECT_EQ(tap->binary(), "/opt/bin/pg_prove");
    EXPECT_EQ(tap->assertion_schema(), "extension_pgtap");
    EXPECT_EQ(tap->install_label(), "Checking pgtap is installed");
    EXPECT_EQ(tap->search_path(), "test,extension_pgtap,public");
    EXPECT_TRUE(tap->notes(RunOptions{}).empty());
    // The pgtap runner emits its note only when a seed is set; an unseeded `RunOptions` gives no
    // notes.
    EXPECT_EQ(tap->notes(seeded),
              std::vector<std::string>{"note: --random/--seed is not supported by the pgtap runner (pg_prove has no "
                                       "seeded replay); running in file order."});
}

TEST(Tap, DirectiveMatching) {
    struct Case {
        const char* line;
        const char* keyword;
        bool expected;
    };
    for (const auto& c : std::vector<Case>{{"ok 1 # skip no db", "SKIP", true},
                                           {"ok 1 #Skip: later", "SKIP", true},
                                           {"ok 1 # SKIPPED", "SKIP", true},
                                           {"ok 1 #\t todo", "TODO", true},
                                           {"ok 1 - name", "SKIP", false},
                                           {"ok 1 # ski", "SKIP", false},
                                           {"ok 1 # todo # skip", "SKIP", false}}) {
        EXPECT_EQ(tap_directive_is(c.line, c.keyword), c.expected) << c.line;
    }
}

TEST(Tap, SummaryCounts) {
    struct Case {
        std::string text;
        TapSummary expected;
    };
    const std::vector<Case> cases{
        {"1..3\nok 1\nnot ok 2 # TODO later\nok 3 # skip nothing\n", {3, 3, 0, 1}},
        {"ok 1 - a\nnot ok 2 - b\n", {std::nullopt, 1, 1, 0}},
        {"1..0 # Skipped: no tests\n", {0, 0, 0, 0}},
        {"1..2\r\n    ok 1\r\n    not ok 2 # skip broken\r\n# comment\nBail out!\n\n", {2, 1, 1, 0}},
        // A bare "ok" is a file's verdict, not a test.
        {"1..x\n1..+4\n1..\nok\nnot ok\nokay\nnot okay\n", {4, 0, 1, 0}},
        // Each file's plan adds to the suite's.
        {"1..2\nfoo.sql .. 1..5\n1..7 extra\n", {9, 0, 0, 0}},
        {"a.sql ..\n1..3\nok 1\nok 2\nok 3\nok\nb.sql ..\n1..1\nok 1\nok\n", {4, 4, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(summarize_tap(c.text), c.expected) << c.text;

    // `tests` is passed plus failed (1 + 2 = 3). `ok` is the caller's verdict, and a missing plan
    // prints as null. nlohmann keeps object keys sorted, so the dumped text is stable.
    EXPECT_EQ(tap_summary_json({3, 3, 0, 1}, true).dump(),
              R"({"summary":{"failed":0,"ok":true,"passed":3,"planned":3,"skipped":1,"tests":3}})");
    EXPECT_EQ(tap_summary_json({std::nullopt, 1, 2, 0}, false).dump(),
              R"({"summary":{"failed":2,"ok":false,"passed":1,"planned":null,"skipped":0,"tests":3}})");
}

// A stand-in runner program: prints `out` on standard output and `err` on
// standard error, then exits with `code`.
fs::path fake_runner(const TempDir& dir, const std::string& out, const std::string& err, int code) {
    // The output and error text go inside single quotes and are printed with no added newline.
    // Neither may hold a single quote. Every call rewrites the same "fake-vyt" file, so a runner
    // only sees the script written just before it was created.
    auto path = dir.write("fake-vyt", "#!/bin/sh\nprintf '%s' '" + out + "'\nprintf '%s' '" + err +
                                          "' >&2\nexit " + std::to_string(code) + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(VytRun, JsonVerdictNeedsSuccessAndSummaryOk) {
    TempDir dir;
    struct Case {
        std::string out;
        int code;
        bool passed;
    };
    // The run passes only when the exit code is 0 and `summary.ok` is the boolean true. A string
    // "true", a missing summary or a non-object all fail, yet each parsed document is still kept
    // as the report.
    for (const auto& c : std::vector<Case>{{R"({"summary":{"ok":true}})", 0, true},
                                           {R"({"summary":{"ok":false}})", 0, false},
                                           {R"({"summary":{"ok":true}})", 1, false},
                                           {R"({"summary":{"ok":"true"}})", 0, false},
                                           {R"({"other":1})", 0, false},
                                           {R"([1])", 0, false}}) {
        VytRunner runner(fake_runner(dir, c.out, "", c.code));
        const SuiteRun run = runner.run(options_for("x", {"roots"}, true));
        EXPECT_EQ(run.passed, c.passed) << c.out << " exit " << c.code;
        ASSERT_TRUE(run.report.has_value());
        EXPECT_EQ(*run.report, nlohmann::json::parse(c.out));
    }

    // In JSON mode, empty standard output is an error. The message carries standard error with its
    // surrounding whitespace trimmed ("  cannot connect\n" becomes "cannot connect").
    VytRunner silent(fake_runner(dir, "", "  cannot connect\n", 2));
    EXPECT_EQ(error_of([&] { silent.run(options_for("x", {"r"}, true)); }).message(),
              "vyt produced no output: cannot connect");
    VytRunner garbled(fake_runner(dir, "{not json", "", 0));
    // Output that is not JSON raises an error whose outermost context names the parsing step.
    EXPECT_EQ(error_chain([&] { garbled.run(options_for("x", {"r"}, true)); }).front(), "parsing vyt --json output");

    // Without JSON, the verdict comes from the exit code alone: 3 fails, and there is no report.
    VytRunner plain(fake_runner(dir, "", "", 3));
    const SuiteRun run = plain.run(options_for("x", {"r"}, false));
    EXPECT_FALSE(run.passed);
    EXPECT_FALSE(run.report.has_value());

    // A missing binary fails when spawned. The chain starts with "running <path>" and ends with
    // the OS error text; install adds " install" to that first context.
    VytRunner missing(dir.path() / "no-such-runner");
    const auto chain = error_chain([&] { missing.run(options_for("x", {"r"}, false)); });
    EXPECT_EQ(chain.front(), "running " + (dir.path() / "no-such-runner").string());
    EXPECT_EQ(chain.back(), "No such file or directory (os error 2)");
    const auto install_chain = error_chain([&] { missing.install(superuser_settings(), "x"); });
    EXPECT_EQ(install_chain.front(), "running " + (dir.path() / "no-such-runner").string() + " install");
}

TEST(VytRun, InstallAndRunTheRealProgram) {
    ScratchDatabase db("runner");
    TempDir dir;
    VytRunner runner(bin_dir() / "vyt");
    runner.install(superuser_settings(), db.name());
    // Install creates at least one function in the `test` schema, which lets the next file call
    // `assert_equal` unqualified.
    EXPECT_EQ(db.run("select count(*) > 0 from pg_proc where pronamespace = 'test'::regnamespace"), "t\n");

    dir.write("schema/one.sql", "-- test: uses the search path\nselect assert_equal(1 + 1, 2);\n");
    RunOptions options = options_for(db.name(), {dir.path() / "schema"}, true);
    options.seed = 11;
    options.jobs = 2;
    SuiteRun run = runner.run(options);
    EXPECT_TRUE(run.passed);
    // The JSON report echoes the seed it was given, 11.
    EXPECT_EQ(run.report->at("seed"), 11);
    EXPECT_EQ(run.report->at("summary").at("passed"), 1);

    dir.write("schema/two.sql", "select assert_true(false, 'on purpose');\n");
    // The failing second file sits in the same root, so the whole run fails.
    EXPECT_FALSE(runner.run(options).passed);

    // `rfind(prefix, 0) == 0` is a prefix test, because the database error text that follows
    // varies.
    EXPECT_EQ(error_of([&] { runner.install(superuser_settings(), "runner_missing_db"); }).message().rfind(
                  "vyt install failed: ", 0),
              0u);
}

TEST(PgTapRun, InstallChecksTheExtensionAndRunCountsTap) {
    ScratchDatabase db("pgtap");
    TempDir dir;
    PgTapRunner runner("pg_prove");
    // Install creates nothing. Before the extension exists it refuses with guidance pointing to
    // preflight.sql.
    EXPECT_EQ(error_of([&] { runner.install(superuser_settings(), db.name()); }).message(),
              "pgtap is not installed in " + db.name() +
                  ": the pgtap runner needs the pgTAP extension, which your repository must create \u2014 add "
                  "`create extension if not exists pgtap;` to config/preflight.sql.");

    // Once pgTAP lives in `extension_pgtap` and `test.answer()` exists, the same install check
    // passes.
    db.run("create schema extension_pgtap; create extension pgtap schema extension_pgtap;"
           "create schema test; create function test.answer() returns int language sql as 'select 42';");
    runner.install(superuser_settings(), db.name());

    // Unqualified pgTAP functions and test.answer() resolve through PGOPTIONS.
    dir.write("tests/schema/a.sql",
              "select plan(4);\nselect ok(true, 'first');\nselect todo('later', 1);\nselect ok(false, 'todo');\n"
              "select skip('not today', 1);\nselect is(answer(), 42, 'answer');\nselect * from finish();\n");
    SuiteRun run = runner.run(options_for(db.name(), {dir.path() / "tests/schema"}, true));
    EXPECT_TRUE(run.passed) << run.report->dump();
    // pg_prove closes a passing file with a bare "ok" line of its own, which
    // is no test.
    EXPECT_EQ(*run.report, tap_summary_json({4, 4, 0, 1}, true));

    // `--recurse` finds the nested file. Its plan of 2 adds one failure and one pass, so the
    // totals become planned 6, passed 5, failed 1 and tests 6.
    dir.write("tests/schema/nested/b.sql", "select plan(2);\nselect ok(false, 'broken');\nselect pass('x');\n"
                                           "select * from finish();\n");
    RunOptions options = options_for(db.name(), {dir.path() / "tests/schema"}, true);
    // Two parallel jobs still produce one summary summed over both files.
    options.jobs = 2;
    run = runner.run(options);
    EXPECT_FALSE(run.passed);
    const auto& summary = run.report->at("summary");
    EXPECT_EQ(summary.at("ok"), false);
    EXPECT_EQ(summary.at("failed"), 1);
    EXPECT_EQ(summary.at("passed"), 5);
    EXPECT_EQ(summary.at("skipped"), 1);
    EXPECT_EQ(summary.at("tests"), 6);
    EXPECT_EQ(summary.at("planned"), 6);

    EXPECT_FALSE(runner.run(options_for(db.name(), {dir.path() / "tests/schema"}, false)).passed);
}

}  // namespace
}  // namespace kelm
