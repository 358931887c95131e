// kelm apply across runs that were not clean: a repository written by hand
// (drift compares live with live), a change script stopped halfway and
// resumed by a plain re-run (while an out-of-band change is still caught), a
// first --adopt that failed and is retried, and verify and apply agreeing on
// database settings.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "deploy/bookkeeping.hpp"
#include "deploy/records.hpp"
#include "model/tree.hpp"
#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

// Builds the command line as binary, verb and repository tree, then the superuser connection flags
// for db, then any extra flags, so a test's own flags such as --adopt or --exclusions always come
// last.
ProgramResult kelm_verb(const std::string& verb, const fs::path& tree, const std::string& db,
                        const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{kelm_binary().string(), verb, tree.string()};
    for (auto& a : superuser_cli_args(db)) argv.push_back(a);
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_program(argv, {}, {"PGPASSWORD", "PGHOST", "PGPORT", "PGUSER", "PGDATABASE"});
}

// Runs the apply verb; the default empty extra gives a plain apply with no --adopt or --force.
ProgramResult apply_repo(const fs::path& tree, const std::string& db, const std::vector<std::string>& extra = {}) {
    return kelm_verb("apply", tree, db, extra);
}

// Drops the bookkeeping objects before hashing, so the result can be compared with the fingerprint
// apply prints and stores in kelm.deployments, as the tests below do.
std::string fingerprint_of(const fs::path& tree) {
    ObjectSet objects = read_schema_tree(tree);
    drop_bookkeeping_objects(objects);
    return schema_fingerprint(objects);
}

// Two tables, plus an index on app.other that no change script below names; dropping that index is
// how these tests make out-of-band drift.
const char* const kBase = R"(
create schema app;
create table app.t (id int primary key, note text);
create table app.other (id int primary key, label text);
create index other_label_idx on app.other (label);
)";

// A repository exported from a database built by `sql`, in tovn's form.
struct Repo {
    // dir is declared before tree, so it is already built when tree's initializer calls
    // dir.path(); members are initialised in declaration order, not initializer-list order.
    ScratchDatabase wanted{"recw"};
    TempDir dir;
    fs::path tree = dir.path() / "schema";

    explicit Repo(const std::string& sql) { export_to(sql); }
    // Runs sql on the same wanted database, so a second call adds to what kBase built; the old
    // tree is removed first so files of objects that are gone do not stay in the export.
    void export_to(const std::string& sql) {
        wanted.run(sql);
        fs::remove_all(tree);
        export_repository(wanted.name(), tree);
    }
};

// The fingerprint is taken after the comment is added, and both runs must print it; run 2
// reporting deployment 2 with no drift shows that the changed text alone counts as neither drift
// nor a change.
TEST(ApplyRecovery, HandWrittenRepositoryAppliesTwiceWithoutDriftAndDriftIsStillCaught) {
    Repo repo(kBase);
    // Means the same as the export, but is not its text.
    const fs::path table = repo.tree / "app/tables/t.sql";
    const std::string exported = read_file(table);
    repo.dir.write("schema/app/tables/t.sql", "-- Notes, one per id.\n" + exported);
    const std::string fingerprint = fingerprint_of(repo.tree);

    ScratchDatabase db("rechand");
    for (int run = 1; run <= 2; ++run) {
        auto r = apply_repo(repo.tree, db.name());
        ASSERT_EQ(r.exit_code, 0) << run << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with(fmt::format("Recorded deployment {} (fingerprint {}).\n", run, fingerprint)))
            << r.out;
    }
    // What kelm version reports is still the repository's fingerprint.
    EXPECT_EQ(db.run("select fingerprint from kelm.version()"), fingerprint + "\n");
    // Taking the comment out again changes nothing in the database either.
    repo.dir.write("schema/app/tables/t.sql", exported);
    // Removing the comment again must also apply cleanly.
    ASSERT_EQ(apply_repo(repo.tree, db.name()).exit_code, 0);

    // Only now is there real drift, and the same repository is refused with exit code 1.
    db.run("drop index app.other_label_idx");
    auto drifted = apply_repo(repo.tree, db.name());
    EXPECT_EQ(drifted.exit_code, 1);
    EXPECT_TRUE(drifted.err.starts_with("apply aborted: the database has drifted")) << drifted.err;
}

// The query prints "t|<fingerprint>" only when the deployment's recorded fingerprint equals the
// live fingerprint of its verification row, and both equal the tree's fingerprint.
TEST(ApplyRecovery, ExporterFormRepositoryRecordsTheSameFingerprintForBoth) {
    Repo repo(kBase);
    ScratchDatabase db("recexp");
    ASSERT_EQ(apply_repo(repo.tree, db.name()).exit_code, 0);
    const std::string fingerprint = fingerprint_of(repo.tree);
    EXPECT_EQ(db.run("select d.fingerprint = v.live_fingerprint, d.fingerprint from kelm.deployments d"
                     " join kelm.deployment_verifications v using (deployment_id)"),
              "t|" + fingerprint + "\n");
}

// resumes says whether the re-run after out_of_band is expected to finish the script (exit 0) or
// be refused as drift (exit 1).
struct StoppedScript {
    const char* name;
    const char* out_of_band;  // run between the failed apply and the re-run
    bool resumes;
};

// Lets gtest print a failing case by its name instead of the struct's raw bytes.
void PrintTo(const StoppedScript& c, std::ostream* os) { *os << c.name; }

class ScriptStopped : public ::testing::TestWithParam<StoppedScript> {};

TEST_P(ScriptStopped, AtItsSecondCommandResumesWithoutForce) {
    const StoppedScript& c = GetParam();
    Repo repo(kBase);
    ScratchDatabase db("recres");
    ASSERT_EQ(apply_repo(repo.tree, db.name()).exit_code, 0);

    repo.export_to("alter table app.t add column flag bool;");
    // This row makes the script's second command fail on a duplicate key after column_add has
    // already succeeded, leaving one command applied.
    db.run("insert into app.t (id) values (1)");
    repo.dir.write("changes/001.sql", "column_add:app.t:flag:nullable\n"
                                      "execute_sql:insert into app.t (id) values (1);\n"
                                      "execute_sql:update app.t set flag = true;\n");
    auto failed = apply_repo(repo.tree, db.name());
    ASSERT_EQ(failed.exit_code, 1) << failed.out;
    EXPECT_TRUE(failed.err.starts_with("error: applying change script '001.sql': line 2: duplicate key")) << failed.err;

    // Deleting the row removes the conflict; the case's out-of-band SQL runs in the same call and
    // is empty for the plain re-run.
    db.run(std::string("delete from app.t;") + c.out_of_band);
    auto rerun = apply_repo(repo.tree, db.name());
    if (c.resumes) {
        ASSERT_EQ(rerun.exit_code, 0) << rerun.out << rerun.err;
        EXPECT_TRUE(rerun.out.starts_with("Resuming change script '001.sql' at line 2 (1 command(s) already "
                                          "applied).\nRan 1 change script(s): 001.sql.\n"))
            << rerun.out;
        EXPECT_EQ(db.run("select id, flag from app.t"), "1|t\n");
        // Converged again: the next apply has nothing to do.
        auto again = apply_repo(repo.tree, db.name());
        ASSERT_EQ(again.exit_code, 0) << again.err;
        EXPECT_TRUE(again.out.starts_with("Verified (already converged).")) << again.out;
    } else {
        EXPECT_EQ(rerun.exit_code, 1) << rerun.out;
        EXPECT_TRUE(rerun.err.starts_with("apply aborted: the database has drifted")) << rerun.err;
        // The refused re-run left the stored progress at one applied command.
        EXPECT_EQ(db.run("select line from kelm.change_script_progress"), "1\n");
    }
}

// Each case's name field becomes the test name, so names are written with underscores only.
INSTANTIATE_TEST_SUITE_P(
    ApplyRecovery, ScriptStopped,
    ::testing::Values(StoppedScript{"plain_rerun", "", true},
                      StoppedScript{"an_object_the_script_does_not_name_changed", "drop index app.other_label_idx;", false},
                      StoppedScript{"a_new_object_the_script_does_not_name", "create table app.extra (id int);", false}),
    [](const ::testing::TestParamInfo<StoppedScript>& info) { return std::string(info.param.name); });

// Each case makes a first --adopt fail, mends the cause and retries with plain --adopt; the
// missing exclusions file is passed only on the failing run, and the non-UTF-8 script is rewritten
// without its 0xff byte.
TEST(ApplyRecovery, FailedFirstAdoptIsRetriedWithoutReplaying) {
    struct Case {
        const char* name;
        std::function<void(Repo&)> break_it;
        std::vector<std::string> broken_args;
        std::function<void(Repo&)> mend;
    } cases[] = {
        {"missing exclusions file", [](Repo&) {}, {"--exclusions", "/nonexistent/exclusions.toml"}, [](Repo&) {}},
        {"change script that is not UTF-8",
         [](Repo& r) { r.dir.write("changes/002.sql", "execute_sql:insert into app.t values (7); -- \xff\n"); },
         {},
         [](Repo& r) { r.dir.write("changes/002.sql", "execute_sql:insert into app.t values (7);\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Repo repo(kBase);
        ScratchDatabase db("recadopt");
        // The database already holds kBase, so 001.sql's create table would fail if replayed, and
        // 002.sql would add a row.
        db.run(kBase);
        // History the database already reflects: replaying it would fail or
        // insert rows.
        repo.dir.write("changes/001.sql", "execute_sql:create table app.t (id int);\n");
        c.break_it(repo);
        std::vector<std::string> args{"--adopt"};
        args.insert(args.end(), c.broken_args.begin(), c.broken_args.end());
        auto failed = apply_repo(repo.tree, db.name(), args);
        ASSERT_EQ(failed.exit_code, 1) << failed.out;
        EXPECT_TRUE(failed.err.starts_with("error: ")) << failed.err;

        c.mend(repo);
        auto retried = apply_repo(repo.tree, db.name(), {"--adopt"});
        ASSERT_EQ(retried.exit_code, 0) << retried.out << retried.err;
        EXPECT_EQ(retried.err, "");
        EXPECT_NE(retried.out.find("Adopting: marked "), std::string::npos) << retried.out;
        // No "Ran " line and zero rows in app.t show that neither script was replayed on the
        // retry.
        EXPECT_EQ(retried.out.find("Ran "), std::string::npos) << retried.out;
        EXPECT_EQ(db.run("select count(*) from app.t"), "0\n");
    }
}

// A first apply without --adopt whose change script fails has verified
// nothing: the database is not yet kelm's (`kelm version` says so), so a
// retry with --adopt adopts.
TEST(ApplyRecovery, AdoptionStaysOpenAfterAFirstApplyWhoseScriptFailed) {
    // The failing script divides by zero, so the first apply stops before any deployment is
    // verified.
    Repo repo(kBase);
    ScratchDatabase db("recadopt");
    db.run(kBase);
    repo.dir.write("changes/001.sql", "execute_sql:select 1 / 0;\n");
    auto failed = apply_repo(repo.tree, db.name());
    ASSERT_EQ(failed.exit_code, 1) << failed.out;
    EXPECT_TRUE(failed.err.starts_with("error: applying change script '001.sql'")) << failed.err;

    auto retried = apply_repo(repo.tree, db.name(), {"--adopt"});
    ASSERT_EQ(retried.exit_code, 0) << retried.out << retried.err;
    EXPECT_NE(retried.out.find("Adopting: marked "), std::string::npos) << retried.out;
    EXPECT_EQ(retried.out.find("Ran "), std::string::npos) << retried.out;
    // Once a deployment is verified, adoption is over.
    auto again = apply_repo(repo.tree, db.name(), {"--adopt"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.err.find("--adopt ignored"), std::string::npos) << again.err;
}

// Verify and apply agree on whether kelm manages the database's settings:
// one row per way kelm.toml can say so (or not).
struct SettingsCase {
    // toml is the exact kelm.toml text, or nullopt to write no file at all; its values are SQL
    // literals, hence the inner single quotes.
    const char* name;
    std::optional<std::string> toml;
    bool managed_differs;  // verify fails and apply changes the setting
    const char* after;     // the database's own settings after apply
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

// An empty settings table manages settings and wants none, so apply removes work_mem and the query
// prints nothing; 16384kB is 16384 / 1024 = 16 MB, the same value as the database's, so verify
// passes and nothing changes.
const SettingsCase kSettingsCases[] = {
    {"no kelm.toml", std::nullopt, false, "{work_mem=16MB}\n"},
    {"a [database] table without settings", "[database]\n", false, "{work_mem=16MB}\n"},
    {"an empty settings table", "[database.settings]\n", true, ""},
    {"the same value spelled otherwise", "[database.settings]\nwork_mem = \"'16384kB'\"\n", false,
     "{work_mem=16MB}\n"},
    {"another value", "[database.settings]\nwork_mem = \"'8MB'\"\n", true, "{work_mem=8MB}\n"},
};

class DatabaseSettingsAgreement : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(DatabaseSettingsAgreement, VerifyAndApplyAgree) {
    const SettingsCase& c = GetParam();
    Repo repo(kBase);
    if (c.toml) repo.dir.write("kelm.toml", *c.toml);
    ScratchDatabase db("recset");
    db.run(kBase);
    // Every case starts from a database-wide work_mem of 16MB, the value each row's expectations
    // are measured against.
    db.run(fmt::format("alter database \"{}\" set work_mem = '16MB'", db.name()));

    auto verify = kelm_verb("verify", repo.tree, db.name());
    EXPECT_EQ(verify.exit_code, c.managed_differs ? 1 : 0) << verify.out << verify.err;
    auto applied = apply_repo(repo.tree, db.name());
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    // The settings progress line is expected exactly when verify was expected to fail.
    EXPECT_EQ(applied.out.find("database setting(s)") != std::string::npos, c.managed_differs) << applied.out;
    // setrole = 0 selects the settings for the whole database rather than for one role; with no
    // such row the output is empty.
    EXPECT_EQ(db.run("select setconfig from pg_db_role_setting s join pg_database d on d.oid = s.setdatabase"
                     " where d.datname = current_database() and s.setrole = 0"),
              c.after);
    // Whatever the case, apply leaves the database in a state verify accepts.
    EXPECT_EQ(kelm_verb("verify", repo.tree, db.name()).exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(ApplyRecovery, DatabaseSettingsAgreement, ::testing::ValuesIn(kSettingsCases),
                         [](const ::testing::TestParamInfo<SettingsCase>& info) {
                             // These case names contain spaces and brackets, so they go through
                             // parameter_name rather than being used as they stand, as
                             // ScriptStopped's names are.
                             return parameter_name(info.param.name);
                         });

}  // namespace
}  // namespace kelm
