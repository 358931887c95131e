// kelm test end to end: a repository with fabricators, a post-build hook and
// test files, run with vyt and with pg_prove, in text and JSON mode, with
// --verify, reuse and --recreate.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "deploy/bookkeeping.hpp"
#include "main/test_handler.hpp"
#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

const char* const kShop = R"(
create schema shop;
create table shop.products (id integer primary key, name text not null, price numeric(8, 2) not null);
create function shop.total() returns numeric language sql stable as $$ select coalesce(sum(price), 0) from shop.products $$;
)";

// Creates a stable SQL function that sums the prices. With the two seed rows at 2.50 and 4.00, the
// total is 6.50, which the seeded-total tests assert.
class TestVerb : public ::testing::Test {
protected:
    // The source database only lives long enough to export its schema tree into the temp
    // directory, and the tests need nothing from it afterwards.
    void SetUp() override {
        {
            ScratchDatabase source("tvsrc");
            source.run(kShop);
            export_repository(source.name(), tree());
        }
        // Seed rows for shop.products. The prices add up to the 6.50 that the seeded-total tests
        // expect.
        dir.write("seeds/shop/products.csv", "id,name,price\n1,tea,2.50\n2,cake,4.00\n");
        // A table the repository does not declare; only the exclusions file
        // keeps it out of the verification.
        dir.write("config/post_build.sql", "create table shop.scratch_log (n integer);\n");
        // The pattern scratch_* in schema shop matches scratch_log. Removing this file later makes
        // the verification report the hook's table as a difference.
        dir.write("config/exclusions.toml", "[[objects]]\nschema = \"shop\"\nname = \"scratch_*\"\n");
        // Drops the fixture's database so the first kelm test run has to create it and shows the
        // "Creating database" step. The db object still supplies the name and later runs queries
        // in the rebuilt database.
        psql("drop database \"" + db.name() + "\"");
    }

    // The tests, config and seeds directories sit beside this tree in the same temp directory. The
    // spelling test below shows kelm finds them relative to the tree.
    fs::path tree() const { return dir.path() / "schema"; }

    // Runs the binary's test verb against the scratch cluster over its socket as the superuser,
    // with the extra arguments appended after -d. The PG* connection variables are unset so the
    // inherited environment cannot choose another server, user or database.
    ProgramResult kelm(const std::vector<std::string>& extra) const {
        const auto& pg = scratch_pg();
        std::vector<std::string> argv{kelm_binary().string(), "test",          tree().string(), "-h",
                                      pg.socket_dir(),        "-p", pg.port(), "-U",            pg.superuser(),
                                      "-d",                   db.name()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_program(argv, {}, {"PGPASSWORD", "PGHOST", "PGPORT", "PGUSER", "PGDATABASE"});
    }

    TempDir dir;
    ScratchDatabase db{"tverb"};
};

TEST_F(TestVerb, VytSuiteInTextAndJsonWithVerifyAndReuse) {
    // The fabricator inserts a product with id max(id) + 1 and price 1. After add_product('jam')
    // the total goes from 6.50 to 7.50.
    dir.write("tests/fabricators/products.sql",
              "create schema test;\n"
              "create function test.add_product(p_name text) returns integer language sql as\n"
              "$$ insert into shop.products select max(id) + 1, p_name, 1 from shop.products returning id $$;\n");
    // Each "-- test:" line starts a named test, so this file holds two tests. The second one
    // relies on the fabricator loaded above.
    dir.write("tests/schema/shop/total.sql",
              "-- test: seeded total\nselect assert_equal(shop.total(), 6.50);\n"
              "-- test: fabricated product counts\nselect add_product('jam');\nselect assert_equal(shop.total(), 7.50);\n");

    // The database was dropped in SetUp, so this run builds it from scratch.
    auto first = kelm({"--verify"});
    ASSERT_EQ(first.exit_code, 0) << first.err << first.out;
    // Builds a progress-line prefix: two spaces, the name, dots padding the name to 38 columns,
    // then a space. For example, "Loading schema" (14 characters) gets 24 dots. This is only valid
    // for names of at most 38 characters.
    const auto step = [](const std::string& name) { return "  " + name + " " + std::string(38 - name.size(), '.') + " "; };
    EXPECT_TRUE(first.err.starts_with("Building " + db.name() + " from the declarative source...\n" +
                                      step("Creating database")))
        << first.err;
    // Only the presence of each line on standard error is checked, not their order.
    for (const std::string& line : {step("Loading schema"), step("Running post-build hooks"),
                                    step("Installing vyt assertions"), std::string("Verifying against the repository...\n"),
                                    step("Diffing against the source")}) {
        EXPECT_NE(first.err.find(line), std::string::npos) << line << "\n" << first.err;
    }
    EXPECT_NE(first.err.find("Ready in "), std::string::npos);
    // Progress goes to standard error, while the verify result and overall verdict end standard
    // output.
    EXPECT_TRUE(first.out.ends_with("\nVerify: database matches the repository.\nOverall: PASS\n")) << first.out;

    // Reused; the seed replaces a drawn one and reaches the runner.
    auto json = kelm({"--json", "--random", "--seed", "7", "--jobs", "0"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    // A reused build in JSON mode writes nothing to standard error.
    EXPECT_EQ(json.err, "");
    const auto report = nlohmann::json::parse(json.out);
    EXPECT_EQ(report.at("build").at("database"), db.name());
    // Reuse skips the build, so it reports zero seconds and a single step: the vyt assertions are
    // installed again.
    EXPECT_EQ(report.at("build").at("rebuilt"), false);
    EXPECT_EQ(report.at("build").at("seconds"), 0.0);
    EXPECT_EQ(report.at("build").at("steps").size(), 1u);
    EXPECT_EQ(report.at("build").at("steps")[0].at("name"), "Installing vyt assertions");
    // The seed appears twice: at the top of the report and inside the runner's own suite report.
    EXPECT_EQ(report.at("seed"), 7);
    EXPECT_EQ(report.at("suite").at("seed"), 7);
    EXPECT_EQ(report.at("suite").at("summary").at("passed"), 2);
    EXPECT_EQ(report.at("summary").at("ok"), true);
    // Without --verify the verify member is null rather than an empty result.
    EXPECT_TRUE(report.at("verify").is_null());

    // A failing test fails the run; without --verify nothing is summarised.
    dir.write("tests/global/broken.sql", "select assert_true(false, 'always broken');\n");
    auto failing = kelm({});
    EXPECT_EQ(failing.exit_code, 1);
    // The reuse notice is followed by a blank line and is the first thing on standard error.
    EXPECT_TRUE(failing.err.starts_with("Reusing " + db.name() + " (pass --recreate to rebuild).\n\n")) << failing.err;
    EXPECT_NE(failing.out.find("always broken"), std::string::npos) << failing.out;  // the runner's own report
    EXPECT_EQ(failing.out.find("Overall"), std::string::npos);

    // --recreate builds afresh; without the exclusions file the hook's table
    // is a difference.
    fs::remove(dir.path() / "tests/global/broken.sql");
    fs::remove(dir.path() / "config/exclusions.toml");
    // -r is the short form of --recreate. The exit status is 1 because of the verification, even
    // though the suite itself passes.
    auto rebuilt = kelm({"-r", "--verify", "--json"});
    EXPECT_EQ(rebuilt.exit_code, 1) << rebuilt.err;
    const auto rebuilt_report = nlohmann::json::parse(rebuilt.out);
    EXPECT_EQ(rebuilt_report.at("build").at("rebuilt"), true);
    // Each difference is named, as kelm verify names it.
    EXPECT_EQ(rebuilt_report.at("verify"),
              (nlohmann::json{{"differences", 1},
                              {"objects", {{{"action", "drop"}, {"destructive", true},
                                            {"detail", "the table is dropped with its rows (table_drop; table_rename if it is renamed)"},
                                            {"object", "table \"shop\".\"scratch_log\""}}}},
                              {"ok", false}}));
    // This run has no -r, so it reuses the rebuilt database and reports the same difference in
    // text form.
    auto text = kelm({"--verify"});
    EXPECT_EQ(text.exit_code, 1);
    EXPECT_TRUE(text.out.ends_with("\n  drop    destructive  table \"shop\".\"scratch_log\" \u2014 the table is "
                                   "dropped with its rows (table_drop; table_rename if it is renamed)\n"
                                   "Verify: 1 difference(s) from the repository.\nOverall: FAIL\n"))
        << text.out;
    // The overall summary fails while the suite's own summary stays ok: verification alone decides
    // here.
    EXPECT_EQ(rebuilt_report.at("summary").at("ok"), false);
    EXPECT_EQ(rebuilt_report.at("suite").at("summary").at("ok"), true);
}

// A file as people write it (a serial column, a lower-case type name, an
// inline reference) is what the built database holds: --verify decides so as
// kelm verify does, not by comparing texts.
TEST_F(TestVerb, VerifyAgreesWithTheVerifyVerbOnHandWrittenFiles) {
    // Uses SERIAL, an upper-case INT and an inline REFERENCES. The built catalog spells these
    // differently from the file, so a text comparison would report differences.
    dir.write("schema/shop/tables/reviews.sql",
              "CREATE TABLE shop.reviews (\n  id SERIAL PRIMARY KEY,\n"
              "  product_id INT NOT NULL REFERENCES shop.products (id),\n  body varchar(200)\n);\n");
    dir.write("tests/schema/reviews.sql", "-- test: empty\nselect assert_equal((select count(*) from shop.reviews), 0::bigint);\n");
    auto tested = kelm({"--verify"});
    EXPECT_EQ(tested.exit_code, 0) << tested.err << tested.out;
    EXPECT_TRUE(tested.out.ends_with("\nVerify: database matches the repository.\nOverall: PASS\n")) << tested.out;
    // Removes what the build added beyond the repository (the test schema and the hook's table) so
    // that the verify verb sees only the declared objects.
    db.run("drop schema test cascade; drop table shop.scratch_log");
    auto verified = run_kelm("verify", tree(), db.name());
    EXPECT_EQ(verified.exit_code, 0) << verified.err << verified.out;
}

// libpq reads PGSERVICE's service file for every keyword it is not given: a
// child that inherited it would run the tests, and keep its test schema, in
// the service's database, and --verify would export that one.
TEST_F(TestVerb, AServiceInTheEnvironmentReachesNoChild) {
    // The database the service points to. It must end the run without either schema.
    ScratchDatabase other("tvother");
    const auto& pg = scratch_pg();
    // The service file reaches the same cluster as the fixture but names the other database.
    const fs::path services = dir.write("pg_service.conf", "[elsewhere]\nhost=" + pg.socket_dir() + "\nport=" +
                                                               pg.port() + "\nuser=" + pg.superuser() +
                                                               "\ndbname=" + other.name() + "\n");
    // Passes only if the tests run in the built database rather than the service's.
    dir.write("tests/schema/where.sql",
              "-- test: runs in the built database\nselect assert_equal(current_database()::text, '" + db.name() +
                  "');\n");
    std::vector<std::string> argv{kelm_binary().string(), "test", tree().string(), "-h", pg.socket_dir(), "-p",
                                  pg.port(), "-U", pg.superuser(), "-d", db.name(), "--verify"};
    // PGSERVICE, PGSERVICEFILE and PGOPTIONS are set for the child, while the plain connection
    // variables are unset. PGOPTIONS sets search_path to a schema that does not exist.
    const auto r = run_program(argv,
                               {{"PGSERVICE", "elsewhere"}, {"PGSERVICEFILE", services.string()},
                                {"PGOPTIONS", "-c search_path=nowhere"}},
                               {"PGPASSWORD", "PGHOST", "PGPORT", "PGUSER", "PGDATABASE"});
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("Verify: database matches the repository."), std::string::npos) << r.out;
    // Neither the test schema nor the shop schema exists in the other database, so nothing was
    // built, tested or left there.
    EXPECT_EQ(other.run("select count(*) from pg_namespace where nspname in ('test', 'shop')"), "0\n");
}

TEST_F(TestVerb, PgTapRunner) {
    // kelm.toml switches the test runner from vyt to pgtap.
    dir.write("kelm.toml", "[test]\nrunner = \"pgtap\"\n");
    // A pgTAP file that plans two assertions and makes exactly two.
    dir.write("tests/schema/total.sql",
              "select plan(2);\nselect is(shop.total(), 6.50::numeric, 'seeded total');\n"
              "select has_table('shop', 'products', 'products exist');\nselect * from finish();\n");

    // The repository has to create the extension itself.
    auto missing = kelm({});
    // The check for pgtap fails the run before any test file is handed to pg_prove.
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("error: pgtap is not installed in " + db.name() + ": the pgtap runner needs"),
              std::string::npos)
        << missing.err;

    // The preflight hook creates the extension in its own schema.
    dir.write("config/preflight.sql",
              "create schema if not exists extension_pgtap;\ncreate extension if not exists pgtap schema extension_pgtap;\n");
    // -r rebuilds the database so the new preflight hook runs.
    auto passing = kelm({"-r", "--json", "--verify", "--seed", "3"});
    ASSERT_EQ(passing.exit_code, 0) << passing.err << passing.out;
    EXPECT_EQ(passing.err, "");
    const auto report = nlohmann::json::parse(passing.out);
    const auto& steps = report.at("build").at("steps");
    // Extension provisioning comes right after database creation, and the pgtap check is the last
    // build step.
    EXPECT_EQ(steps[1].at("name"), "Provisioning extensions");
    EXPECT_EQ(steps.back().at("name"), "Checking pgtap is installed");
    // The planned count of 2 is the one declared by plan(2).
    EXPECT_EQ(report.at("suite").at("summary").at("planned"), 2);
    EXPECT_EQ(report.at("suite").at("summary").at("failed"), 0);
    EXPECT_EQ(report.at("verify").at("differences"), 0);

    // The seed note, then the runner's own; pg_prove's output on standard output.
    dir.write("tests/schema/wrong.sql", "select plan(1);\nselect ok(false, 'wrong');\nselect * from finish();\n");
    // Both notes are expected on standard error: the seed line first, then the pgtap runner's note
    // that it ignores the seed.
    auto failing = kelm({"--seed", "3", "-v"});
    EXPECT_EQ(failing.exit_code, 1);
    EXPECT_NE(failing.err.find("Test-file order seeded with 3 (replay with --seed 3).\n"
                               "note: --random/--seed is not supported by the pgtap runner (pg_prove has no seeded "
                               "replay); running in file order.\n"),
              std::string::npos)
        << failing.err;
    // pg_prove's TAP line for the failed assertion appears on standard output.
    EXPECT_NE(failing.out.find("not ok 1 - wrong"), std::string::npos) << failing.out;
}

TEST_F(TestVerb, TestRootsHooksAndManagedDatabases) {
    dir.write("tests/schema/shop/total.sql", "-- test: seeded total\nselect assert_equal(shop.total(), 6.50);\n");
    const auto& pg = scratch_pg();
    // Like kelm(), but with a chosen spelling of the repository path and working directory.
    const auto run_in = [&](const std::string& repo, const fs::path& cwd, const std::vector<std::string>& extra) {
        std::vector<std::string> argv{kelm_binary().string(), "test", repo, "-h", pg.socket_dir(), "-p", pg.port(),
                                      "-U", pg.superuser(), "-d", db.name()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_program(argv, {}, {"PGPASSWORD", "PGHOST", "PGPORT", "PGUSER", "PGDATABASE"}, cwd);
    };

    // The test roots hang from the same base directory as the hooks and seeds,
    // however the schema tree path is spelt.
    struct Spelling {
        std::string repo;
        fs::path cwd;
    };
    // Covers an absolute path with a trailing slash, run from the root, and three relative
    // spellings run from the temp directory.
    const Spelling spellings[] = {
        {tree().string() + "/", "/"},
        {"schema/", dir.path()},
        {"./schema/", dir.path()},
        {"schema/.", dir.path()},
    };
    for (const auto& s : spellings) {
        auto r = run_in(s.repo, s.cwd, {"--json"});
        EXPECT_EQ(r.exit_code, 0) << s.repo << "\n" << r.err << r.out;
        // The JSON is parsed only after a successful run, so a failed run is reported by the
        // assertion above instead of by a parse exception.
        if (r.exit_code == 0) {
            EXPECT_EQ(nlohmann::json::parse(r.out).at("suite").at("summary").at("passed"), 1) << s.repo;
        }
    }

    // A hook that cannot be read fails its step instead of passing as empty.
    for (const std::string hook : {"config/post_build.sql", "config/preflight.sql"}) {
        const fs::path path = dir.path() / hook;
        const std::string saved = fs::exists(path) ? read_file(path) : "";
        fs::remove(path);
        // Putting a directory where the hook file should be makes reading it fail with "Is a
        // directory".
        fs::create_directories(path);
        auto r = kelm({"-r"});
        EXPECT_EQ(r.exit_code, 1) << hook;
        EXPECT_TRUE(r.err.ends_with("error: reading " + path.string() + ": Is a directory (os error 21)\n"))
            << r.err;
        // Restores the hook: the directory is removed, and the file is rewritten only if it had
        // content.
        fs::remove(path);
        if (!saved.empty()) dir.write(hook, saved);
    }

    // A database that kelm apply manages is never dropped for a rebuild.
    ASSERT_EQ(kelm({"-r"}).exit_code, 0);
    // The bookkeeping schema plus one deployment row mark the database as managed by kelm apply.
    db.run(bookkeeping_ddl());
    db.run("insert into kelm.deployments (fingerprint, tool_version) values ('aaaaaaaaaaaaaaaa', '0.13.0');");
    auto refused = kelm({"-r"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(refused.err.ends_with(
        "error: refusing to drop database \"" + db.name() +
        "\" for --recreate: it holds kelm deployment records, so it is managed by kelm apply and is not a test "
        "database; name a test database with -d/--database (or PGDATABASE), or drop this one yourself if it really "
        "is disposable\n"))
        << refused.err;
    // The refusal comes before any build step, and the deployment record survives.
    EXPECT_EQ(refused.err.find("Creating database"), std::string::npos) << refused.err;
    EXPECT_EQ(db.run("select count(*) from kelm.deployments"), "1\n");
}

TEST(TestPrinters, EventsSummaryAndJsonReport) {
    using namespace std::chrono;
    // A 10-character name gets 38 − 10 = 28 dots.
    EXPECT_EQ(test_event_text(test_event::StepStarted{std::string(10, 'x')}),
              "  " + std::string(10, 'x') + " " + std::string(28, '.') + " ");
    // A name longer than the 38-column field gets " ... " instead of dot padding.
    EXPECT_EQ(test_event_text(test_event::StepStarted{std::string(40, 'x')}),
              "  " + std::string(40, 'x') + " ... ");
    // A step's elapsed time is printed with one decimal: 1260 ms becomes "1.3s".
    EXPECT_EQ(test_event_text(test_event::StepFinished{"x", milliseconds(1260)}), "1.3s\n");
    EXPECT_EQ(test_event_text(test_event::Ready{seconds(2)}), "Ready in 2.0s.\n\n");
    EXPECT_EQ(test_event_text(test_event::Drift{{"work_mem", SettingDriftKind::DiffersFromConfig}}),
              "  database setting drift: \"work_mem\" differs from config\n");
    EXPECT_EQ(test_event_text(test_event::Drift{{"search_path", SettingDriftKind::NotInConfig}}),
              "  database setting drift: \"search_path\" set but not in config\n");
    EXPECT_EQ(test_event_text(test_event::ReloadingFabricators{"d"}), "Reloading fabricators into d...\n");

    TestOutcome outcome;
    outcome.database = "db";
    // With no verify result set, the summary text is empty. Two differences produce the verify
    // line and an overall FAIL.
    EXPECT_EQ(test_summary_text(outcome), "");
    outcome.verify_differences = 2;
    EXPECT_EQ(test_summary_text(outcome), "\nVerify: 2 difference(s) from the repository.\nOverall: FAIL\n");

    // Rounds to milliseconds: 1.234567891 s becomes 1.235, 400 µs becomes 0.0, and 1500 µs becomes
    // 0.002.
    EXPECT_EQ(rounded_seconds(seconds(1) + nanoseconds(234'567'891)), 1.235);
    EXPECT_EQ(rounded_seconds(microseconds(400)), 0.0);
    EXPECT_EQ(rounded_seconds(microseconds(1500)), 0.002);

    outcome.verify_differences = 0;
    outcome.passed = true;
    outcome.seed = 42;
    outcome.build_elapsed = seconds(2);
    outcome.suite_elapsed = milliseconds(250);
    outcome.steps = {{"Creating database", seconds(1) + nanoseconds(234'567'891)}};
    // The suite keys are given as b then a but printed in sorted order, since nlohmann::json
    // objects are ordered by key.
    outcome.suite = nlohmann::json{{"summary", {{"ok", true}, {"b", 1}, {"a", 2}}}};
    // A two-second build prints as 2.0, the 250 ms suite time becomes the summary's 0.25 seconds,
    // and zero differences give a verify object with an empty list and ok true.
    EXPECT_EQ(test_report_json_text(outcome), R"({
  "build": {
    "database": "db",
    "rebuilt": false,
    "seconds": 2.0,
    "steps": [
      {
        "name": "Creating database",
        "seconds": 1.235
      }
    ]
  },
  "seed": 42,
  "suite": {
    "summary": {
      "a": 2,
      "b": 1,
      "ok": true
    }
  },
  "summary": {
    "ok": true,
    "seconds": 0.25
  },
  "verify": {
    "differences": 0,
    "objects": [],
    "ok": true
  }
})");
    // A default outcome prints null seed, suite and verify, and an empty steps array.
    TestOutcome bare;
    const auto empty = nlohmann::json::parse(test_report_json_text(bare));
    EXPECT_TRUE(empty.at("seed").is_null());
    EXPECT_TRUE(empty.at("suite").is_null());
    EXPECT_TRUE(empty.at("verify").is_null());
    EXPECT_NE(test_report_json_text(bare).find("\"steps\": []"), std::string::npos);
}

}  // namespace
}  // namespace kelm
