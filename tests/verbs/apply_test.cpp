// kelm apply end to end against the scratch cluster: the progress lines and
// result line, the bookkeeping rows it writes, change scripts with adoption
// and resumption, drift refused and forced, database settings, the commit of
// a clean git tree, and a run that does not converge.

#include <stdexcept>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "changescript/change_scripts.hpp"
#include "deploy/bookkeeping.hpp"
#include "deploy/records.hpp"
#include "main/apply_handler.hpp"
#include "model/tree.hpp"
#include "support/support.hpp"
#include "verbs/apply.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

// git and kelm see only the test's own configuration.
std::map<std::string, std::string> git_env(const TempDir& home) {
    return {{"HOME", home.path().string()},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_AUTHOR_NAME", "t"},
            {"GIT_AUTHOR_EMAIL", "t@example.org"},
            {"GIT_COMMITTER_NAME", "t"},
            {"GIT_COMMITTER_EMAIL", "t@example.org"}};
}

ProgramResult apply(const fs::path& tree, const std::string& db, const std::vector<std::string>& extra = {},
                    const std::map<std::string, std::string>& env = {}) {
    return run_kelm("apply", tree, db, extra, env);
}

std::string fingerprint_of(const fs::path& tree) {
    ObjectSet objects = read_schema_tree(tree);
    drop_bookkeeping_objects(objects);
    return schema_fingerprint(objects);
}

std::string deployments(const ScratchDatabase& db) {
    return db.run(
        "select d.deployment_id, d.fingerprint, d.tool_version, v.deployment_id is not null, coalesce(c.commit_sha, '')"
        " from kelm.deployments d left join kelm.deployment_verifications v using (deployment_id)"
        " left join kelm.deployment_commits c using (deployment_id) order by 1");
}

TEST(ApplyVerb, FirstApplyOfTheExampleShopThenNothingToDo) {
    ScratchDatabase db("applyshop");
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    fs::copy(source_dir() / "examples/shop/schema", tree, fs::copy_options::recursive);
    // The database holds only part of the repository.
    const auto& pg = scratch_pg();
    auto load = run_program({pg.get("BIN") + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d",
                             pg.socket_conninfo(db.name()), "-f",
                             (source_dir() / "examples/shop/build.sql").string()});
    ASSERT_EQ(load.exit_code, 0) << load.err;
    db.run("drop view reporting.open_orders; drop function shop.customer_total(bigint); drop index shop.orders_open_idx;");

    const std::string fingerprint = fingerprint_of(tree);
    auto first = apply(tree, db.name(), {"--adopt"});
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_EQ(first.out, "Stood up the kelm bookkeeping schema.\n"
                         "Adopting: no existing change scripts to mark applied (changes/ is empty).\n"
                         "Applying 7 statement(s)...\n"
                         "Applied and verified. Recorded deployment 1 (fingerprint " +
                             fingerprint + ").\n");
    EXPECT_EQ(first.err, "");

    auto again = apply(tree, db.name());
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(again.out, "Verified (already converged). Recorded deployment 2 (fingerprint " + fingerprint + ").\n");
    EXPECT_EQ(deployments(db), fmt::format("1|{0}|0.13.0|t|\n2|{0}|0.13.0|t|\n", fingerprint));
}

const char* const kWanted = R"(
create schema app;
create table app.t (id int primary key, note text);
create index t_note_idx on app.t (note);
)";

TEST(ApplyVerb, DriftIsRefusedUnlessForced) {
    ScratchDatabase wanted("applydw");
    ScratchDatabase db("applyd");
    wanted.run(kWanted);
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    export_repository(wanted.name(), tree);
    ASSERT_EQ(apply(tree, db.name()).exit_code, 0);

    db.run("drop index app.t_note_idx");
    auto aborted = apply(tree, db.name());
    EXPECT_EQ(aborted.exit_code, 1);
    EXPECT_EQ(aborted.out, "");
    const std::string recorded = fingerprint_of(tree);
    const std::string marker = "The live schema (fingerprint ";
    const auto at = aborted.err.find(marker);
    ASSERT_NE(at, std::string::npos) << aborted.err;
    const std::string current = aborted.err.substr(at + marker.size(), 16);
    EXPECT_NE(current, recorded);
    EXPECT_EQ(aborted.err,
              "apply aborted: the database has drifted from its recorded version.\n\n"
              "The live schema (fingerprint " + current + ") no longer matches the version kelm\n"
              "last recorded (fingerprint " + recorded + ") \u2014 it was changed outside kelm since\n"
              "the last apply. Converging now would silently overwrite that change.\n\n"
              "Run `kelm diff` to see what differs, reconcile the out-of-band change into\n"
              "the repository (or revert it in the database), then re-apply. To override and\n"
              "apply anyway, pass --force.\n");
    // No deployment row for the refused run.
    EXPECT_EQ(db.run("select count(*) from kelm.deployments"), "1\n");

    auto forced = apply(tree, db.name(), {"--force"});
    ASSERT_EQ(forced.exit_code, 0) << forced.out << forced.err;
    EXPECT_EQ(forced.out, "Warning: the database has drifted from its recorded version (live " + current +
                              " != recorded " + recorded + "); applying anyway (--force).\n"
                              "Applying 1 statement(s)...\n"
                              "Applied and verified. Recorded deployment 2 (fingerprint " + recorded + ").\n");

    // A drift reconciled into the repository, as the refusal asks, is no
    // longer one: converging overwrites nothing.
    db.run("drop index app.t_note_idx");
    fs::remove(tree / "app/indexes/t_note_idx.sql");
    auto reconciled = apply(tree, db.name());
    ASSERT_EQ(reconciled.exit_code, 0) << reconciled.out << reconciled.err;
    EXPECT_TRUE(reconciled.out.starts_with("Verified (already converged).")) << reconciled.out;
    // A drift the repository holds otherwise is still refused.
    db.run("create index t_note_idx on app.t (id)");
    auto other = apply(tree, db.name());
    EXPECT_EQ(other.exit_code, 1) << other.out;
    EXPECT_TRUE(other.err.starts_with("apply aborted: the database has drifted")) << other.err;
}

TEST(ApplyVerb, ChangeScriptsSettingsAndTheCleanTreeCommit) {
    ScratchDatabase wanted("applycw");
    ScratchDatabase db("applyc");
    TempDir home;
    TempDir dir;
    const auto env = git_env(home);
    const fs::path tree = dir.path() / "schema";
    auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"git", "-C", dir.path().string()});
        auto r = run_program(args, env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    };
    auto commit = [&] {
        git({"add", "-A"});
        git({"commit", "-q", "-m", "step"});
        return git({"rev-parse", "HEAD"}).substr(0, 40);
    };

    wanted.run(kWanted);
    export_repository(wanted.name(), tree);
    dir.write("kelm.toml", "[database.settings]\nwork_mem = \"'8MB'\"\n");
    // Written for a database that came to be by hand: adopted, never run.
    dir.write("changes/001.sql", "execute_sql:insert into app.t values (99);\n");
    git({"init", "-q"});
    const std::string sha1 = commit();

    auto first = apply(tree, db.name(), {"--adopt"}, env);
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    const std::string fp1 = fingerprint_of(tree);
    EXPECT_EQ(first.out, "Stood up the kelm bookkeeping schema.\n"
                         "Adopting: marked 1 existing change script(s) as already-applied (not replayed): 001.sql.\n"
                         "Applying 5 statement(s)...\n"
                         "Applying 1 database setting(s)...\n"
                         "Applied and verified. Recorded deployment 1 (fingerprint " +
                             fp1 + ", commit " + sha1.substr(0, 8) + ").\n");
    EXPECT_EQ(db.run("select count(*) from app.t"), "0\n");

    // A script that leaves the plan nothing to do; --adopt no longer applies.
    wanted.run("create table app.u (id int);");
    fs::remove_all(tree);
    export_repository(wanted.name(), tree);
    dir.write("changes/002.sql", "table_create:app.u\n");
    const std::string sha2 = commit();
    auto second = apply(tree, db.name(), {"--adopt"}, env);
    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    const std::string fp2 = fingerprint_of(tree);
    EXPECT_EQ(second.err, "--adopt ignored: this database is already under kelm management (adoption only applies "
                          "to the first apply).\n");
    EXPECT_EQ(second.out, "Ran 1 change script(s): 002.sql.\n"
                          "Applied and verified. Recorded deployment 2 (fingerprint " +
                              fp2 + ", commit " + sha2.substr(0, 8) + ").\n");

    // A script that fails halfway, fixed in the database, resumes where it
    // stopped. Data only, so the schema does not drift.
    db.run("insert into app.t values (1)");
    dir.write("changes/003.sql", "execute_sql:insert into app.t values (2);\n"
                                 "execute_sql:insert into app.t values (1);\n"
                                 "execute_sql:insert into app.t values (3);\n");
    commit();
    auto failed = apply(tree, db.name(), {}, env);
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_TRUE(failed.err.starts_with("error: applying change script '003.sql': line 2: duplicate key value")) << failed.err;
    EXPECT_EQ(db.run("select line from kelm.change_script_progress"), "1\n");

    db.run("delete from app.t where id = 1");
    dir.write("untracked", "a dirty tree records no commit");
    auto resumed = apply(tree, db.name(), {}, env);
    ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
    EXPECT_EQ(resumed.out, "Resuming change script '003.sql' at line 2 (1 command(s) already applied).\n"
                           "Ran 1 change script(s): 003.sql.\n"
                           "Applied and verified. Recorded deployment 4 (fingerprint " + fp2 + ").\n");
    EXPECT_EQ(db.run("select id from app.t order by id"), "1\n2\n3\n");
    EXPECT_EQ(db.run("select name from kelm.applied_changes order by name"), "001.sql\n002.sql\n003.sql\n");
    EXPECT_EQ(deployments(db), fmt::format("1|{0}|0.13.0|t|{1}\n2|{2}|0.13.0|t|{3}\n3|{2}|0.13.0|f|\n4|{2}|0.13.0|t|\n",
                                           fp1, sha1, fp2, sha2));
    EXPECT_EQ(db.run("select setconfig from pg_db_role_setting s join pg_database d on d.oid = s.setdatabase"
                     " where d.datname = current_database()"),
              "{work_mem=8MB}\n");
}

// An applied script edited since is never run again; every apply says so on
// standard error, once, and still succeeds.
// Database settings kelm.toml gives are part of the plan, and a value the
// server rejects stops apply before anything of it runs.
TEST(ApplyVerb, DatabaseSettingsArePlannedAndCheckedFirst) {
    ScratchDatabase db("settings");
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    dir.write("schema/public/tables/t.sql", "CREATE TABLE t (id int);\n");
    dir.write("kelm.toml", "[database.settings]\nwork_mem = \"'8MB'\"\n");
    auto planned = run_kelm("plan", tree, db.name());
    ASSERT_EQ(planned.exit_code, 0) << planned.err;
    EXPECT_NE(planned.out.find("-- database settings, after the plan:\nalter database \"" + db.name() +
                               "\" set \"work_mem\" to '8MB';\n"),
              std::string::npos)
        << planned.out;

    dir.write("kelm.toml", "[database.settings]\nstatement_timeout = \"'abc'\"\n");
    for (const char* verb : {"plan", "apply"}) {
        auto refused = run_kelm(verb, tree, db.name());
        EXPECT_EQ(refused.exit_code, 1) << refused.out;
        EXPECT_NE(refused.err.find("invalid value for parameter \"statement_timeout\""), std::string::npos)
            << refused.err;
    }
    EXPECT_EQ(db.run("select to_regclass('public.t') is null"), "t\n");
}

TEST(ApplyVerb, AnEditedAppliedScriptIsWarnedAbout) {
    ScratchDatabase wanted("applyew");
    ScratchDatabase db("applye");
    wanted.run(kWanted);
    db.run(kWanted);  // scripts run before the plan
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    export_repository(wanted.name(), tree);
    const std::string original = "execute_sql:insert into app.t values (1);\n";
    dir.write("changes/001.sql", original);
    auto first = apply(tree, db.name());
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_EQ(first.err, "");

    const std::string edited = "execute_sql:insert into app.t values (2);\n";
    dir.write("changes/001.sql", edited);
    const std::string warning = "Warning: change script '001.sql' was edited after it was applied (recorded checksum " +
                                change_script_checksum(original) + ", now " + change_script_checksum(edited) +
                                "); the edit is not run. Put further changes in a new change script.\n";
    for (int run = 0; run < 2; ++run) {
        auto again = apply(tree, db.name());
        ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
        EXPECT_EQ(again.err, warning);
        EXPECT_TRUE(again.out.starts_with("Verified (already converged).")) << again.out;
    }
    EXPECT_EQ(db.run("select id from app.t"), "1\n");
}

// With no scratch database to normalise files through (here an extension
// the server lacks), a file whose text differs from the live object's cannot
// be decided on: apply refuses it before running anything, rather than
// re-create the object on every run. A new object is created from its text;
// should the server keep it otherwise, the comparison after the plan says it
// cannot tell, and the deployment stays unverified.
TEST(ApplyVerb, WithoutAScratchDatabaseWhatOnlyItCouldDecideIsRefused) {
    ScratchDatabase wanted("applynw");
    ScratchDatabase db("applyn");
    wanted.run(kWanted);
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    export_repository(wanted.name(), tree);
    // The server expands "*", so the exported view never reads like this.
    dir.write("schema/app/views/v.sql", "create view app.v as select * from app.t;\n");
    ASSERT_EQ(apply(tree, db.name()).exit_code, 0);
    // What that apply proved was read without this preflight, which can
    // change what the files mean: it proves nothing now, and only a build
    // could decide.
    dir.write("config/preflight.sql", "create extension kelm_no_such_extension;\n");

    const std::string before = schema_dump(db.name());
    for (const char* verb : {"plan", "apply"}) {
        SCOPED_TRACE(verb);
        auto r = std::string(verb) == "plan" ? run_kelm("plan", tree, db.name()) : apply(tree, db.name());
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("error: cannot tell whether 1 object(s) match their files: their text differs from the "
                             "live database's, and only building them in a scratch database shows whether the server "
                             "keeps them alike, which failed ("),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(":\n  view \"app\".\"v\"\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("comparing by text only"), std::string::npos) << r.err;
    }
    EXPECT_EQ(schema_dump(db.name()), before);

    fs::remove(tree / "app/views/v.sql");
    dir.write("schema/app/views/w.sql", "create view app.w as select * from app.t;\n");
    auto created = apply(tree, db.name());
    EXPECT_EQ(created.exit_code, 1);
    EXPECT_TRUE(created.out.starts_with("Applying ")) << created.out;
    EXPECT_NE(created.err.find(":\n  view \"app\".\"w\""), std::string::npos) << created.err;
    EXPECT_EQ(db.run("select count(*) from kelm.deployment_verifications"
                     " where deployment_id = (select max(deployment_id) from kelm.deployments)"),
              "0\n");
}

// kWanted's exported repository, applied to an empty database: where the
// rows below start, before they edit the repository.
struct DeployedWanted {
    explicit DeployedWanted(const std::string& prefix) : wanted(prefix + "w"), db(prefix) {
        wanted.run(kWanted);
        export_repository(wanted.name(), tree);
        const auto applied = run_kelm("apply", tree, db.name());
        if (applied.exit_code != 0) throw std::runtime_error(applied.out + applied.err);
    }
    ScratchDatabase wanted;
    ScratchDatabase db;
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
};

// Created from their text, new objects still run in the order their names
// need: a rule on a table named by a keyword ("cache"), written unquoted and
// in another case, comes after its table, which waits for the schema's
// default privileges.
TEST(ApplyVerb, WithoutAScratchDatabaseNewObjectsRunInTheOrderTheirNamesNeed) {
    DeployedWanted f("applyo");
    f.dir.write("config/preflight.sql", "create extension kelm_no_such_extension;\n");
    f.dir.write("schema/app/default_privileges.sql",
                "alter default privileges in schema app grant select on tables to public;\n");
    f.dir.write("schema/app/tables/cache.sql", "create table app.cache (k text);\n");
    f.dir.write("schema/app/rules/cache.sql", "create rule r as on update to App.Cache do instead nothing;\n");
    auto r = apply(f.tree, f.db.name());
    EXPECT_TRUE(r.out.starts_with("Applying 3 statement(s)")) << r.out << r.err;
    EXPECT_EQ(r.err.find("does not exist"), std::string::npos) << r.err;
    EXPECT_EQ(f.db.run("select count(*) from pg_rules where schemaname = 'app' and tablename = 'cache'"), "1\n");
}

// A file whose statements the server rejects would fail the plan made from
// it too: it is refused before anything runs, naming the file and the
// server's reason, rather than planned from its text.
TEST(ApplyVerb, FilesTheServerRejectsAreRefusedBeforeAnythingRuns) {
    DeployedWanted f("applyr");
    // A psql command left in by a split dump, and a new table to go with it.
    f.dir.write("schema/app/tables/u.sql", "create table app.u (id int);\n\\unrestrict abc\n");
    f.dir.write("schema/app/tables/v.sql", "create table app.v (id int);\n");
    const std::string before = schema_dump(f.db.name());
    for (const char* verb : {"plan", "apply"}) {
        SCOPED_TRACE(verb);
        auto r = std::string(verb) == "plan" ? run_kelm("plan", f.tree, f.db.name()) : apply(f.tree, f.db.name());
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("error: refusing to plan: the repository's files do not build: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("for table \"app\".\"u\" in app/tables/u.sql ("), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("syntax error at or near \"\\\""), std::string::npos) << r.err;
    }
    EXPECT_EQ(schema_dump(f.db.name()), before);

    // A foreign key written in its table is named in its table's file.
    f.dir.write("schema/app/tables/u.sql", "create table app.u (id int unique deferrable);\n");
    f.dir.write("schema/app/tables/v.sql", "create table app.v (u_id int references app.u (id));\n");
    auto r = run_kelm("plan", f.tree, f.db.name());
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.err.find("for foreign key \"app\".\"v\" in app/tables/v.sql ("), std::string::npos) << r.err;
}

// A password in a role file is set, but neither printed by plan nor kept
// in the deployment's record of what ran.
TEST(ApplyVerb, APasswordInARoleFileIsSetButNeverShown) {
    psql("drop role if exists kelm_pw_role");
    DeployedWanted f("applyp");
    f.dir.write("schema/pg_global/roles/kelm_pw_role.sql",
                "CREATE ROLE kelm_pw_role LOGIN PASSWORD 'kelm-secret-1';\n"
                "ALTER ROLE kelm_pw_role WITH ENCRYPTED PASSWORD 'kelm-secret-2';\n");
    auto planned = run_kelm("plan", f.tree, f.db.name());
    EXPECT_EQ(planned.exit_code, 0) << planned.err;
    EXPECT_NE(planned.out.find("PASSWORD /* not shown */"), std::string::npos) << planned.out;
    auto applied = apply(f.tree, f.db.name());
    EXPECT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    for (const auto& shown : {planned.out, planned.err, applied.out, applied.err,
                              f.db.run("select plan_sql from kelm.deployments")}) {
        EXPECT_EQ(shown.find("kelm-secret"), std::string::npos) << shown;
    }
    EXPECT_EQ(f.db.run("select rolpassword is not null from pg_authid where rolname = 'kelm_pw_role'"), "t\n");
    psql("drop role kelm_pw_role");
}

TEST(ApplyEvents, PrintedLines) {
    struct Case {
        ApplyEvent event;
        std::string out;
        std::string err;
    } cases[] = {
        {apply_event::BookkeepingCreated{}, "Stood up the kelm bookkeeping schema.\n", ""},
        {apply_event::DriftForced{"rec", "cur", "rec", "2026-01-01"},
         "Warning: the database has drifted from its recorded version (live cur != recorded rec); applying anyway "
         "(--force).\n",
         ""},
        {apply_event::DriftForced{"rec", "cur", "dep", "2026-01-01"},
         "Warning: the database has drifted from its recorded version (live cur != recorded rec, the live schema "
         "verified after deployment dep); applying anyway (--force).\n",
         ""},
        {apply_event::Adopted{{}}, "Adopting: no existing change scripts to mark applied (changes/ is empty).\n", ""},
        {apply_event::Adopted{{"a.sql", "b.sql"}},
         "Adopting: marked 2 existing change script(s) as already-applied (not replayed): a.sql, b.sql.\n", ""},
        {apply_event::AdoptIgnored{}, "",
         "--adopt ignored: this database is already under kelm management (adoption only applies to the first "
         "apply).\n"},
        {apply_event::ResumingScript{"x.sql", 3}, "Resuming change script 'x.sql' at line 4 (3 command(s) already applied).\n",
         ""},
        {apply_event::ScriptsRan{{"1.sql", "2.sql"}}, "Ran 2 change script(s): 1.sql, 2.sql.\n", ""},
        {apply_event::ApplyingStatements{7}, "Applying 7 statement(s)...\n", ""},
        {apply_event::ApplyingSettings{1}, "Applying 1 database setting(s)...\n", ""},
        {apply_event::WaitingForApply{"pid 7, kelm"}, "",
         "Waiting for another kelm apply on this database to finish (pid 7, kelm)...\n"},
        {apply_event::AppliedScriptsEdited{{{"a.sql", "r1", "c1"}, {"b.sql", "r2", "c2"}}}, "",
         "Warning: change script 'a.sql' was edited after it was applied (recorded checksum r1, now c1); the edit is "
         "not run. Put further changes in a new change script.\n"
         "Warning: change script 'b.sql' was edited after it was applied (recorded checksum r2, now c2); the edit is "
         "not run. Put further changes in a new change script.\n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        print_apply_event(c.event);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
    }
}

TEST(ApplyVerb, CommitSuffixShowsEightCharacters) {
    EXPECT_EQ(commit_suffix("0123456789abcdef0123456789abcdef01234567"), ", commit 01234567");
    EXPECT_EQ(commit_suffix("abc"), ", commit abc");
}

}  // namespace
}  // namespace kelm
