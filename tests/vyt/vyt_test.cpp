// vyt end to end against the scratch cluster: installing the assertions,
// running passing and failing files, the JSON and text reports, isolation of
// tests and files, seeded order and usage errors.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

// vyt takes its connection only from these environment variables.
std::map<std::string, std::string> pg_env(const std::string& db) {
    const auto& pg = scratch_pg();
    return {{"PGHOST", pg.socket_dir()},
            {"PGPORT", pg.port()},
            {"PGUSER", pg.superuser()},
            {"PGPASSWORD", pg.superuser_password()},
            {"PGDATABASE", db}};
}

ProgramResult vyt(const std::vector<std::string>& args, const std::string& db) {
    std::vector<std::string> argv{(bin_dir() / "vyt").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, pg_env(db));
}

// Each test starts with two rows in public.items and the assertions installed in schema test.
class VytTest : public ::testing::Test {
protected:
    void SetUp() override {
        db.run("create table public.items (id integer primary key, name text not null);"
               "insert into public.items values (1, 'one'), (2, 'two');");
        auto r = vyt({"install"}, db.name());
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    ScratchDatabase db{"vyt"};
    TempDir dir;
};

TEST_F(VytTest, VersionAndUsage) {
    auto v = run_program({(bin_dir() / "vyt").string(), "--version"});
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_EQ(v.out, "vyt 0.13.0\n");

    // Every usage error exits 2 with nothing on standard output. The cases are --json without a
    // path, an unknown flag, a non-numeric -j and a path that does not exist.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--json"}, {"--bogus", "x"}, {"-j", "many", "x"}, {"--json", (dir.path() / "missing").string()}}) {
        auto r = vyt(args, db.name());
        EXPECT_EQ(r.exit_code, 2) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_NE(r.err.find("vyt: "), std::string::npos);
    }
}

TEST_F(VytTest, InstallIsRepeatableAndFailsOnAMissingDatabase) {
    auto again = vyt({"install"}, db.name());
    EXPECT_EQ(again.exit_code, 0) << again.err;
    // A second install leaves the same eight functions in schema test rather than adding more.
    EXPECT_EQ(db.run("select count(*) from pg_proc where pronamespace = 'test'::regnamespace"), "8\n");

    auto missing = vyt({"install"}, "vyt_no_such_database");
    // A connection failure exits 1, unlike the exit status 2 for usage errors.
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("vyt_no_such_database"), std::string::npos) << missing.err;
}

TEST_F(VytTest, JsonReportCountsPassesFailuresAndFileErrors) {
    // The lines before the first marker are setup shared by the file's tests. Each test's changes
    // are undone, so the "rows are back" test sees the three rows again.
    dir.write("schema/a/items.sql", R"(
-- setup shared by the tests below
insert into items values (3, 'three');
-- test: three rows
select test.assert_row_count('select * from items', 3);
-- test: deletes stay inside their test
delete from items;
select test.assert_row_count('select * from items', 0, 'emptied');
-- test: rows are back
select test.assert_equal((select count(*) from items), 3, 'count after rollback');
-- test: wrong count
select test.assert_equal((select count(*) from items), 5, 'count is five');
-- test: raises
select test.assert_raises('insert into items values (1, ''dup'')', '23505');
select test.assert_no_error('select 1');
select test.assert_true(true); select test.assert_false(false); select test.assert_not_equal(1, 2);
-- test: plain error
select * from no_such_table;
)");
    // The counts below follow from these files. notes.txt is not a .sql file, leaving 3 files. The
    // test count is 6 + 1 = 7. The five passes are the four items tests that pass plus b_whole.
    // The two failures are wrong count and plain error. The one file error is c_broken.
    dir.write("schema/b_whole.sql", "select test.assert_true(exists (select 1 from items where id = 2));\n");
    dir.write("schema/c_broken.sql", "select from nowhere_at_all;\n-- test: never runs\nselect 1;\n");
    dir.write("schema/notes.txt", "not a test\n");

    auto r = vyt({"--json", (dir.path() / "schema").string()}, db.name());
    ASSERT_EQ(r.exit_code, 1) << r.err;
    const auto report = nlohmann::json::parse(r.out);
    const auto& summary = report.at("summary");
    EXPECT_EQ(summary.at("ok"), false);
    EXPECT_EQ(summary.at("files"), 3);
    EXPECT_EQ(summary.at("tests"), 7);
    EXPECT_EQ(summary.at("passed"), 5);
    EXPECT_EQ(summary.at("failed"), 2);
    EXPECT_EQ(summary.at("errors"), 1);
    EXPECT_TRUE(report.at("seed").is_null());

    const auto& files = report.at("files");
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].at("path"), (dir.path() / "schema/a/items.sql").string());
    const auto& tests = files[0].at("tests");
    ASSERT_EQ(tests.size(), 6u);
    EXPECT_EQ(tests[2].at("ok"), true);
    EXPECT_EQ(tests[3].at("name"), "wrong count");
    EXPECT_EQ(tests[3].at("line"), 11);
    // A failure message is the assertion's own message followed by expected and got values.
    EXPECT_EQ(tests[3].at("message"), "count is five: expected '5', got '3'");
    EXPECT_EQ(tests[4].at("ok"), true) << tests[4].dump();
    EXPECT_NE(tests[5].at("message").get<std::string>().find("no_such_table"), std::string::npos);

    EXPECT_EQ(files[1].at("ok"), true);
    // A whole-file test is named after the file.
    EXPECT_EQ(files[1].at("tests")[0].at("name"), "b_whole.sql");
    EXPECT_EQ(files[2].at("ok"), false);
    // c_broken's setup fails, so the file gets an error prefixed "setup: " and none of its tests
    // run.
    EXPECT_NE(files[2].at("error").get<std::string>().find("setup: "), std::string::npos);
    EXPECT_TRUE(files[2].at("tests").empty());

    // Nothing a test did survives the run.
    EXPECT_EQ(db.run("select count(*) from items"), "2\n");
}

TEST_F(VytTest, TextReportVerbosityAndExitStatus) {
    dir.write("t/pass.sql", "-- test: first\nselect test.assert_true(true);\n-- test: second\nselect 1;\n");
    auto quiet = vyt({"--search-path", "test,public", dir.path().string() + "/t"}, db.name());
    EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
    // Without -v only a per-file ok line is printed, not the per-test lines.
    EXPECT_NE(quiet.out.find("ok   "), std::string::npos);
    EXPECT_EQ(quiet.out.find("ok 1 - first"), std::string::npos);
    EXPECT_NE(quiet.out.find("1 file(s), 2 test(s): 2 passed, 0 failed\nPASS\n"), std::string::npos) << quiet.out;

    auto verbose = vyt({"-vv", dir.path().string() + "/t"}, db.name());
    // -vv prints one line per test, indented four spaces. "second" passes with no assertion
    // because it raises no error.
    EXPECT_NE(verbose.out.find("    ok 1 - first\n    ok 2 - second\n"), std::string::npos) << verbose.out;

    dir.write("t/fail.sql", "-- test: nope\nselect test.fail('broken on purpose');\n");
    auto failing = vyt({dir.path().string() + "/t"}, db.name());
    EXPECT_EQ(failing.exit_code, 1);
    // The failure line names the test, its marker line and the message passed to test.fail.
    EXPECT_NE(failing.out.find("not ok 1 - nope (line 1): broken on purpose"), std::string::npos) << failing.out;
}

TEST_F(VytTest, SearchPathJobsAndSeededOrder) {
    // Without "test" on the search path the unqualified assertion is unknown.
    dir.write("s/uses_path.sql", "select assert_true(true);\n");
    // Only the search path differs between these two runs, and it decides whether the unqualified
    // assertion resolves.
    auto off = vyt({"--json", "--search-path", "public", (dir.path() / "s").string()}, db.name());
    EXPECT_EQ(off.exit_code, 1);
    auto on = vyt({"--json", "--search-path", "test,public", (dir.path() / "s").string()}, db.name());
    EXPECT_EQ(on.exit_code, 0) << on.out;

    // Eight files make it very unlikely that the seeded order equals the sorted one.
    for (int i = 0; i < 8; ++i) dir.write("s/f" + std::to_string(i) + ".sql", "select test.assert_true(true);\n");
    const auto order = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> args{"--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back((dir.path() / "s").string());
        auto r = vyt(args, db.name());
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        std::vector<std::string> paths;
        const auto report = nlohmann::json::parse(r.out);
        for (const auto& f : report.at("files")) paths.push_back(f.at("path"));
        return std::make_pair(paths, report.at("seed"));
    };
    // Without a seed the files run in sorted path order and the report's seed is null.
    const auto plain = order({});
    EXPECT_TRUE(std::is_sorted(plain.first.begin(), plain.first.end()));
    // The same seed gives the same file order with or without -j 4, so the reported order does not
    // depend on the job count.
    const auto seeded = order({"--seed", "7", "-j", "4"});
    EXPECT_EQ(seeded.second, 7);
    EXPECT_EQ(seeded.first, order({"--seed", "7"}).first);
    EXPECT_NE(seeded.first, plain.first);
    // Shuffling reorders the files without dropping or repeating any of them.
    EXPECT_EQ(std::set(seeded.first.begin(), seeded.first.end()), std::set(plain.first.begin(), plain.first.end()));
}

}  // namespace
}  // namespace kelm
