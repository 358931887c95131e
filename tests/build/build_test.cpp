// The test build against the scratch cluster with the real exporter,
// formatter and vyt: full builds, reuse, fabricator reloads, recreation,
// verification with drift, and the failures that stop the pipeline.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "build/build.hpp"
#include "db/query.hpp"
#include "support/support.hpp"
#include "tools/formatter.hpp"
#include "verbs/object_comparison.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

// Superuser arguments for a database on the scratch cluster, reached through its socket directory;
// the port string is parsed with std::stoi, so a non-numeric port throws.
DatabaseArguments settings_for(const std::string& db) {
    const auto& pg = scratch_pg();
    DatabaseArguments args;
    args.host = pg.socket_dir();
    args.port = static_cast<std::uint16_t>(std::stoi(pg.port()));
    args.user = pg.superuser();
    args.password = pg.superuser_password();
    args.database = db;
    return args;
}

// Two tables joined by a foreign key, a materialized view over items and a function counting
// items; the test file asserts on item_count and item_names.
const char* const kSchema = R"(
create schema app;
create table app.items (id integer primary key, name text not null);
create table app.tags (id integer primary key, item_id integer not null references app.items (id), label text not null);
create materialized view app.item_names as select name from app.items;
create function app.item_count() returns bigint language sql stable as $$ select count(*) from app.items $$;
)";

// A repository exported from a database built with kSchema, with seeds, hooks,
// fabricators and one test file.
class TestBuild : public ::testing::Test {
protected:
    void SetUp() override {
        {
            // The source database lives only for this block and is dropped once the export has
            // written the repository.
            ScratchDatabase source("tbsrc");
            source.run(kSchema);
            export_repository(source.name(), repo());
        }
        // Seeds give two items and the post-build hook adds a third, so item_count() is 3 only if
        // both ran, and item_names has 3 rows only if it was refreshed after the hook.
        dir.write("seeds/app/items.csv", "id,name\n1,apple\n2,pear\n");
        dir.write("seeds/app/tags.csv", "id,item_id,label\n1,1,fruit\n");
        // The preflight creates citext; the first test then checks pg_extension for it.
        dir.write("config/preflight.sql", "create extension if not exists citext;\n");
        dir.write("config/post_build.sql", "insert into app.items values (3, 'plum');\n");
        // b.sql inserts into the table that a/one.sql creates, so the assertion of two marks
        // passes only when a/one.sql runs first.
        dir.write("tests/fabricators/a/one.sql",
                  "create schema test;\ncreate table test.marks (n integer);\ninsert into test.marks values (1);\n");
        dir.write("tests/fabricators/b.sql", "insert into test.marks values (2);\n");
        // Three tests, which matches the summary count of 3 passed in the first build.
        dir.write("tests/schema/items.sql",
                  "-- test: seeded and hooked\nselect assert_equal(app.item_count(), 3);\n"
                  "-- test: view refreshed\nselect assert_row_count('select * from app.item_names', 3);\n"
                  "-- test: fabricators\nselect assert_row_count('select * from test.marks', 2);\n");
        // The pipeline creates the database itself; the guard only drops it.
        psql("drop database \"" + db.name() + "\"");
    }

    fs::path repo() const { return dir.path() / "schema"; }

    // Fresh options for each build, since the formatter and runner are held by unique_ptr and
    // cannot be shared between copies.
    BuildOptions options() const {
        BuildOptions o;
        o.repo = repo();
        o.settings = settings_for(db.name());
        o.tools.formatter = std::make_unique<TovnFormatter>("tovn");
        o.runner = std::make_unique<VytRunner>(bin_dir() / "vyt");
        o.seeds = dir.path() / "seeds";
        // work_mem is the only configured setting; the first build reads it back from
        // pg_db_role_setting, and the drift test changes it.
        o.config.settings = {{"work_mem", "'8MB'"}};
        o.json = true;
        // Given the built database's name, it compares that database with the repository, as
        // run_tests does.
        o.compare = [repo = repo()](const ObjectSet& repository, const ObjectSet& exported,
                                    const std::string& database, const HelperTools& tools) {
            const Source source{repo, settings_for(database), std::nullopt, std::nullopt, std::nullopt};
            ObjectComparison comparison = object_comparison(source, tools);
            return compare_objects(comparison, repository, exported);
        };
        return o;
    }

    TestOutcome build(const BuildOptions& o) {
        // Cleared first, so events.front() is always the current build's first event.
        events.clear();
        return build_test_database(o, [this](TestEvent e) { events.push_back(std::move(e)); });
    }

    std::vector<std::string> step_names(const TestOutcome& outcome) const {
        std::vector<std::string> names;
        for (const auto& s : outcome.steps) names.push_back(s.name);
        return names;
    }
    std::vector<std::string> started_steps() const {
        std::vector<std::string> names;
        for (const auto& e : events)
            if (auto* s = std::get_if<test_event::StepStarted>(&e)) names.push_back(s->name);
        return names;
    }

    TempDir dir;
    ScratchDatabase db{"tbuild"};
    std::vector<TestEvent> events;
};

TEST_F(TestBuild, FullBuildThenReuseThenReloadFabricators) {
    // SetUp dropped the database, so the first build runs all nine steps and reports them in the
    // same order as it starts them.
    TestOutcome first = build(options());
    EXPECT_TRUE(first.passed) << first.suite->dump(2);
    EXPECT_TRUE(first.rebuilt);
    EXPECT_EQ(first.database, db.name());
    const std::vector<std::string> full{"Creating database",       "Provisioning extensions",
                                        "Loading schema",          "Applying database settings",
                                        "Loading seeds",           "Running post-build hooks",
                                        "Refreshing materialized views", "Loading fabricators",
                                        "Installing vyt assertions"};
    EXPECT_EQ(step_names(first), full);
    EXPECT_EQ(started_steps(), full);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::get<test_event::Building>(events.front()).database, db.name());
    EXPECT_GT(first.build_elapsed.count(), 0);
    EXPECT_FALSE(first.verify_differences.has_value());
    EXPECT_EQ(first.suite->at("summary").at("passed"), 3);
    EXPECT_EQ(psql("select setconfig from pg_db_role_setting s join pg_database d on d.oid = s.setdatabase "
                   "where d.datname = '" + db.name() + "'"),
              "{work_mem=8MB}\n");
    EXPECT_EQ(db.run("select count(*) from pg_extension where extname = 'citext'"), "1\n");

    // Reused as it is: only the runner's step.
    db.run("insert into test.marks values (3)");
    // Without a rebuild the extra row in test.marks survives, so the fabricators assertion sees
    // three rows.
    TestOutcome reused = build(options());
    EXPECT_FALSE(reused.rebuilt);
    EXPECT_EQ(step_names(reused), std::vector<std::string>{"Installing vyt assertions"});
    EXPECT_EQ(reused.build_elapsed.count(), 0);
    EXPECT_EQ(std::get<test_event::Reusing>(events.front()).database, db.name());
    EXPECT_FALSE(reused.passed);  // three marks now
    EXPECT_TRUE(std::none_of(events.begin(), events.end(),
                             [](const TestEvent& e) { return std::holds_alternative<test_event::Ready>(e); }));

    // Reloading makes the fabricators assertion pass again, so test.marks is back to two rows
    // without a rebuild.
    BuildOptions reload = options();
    reload.reload_fabricators = true;
    TestOutcome reloaded = build(reload);
    EXPECT_FALSE(reloaded.rebuilt);
    EXPECT_TRUE(reloaded.passed);
    EXPECT_EQ(step_names(reloaded), (std::vector<std::string>{"Loading fabricators", "Installing vyt assertions"}));
    // build_elapsed equals the time of the first step, the fabricator load, so the runner's step
    // is not counted in it.
    EXPECT_EQ(reloaded.build_elapsed, reloaded.steps[0].elapsed);
    EXPECT_EQ(std::get<test_event::ReloadingFabricators>(events.front()).database, db.name());
}

TEST_F(TestBuild, RecreateDisconnectsOthersAndVerifyCountsDrift) {
    BuildOptions o = options();
    o.verify = true;
    // A fixed seed is reported back in the outcome, in the suite's JSON and in a note that gives
    // the replay flag.
    o.seed = 5;
    TestOutcome clean = build(o);
    EXPECT_TRUE(clean.passed);
    EXPECT_EQ(clean.verify_differences, 0u);
    EXPECT_EQ(clean.seed, 5u);
    EXPECT_EQ(clean.suite->at("seed"), 5);
    // Verification steps are announced but not listed.
    const auto started = started_steps();
    // Takes the last four started steps, so verification must be announced after every build step.
    EXPECT_EQ(std::vector<std::string>(started.end() - 4, started.end()),
              (std::vector<std::string>{"Exporting the built database", "Formatting the export",
                                        "Diffing against the source", "Checking database settings"}));
    EXPECT_EQ(clean.steps.back().name, "Installing vyt assertions");
    EXPECT_NE(std::find(events.begin(), events.end(),
                        TestEvent{test_event::Note{"Test-file order seeded with 5 (replay with --seed 5)."}}),
              events.end());

    // Drift: an extra table, a setting not configured and one changed; the
    // schemas "test" and "vyt" never count.
    db.run("create table app.extra (id integer); create schema vyt; create table vyt.results (n integer);"
           "create table test.more (n integer);");
    psql("alter database \"" + db.name() + "\" set statement_timeout = '1min'");
    psql("alter database \"" + db.name() + "\" set work_mem = '16MB'");
    // The database is reused, and verification finds the extra app table plus two drifted
    // settings.
    TestOutcome drifted = build(o);
    EXPECT_FALSE(drifted.passed);
    EXPECT_EQ(drifted.verify_differences, 3u);
    std::vector<SettingDrift> drifts;
    for (const auto& e : events)
        if (auto* d = std::get_if<test_event::Drift>(&e)) drifts.push_back(d->drift);
    // work_mem, which differs from the configuration, is reported ahead of the unconfigured
    // statement_timeout, although statement_timeout was altered first.
    EXPECT_EQ(drifts, (std::vector<SettingDrift>{{"work_mem", SettingDriftKind::DiffersFromConfig},
                                                 {"statement_timeout", SettingDriftKind::NotInConfig}}));

    // --recreate with another session connected.
    ProgramResult holder;
    // Holds a session on the database with an hour-long pg_sleep, so that recreation has a
    // connection it must end.
    std::thread other([&] {
        const auto& pg = scratch_pg();
        holder = run_program({"psql", "-h", pg.socket_dir(), "-p", pg.port(), "-U", pg.superuser(), "-d", db.name(),
                              "-c", "select pg_sleep(3600)"},
                             {{"PGPASSWORD", pg.superuser_password()}});
    });
    // The forced drop ends that session long before its hour is up.
    EXPECT_TRUE(wait_until("the other session is connected", [&] {
        // Waits until the sleeping query shows in pg_stat_activity, so the recreate build starts
        // only after the other session is connected.
        return psql("select count(*) from pg_stat_activity where query like 'select pg_sleep%' and datname = '" +
                    db.name() + "'") != "0\n";
    }));
    o.recreate = true;
    TestOutcome recreated = build(o);
    // Returns once psql exits, which the forced drop causes well before the hour ends.
    other.join();
    EXPECT_NE(holder.exit_code, 0);  // its session was ended by the forced drop
    EXPECT_TRUE(recreated.rebuilt);
    EXPECT_TRUE(recreated.passed);
    EXPECT_EQ(recreated.verify_differences, 0u);
}

TEST_F(TestBuild, FailuresStopThePipeline) {
    {
        // With PGDATABASE empty and no database in the settings, the build fails before any event
        // is sent.
        EnvVar pgdatabase("PGDATABASE", "");
        BuildOptions o = options();
        o.settings.database.reset();
        EXPECT_EQ(error_of([&] { build(o); }).message(), "no target database: pass -d/--database or set PGDATABASE");
        EXPECT_TRUE(events.empty());
    }
    {
        EnvVar pgdatabase("PGDATABASE", db.name());
        BuildOptions o = options();
        // An empty name is refused just like a missing one, even when PGDATABASE is set; only an
        // unset name falls back to the variable.
        o.settings.database = "";
        EXPECT_EQ(error_of([&] { build(o); }).message(), "no target database: pass -d/--database or set PGDATABASE");
        o.settings.database.reset();
        EXPECT_TRUE(build(o).passed);  // PGDATABASE names the target
    }

    // The second fabricator fails: the step's error, no StepFinished, the first
    // one's effects stay.
    dir.write("tests/fabricators/c.sql", "insert into test.marks values ('not a number');\n");
    BuildOptions reload = options();
    reload.reload_fabricators = true;
    // The first entry of the error chain names the fabricator file that failed.
    const auto chain = error_chain([&] { build(reload); });
    EXPECT_EQ(chain.front(), "running " + (dir.path() / "tests/fabricators/c.sql").string());
    // Two rows remain, so the fabricators that ran before the failure were not rolled back with
    // it.
    EXPECT_EQ(db.run("select count(*) from test.marks"), "2\n");
    EXPECT_TRUE(std::holds_alternative<test_event::StepStarted>(events.back()));
    fs::remove(dir.path() / "tests/fabricators/c.sql");

    // With tests/schema gone and no tests/global, no test root exists; writing tests/global alone
    // is then enough for a build to pass.
    fs::remove_all(dir.path() / "tests/schema");
    EXPECT_EQ(error_of([&] { build(options()); }).message(),
              "no test roots found: expected tests/schema and/or tests/global under " + dir.path().string());
    dir.write("tests/global/any.sql", "select 1;\n");
    EXPECT_TRUE(build(options()).passed);
}

TEST(RefreshBlock, RetriesViewsThatDependOnOthersAndReportsTheRest) {
    ScratchDatabase db("refresh");
    DatabaseClient client = connect_database(settings_for(db.name()));
    // b2 reads t and a reads b2, both created with no data, so a can be refreshed only after b2
    // has been.
    db.run("create table t (n integer); insert into t values (1);"
           "create materialized view b2 as select n from t with no data;"
           "create materialized view a as select n from b2 with no data;"
           // The catalog rewritten in name order, so that a sequential scan
           // meets a, which rests on b2, first: where a rewritten row would
           // land is the server's choice.
           "cluster pg_class using pg_class_relname_nsp_index;");
    const std::string order = "select array_agg(relname) from pg_class where relkind = 'm'";
    // Confirms the scan really meets a before b2; otherwise the retry path would not be exercised.
    ASSERT_EQ(db.run(order), "{a,b2}\n");
    // One run of the block populates both views, although a came first and failed until b2 was
    // populated.
    execute_in_transaction(client, refresh_materialized_views_sql());
    EXPECT_EQ(db.run("select string_agg(relname || ':' || relispopulated, ',' order by relname) from pg_class "
                     "where relkind = 'm'"),
              "a:true,b2:true\n");

    // bad divides by the row count of an empty table, so every retry fails and the view is
    // reported by its qualified name.
    db.run("create table z (n integer); create materialized view bad as select 1 / count(*) as x from z with no data;");
    const auto message = error_of([&] { execute_in_transaction(client, refresh_materialized_views_sql()); }).message();
    EXPECT_NE(message.find("Failed to refresh materialized views: {public.bad}"), std::string::npos) << message;
}

TEST(SqlFiles, ReadingAndRunningFailuresNameTheFile) {
    ScratchDatabase db("sqlfile");
    DatabaseClient client = connect_database(settings_for(db.name()));
    TempDir dir;
    // A missing file gives an error chain that starts with the file being read and ends with the
    // operating system's message.
    const auto missing = error_chain([&] { run_sql_file(dir.path() / "none.sql", client); });
    EXPECT_EQ(missing.front(), "reading " + (dir.path() / "none.sql").string());
    EXPECT_EQ(missing.back(), "No such file or directory (os error 2)");

    // All or nothing: the first statement is rolled back with the second.
    auto file = dir.write("two.sql", "create table one (n integer);\nselect * from nowhere;\n");
    EXPECT_EQ(error_chain([&] { run_sql_file(file, client); }).front(), "running " + file.string());
    EXPECT_EQ(db.run("select count(*) from pg_class where relname = 'one'"), "0\n");
}

TEST(TestRoots, SchemaThenGlobalAndDistinctSeeds) {
    // tests/schema is listed before tests/global under the base; two draws of random_seed are
    // expected to differ.
    EXPECT_EQ(test_root_paths("base"), (std::vector<fs::path>{"base/tests/schema", "base/tests/global"}));
    EXPECT_NE(random_seed(), random_seed());
}

}  // namespace
}  // namespace kelm
