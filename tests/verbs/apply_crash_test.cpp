// kelm apply against rivals and faults: two applies at once run a change
// script once, a held lock is waited for within lock_timeout and named when
// the wait ends, and an apply killed at any of a handful of moments is
// finished by a plain re-run without running any command twice. The moments
// are reached by making the run wait on a lock the test holds, or on a
// stand-in exporter that pauses, never by timing.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/query.hpp"
#include "deploy/bookkeeping.hpp"
#include "deploy/records.hpp"
#include "model/tree.hpp"
#include "support/support.hpp"

extern char** environ;

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

const char* const kBase = R"(
create schema app;
create table app.counter (n int not null, m int not null);
create table app.gate_a (id int);
create table app.gate_b (id int);
create table app.gate_plan (id int);
)";

// Command 1 and command 2 each wait while the test holds its gate table.
const char* const kScript =
    "execute_sql:update app.counter set n = n + 1 where (select count(*) from app.gate_a) >= 0;\n"
    "execute_sql:update app.counter set m = m + 1 where (select count(*) from app.gate_b) >= 0;\n";

// Pauses the exporter's run number $(cat $GATE/at) on the target database,
// or its run number $(cat $GATE/scratch_at) on scratch databases (the two are
// counted apart: a scratch database may be exported meanwhile), until it is
// killed, writing its pid to $GATE/waiting first. The half hour is only a
// guard against a test that never gets there.
const char* const kStandInExporter = R"sh(#!/bin/sh
gate="$KELM_TEST_EXPORT_GATE"
case "$*" in *_kelm_*) runs=scratch_count; at=scratch_at;; *) runs=count; at=at;; esac
n=$(( $(cat "$gate/$runs" 2>/dev/null || echo 0) + 1 ))
echo $n > "$gate/$runs"
if [ "$n" = "$(cat "$gate/$at" 2>/dev/null)" ]; then
  echo $$ > "$gate/waiting.tmp" && mv "$gate/waiting.tmp" "$gate/waiting"
  i=0; while [ $i -lt 18000 ]; do sleep 0.1; i=$((i+1)); done
fi
exec "{}" "$@"
)sh";

// A repository at the base schema plus a column kelm has to add, its change
// script, and an exporter stand-in found first on PATH.
struct Fixture {
    ScratchDatabase wanted{"crashw"};
    ScratchDatabase db{"crash"};
    TempDir dir;
    fs::path tree = dir.path() / "schema";
    fs::path gate = dir.path() / "gate";
    std::map<std::string, std::string> env;

    explicit Fixture(const std::string& lock_timeout) {
        wanted.run(kBase);
        db.run(kBase);
        db.run("insert into app.counter values (0, 0)");
        wanted.run("alter table app.gate_plan add column note text;");
        export_repository(wanted.name(), tree);
        dir.write("changes/001.sql", kScript);
        dir.write("kelm.toml", fmt::format("[database]\nlock_timeout = \"{}\"\n", lock_timeout));
        fs::create_directories(gate);
        const fs::path stand_in = dir.write("stand-in/quarl", fmt::format(fmt::runtime(kStandInExporter), (bin_dir() / "quarl").string()));
        fs::permissions(stand_in, fs::perms::owner_all);
        fs::create_directories(dir.path() / "tmp");
        env = {{"PATH", (dir.path() / "stand-in").string() + ":" + bin_dir().string() + ":" + std::getenv("PATH")},
               {"KELM_TEST_EXPORT_GATE", gate.string()},
               {"TMPDIR", (dir.path() / "tmp").string()}};
    }

    std::vector<std::string> argv() const {
        std::vector<std::string> a{kelm_binary().string(), "apply", tree.string()};
        for (auto& x : superuser_cli_args(db.name())) a.push_back(x);
        return a;
    }
    ProgramResult apply() const { return run_program(argv(), env, {"PGPASSWORD", "PGHOST", "PGPORT", "PGUSER", "PGDATABASE"}); }

    // Ungranted locks of kelm's own sessions on this database.
    int kelm_lock_waits() const {
        return std::stoi(db.run("select count(*) from pg_locks l join pg_stat_activity a on a.pid = l.pid"
                                " where not l.granted and a.application_name = 'kelm'"
                                " and a.datname = current_database()"));
    }
    // kelm's sessions on this database but the test's own `holder`.
    int kelm_sessions(const DatabaseClient& holder) const {
        return std::stoi(db.run(fmt::format("select count(*) from pg_stat_activity where application_name = 'kelm'"
                                            " and datname = current_database() and pid <> {}",
                                            PQbackendPID(holder.get()))));
    }
};

// Starts kelm without waiting for it; its output is not looked at.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_extra) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (name.starts_with("PG") || env_extra.count(name)) continue;
        env_strings.push_back(entry);
    }
    for (const auto& [k, v] : env_extra) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw Error("cannot start kelm");
    return pid;
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST(ApplyConcurrency, TwoAppliesAtOnceRunTheScriptOnce) {
    Fixture f("60s");
    // Both runs are started while command 1 cannot proceed, so without
    // serialisation both would find the script pending.
    DatabaseClient holder = connect_superuser(f.db.name());
    execute_batch(holder, "begin; lock table app.gate_a in access exclusive mode;");
    auto first = std::async(std::launch::async, [&] { return f.apply(); });
    auto second = std::async(std::launch::async, [&] { return f.apply(); });
    ASSERT_TRUE(wait_until("both applies wait on the held lock", [&] { return f.kelm_lock_waits() == 2; }));
    execute_batch(holder, "commit");
    const ProgramResult a = first.get();
    const ProgramResult b = second.get();
    ASSERT_EQ(a.exit_code, 0) << a.out << a.err;
    ASSERT_EQ(b.exit_code, 0) << b.out << b.err;

    const std::string ran = "Ran 1 change script(s): 001.sql.\n";
    EXPECT_NE(a.out.find(ran) == std::string::npos, b.out.find(ran) == std::string::npos) << a.out << b.out;
    const std::string waited = "Waiting for another kelm apply on this database to finish (pid ";
    const ProgramResult& later = a.err.empty() ? b : a;
    EXPECT_TRUE(later.err.starts_with(waited)) << later.err;
    EXPECT_EQ(later.err.find(waited, 1), std::string::npos) << "said more than once: " << later.err;
    EXPECT_EQ(f.db.run("select n, m from app.counter"), "1|1\n");

    ObjectSet repository = read_schema_tree(f.tree);
    drop_bookkeeping_objects(repository);
    EXPECT_EQ(f.db.run("select fingerprint from kelm.version()"), schema_fingerprint(repository) + "\n");
    EXPECT_EQ(f.db.run("select count(*) from kelm.deployment_verifications"), "2\n");
}

struct LockWait {
    std::string name;
    std::string holder_sql;  // run in an open transaction of the test
    std::string expected;    // in the error
};

void PrintTo(const LockWait& w, std::ostream* os) { *os << w.name; }

class LockWaits : public ::testing::TestWithParam<LockWait> {};

TEST_P(LockWaits, EndWithinLockTimeoutNamingTheObject) {
    const LockWait& c = GetParam();
    Fixture f("1s");
    DatabaseClient holder = connect_superuser(f.db.name());
    execute_batch(holder, "begin; " + c.holder_sql + ";");
    const ProgramResult r = f.apply();
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("canceling statement due to lock timeout"), std::string::npos) << r.err;
    if (c.name == "apply_lock") {
        EXPECT_TRUE(r.err.starts_with("Waiting for another kelm apply on this database to finish (pid ")) << r.err;
    }
    // Once the lock is free, a plain re-run finishes the job.
    execute_batch(holder, "rollback; select pg_advisory_unlock_all();");
    const ProgramResult again = f.apply();
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(f.db.run("select n, m from app.counter"), "1|1\n");
}

INSTANTIATE_TEST_SUITE_P(
    ApplyConcurrency, LockWaits,
    ::testing::Values(
        LockWait{"apply_lock", "select pg_advisory_lock(1801808493)",
                 "error: another kelm apply is still running on this database (pid "},
        LockWait{"change_script_command", "lock table app.gate_a in access exclusive mode",
                 "error: applying change script '001.sql': line 1: waiting for a lock on table app.gate_a (AccessShareLock, "
                 "held by pid "},
        LockWait{"row_a_change_script_command_updates", "select * from app.counter for update",
                 "error: applying change script '001.sql': line 1: waiting for a lock on a row of table app.counter ("},
        LockWait{"plan_statement", "lock table app.gate_plan in share mode",
                 "error: running plan statement 1 of 1 for table \"app\".\"gate_plan\" (alter table "
                 "\"app\".\"gate_plan\"): waiting for a lock on table app.gate_plan (AccessExclusiveLock, held by "
                 "pid "}),
    [](const ::testing::TestParamInfo<LockWait>& info) { return info.param.name; });

TEST(ApplyConcurrency, LockTimeoutTheServerRejectsIsAnError) {
    Fixture f("soon");
    const ProgramResult r = f.apply();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("error: setting lock_timeout: invalid value for parameter \"lock_timeout\"")) << r.err;
}

// Where an apply is killed, and how the test gets it there.
struct KillPoint {
    std::string name;
    std::string held_lock;  // the test holds this lock while the run waits on it
    int export_run = 0;     // or the stand-in exporter pauses on this run
    std::string skip;       // why the row cannot pass yet
};

class ApplyKilled : public ::testing::TestWithParam<KillPoint> {};

// The base state is a verified deployment, as in real use.
void apply_base_state(const Fixture& f) {
    TempDir base;
    export_repository(f.db.name(), base.path() / "schema");
    auto r = run_program({kelm_binary().string(), "apply", (base.path() / "schema").string(), "-h",
                          scratch_pg().socket_dir(), "-p", scratch_pg().port(), "-U", scratch_pg().superuser(), "-d",
                          f.db.name()},
                         f.env, {"PGPASSWORD", "PGHOST", "PGPORT", "PGUSER", "PGDATABASE"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST_P(ApplyKilled, ARerunConvergesWithNoCommandAppliedTwice) {
    const KillPoint& point = GetParam();
    if (!point.skip.empty()) GTEST_SKIP() << point.skip;
    Fixture f("60s");
    ASSERT_NO_FATAL_FAILURE(apply_base_state(f));

    DatabaseClient holder = connect_superuser(f.db.name());
    if (!point.held_lock.empty()) execute_batch(holder, "begin; lock table " + point.held_lock + ";");
    if (point.export_run > 0) f.dir.write("gate/at", std::to_string(point.export_run));
    fs::remove(f.gate / "count");

    const pid_t kelm = spawn(f.argv(), f.env);
    if (!point.held_lock.empty()) {
        ASSERT_TRUE(wait_until("the apply waits on the held lock", [&] { return f.kelm_lock_waits() == 1; }));
    } else {
        ASSERT_TRUE(wait_until("the exporter pauses", [&] { return fs::exists(f.gate / "waiting"); }));
    }
    kill_and_reap(kelm);
    if (point.export_run > 0) {
        ::kill(std::stoi(read_file(f.gate / "waiting")), SIGKILL);
        fs::remove(f.gate / "at");
    }
    if (!point.held_lock.empty()) execute_batch(holder, "commit");
    // The killed run's session ends once the server notices.
    ASSERT_TRUE(wait_until("the killed run's sessions end", [&] { return f.kelm_sessions(holder) == 0; }));

    const ProgramResult again = f.apply();
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(f.db.run("select n, m from app.counter"), "1|1\n");
    EXPECT_EQ(f.db.run("select name from kelm.applied_changes"), "001.sql\n");
    EXPECT_EQ(f.db.run("select count(*) from kelm.change_script_progress"), "0\n");
    EXPECT_EQ(f.apply().out.find("Verified (already converged)."), 0u);
}

// An apply whose repository changed since the last deployment makes its
// scratch database while it exports. Interrupted then, or while it exports
// what it built there, it drops that database, leaves no export directory,
// records no more than it had and ends by the signal.
struct InterruptMoment {
    std::string name;
    int signal;
    std::string deployments;  // rows recorded when it ends
};

void PrintTo(const InterruptMoment& m, std::ostream* os) { *os << m.name; }

class ApplyInterrupted : public ::testing::TestWithParam<InterruptMoment> {};

TEST_P(ApplyInterrupted, LeavesNoScratchDatabaseBehind) {
    const InterruptMoment& c = GetParam();
    Fixture f("60s");
    ASSERT_NO_FATAL_FAILURE(apply_base_state(f));
    const std::string scratch = "datname like '" + f.db.name() + "\\_kelm\\_%'";
    // The preflight waits on a lock the test holds on an empty shared catalog,
    // so that a session of any database sees it; in a mode that blocks only
    // its like, never the reads and writes every session makes.
    DatabaseClient holder = connect_superuser("postgres");
    const std::string gate_lock = "lock table pg_catalog.pg_replication_origin in share update exclusive mode;";
    if (c.name == "preflight") {
        execute_batch(holder, "begin; " + gate_lock);
        f.dir.write("config/preflight.sql", gate_lock + "\n");
    } else if (c.name == "first_export") {
        f.dir.write("gate/at", "1");
    } else {
        f.dir.write("gate/scratch_at", "2");
    }
    fs::remove(f.gate / "count");
    fs::remove(f.gate / "scratch_count");

    const pid_t kelm = spawn(f.argv(), f.env);
    if (c.name == "preflight") {
        ASSERT_TRUE(wait_until("the preflight waits in the scratch database", [&] {
            return psql("select count(*) from pg_locks l join pg_stat_activity a on a.pid = l.pid "
                        "where not l.granted and a." + scratch) == "1\n";
        }));
    } else {
        ASSERT_TRUE(wait_until("the exporter pauses", [&] { return fs::exists(f.gate / "waiting"); }));
    }
    ASSERT_EQ(::kill(kelm, c.signal), 0);
    if (c.name == "preflight") execute_batch(holder, "commit");
    int status = 0;
    ASSERT_EQ(::waitpid(kelm, &status, 0), kelm);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    EXPECT_EQ(psql("select count(*) from pg_database where " + scratch), "0\n");
    EXPECT_TRUE(fs::is_empty(f.dir.path() / "tmp"));
    EXPECT_EQ(f.db.run("select count(*) from kelm.deployments"), c.deployments);
}

INSTANTIATE_TEST_SUITE_P(Moments, ApplyInterrupted,
                         ::testing::Values(InterruptMoment{"preflight", SIGTERM, "1\n"},
                                           InterruptMoment{"first_export", SIGINT, "1\n"},
                                           // Its empty export is the first. With a change script
                                           // pending, the plan is made once before the script runs,
                                           // and before the run's deployment row.
                                           InterruptMoment{"second_scratch_export", SIGTERM, "1\n"}),
                         [](const ::testing::TestParamInfo<InterruptMoment>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Moments, ApplyKilled,
    ::testing::Values(KillPoint{"first_export", "", 1, ""},
                      KillPoint{"change_script_command_2", "app.gate_b in access exclusive mode", 0, ""},
                      KillPoint{"plan", "app.gate_plan in share mode", 0, ""},
                      // The plan committed before the kill: the re-run sees its
                      // own unverified work, not drift.
                      KillPoint{"verification_export", "", 3, ""}),
    [](const ::testing::TestParamInfo<KillPoint>& info) { return info.param.name; });

}  // namespace
}  // namespace kelm
