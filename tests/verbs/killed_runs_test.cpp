// What a killed apply leaves (scratch databases, stand-in roles, temporary
// directories and files) is removed by the next run, and nothing that is not
// provably kelm's and abandoned is touched.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "model/leftovers.hpp"
#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

// Starts the built kelm in the background with its output discarded;
// everything the child needs is made before the fork.
pid_t start_kelm(const std::vector<std::string>& args, const fs::path& tmpdir) {
    // The binary path, argument and environment arrays are all built here, so the child between
    // fork and execve only calls dup2, execve and _exit.
    const std::string binary = kelm_binary().string();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        // Every PG* variable is dropped so the child connects only through the arguments given,
        // and any inherited TMPDIR is dropped so the one appended next is the only one.
        if (!entry.starts_with("PG") && !entry.starts_with("TMPDIR=")) env.emplace_back(entry);
    }
    env.push_back("TMPDIR=" + tmpdir.string());
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // dup2 does not copy O_CLOEXEC onto descriptors 0, 1 and 2, so those stay open across execve
    // while the original descriptor closes.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execve(binary.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(null);
    return pid;
}

// WNOHANG makes this a non-blocking check; a true result also reaps the child, so the caller must
// not waitpid on it again.
bool exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Polls `condition` until it holds or the child ends on its own; true when it held.
bool wait_for(const std::function<bool()>& condition, pid_t child, bool& child_ended) {
    // There is no timeout: the loop polls every 5 ms and returns only when the condition holds or
    // the child has exited.
    while (!condition()) {
        if (exited(child)) {
            child_ended = true;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool holds_entry(const fs::path& dir, std::string_view prefix) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().native().starts_with(prefix)) return true;
    }
    return false;
}

// Sorted so the result compares equal to an expected list whatever order the directory is read in.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().native());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(KilledRuns, LeaveNothingThatTheNextRunDoesNotRemove) {
    ScratchDatabase db("killed");
    // The pid suffix keeps the role name apart from one made by another test process running at
    // the same time.
    const std::string reader = "killed_reader_" + std::to_string(::getpid());
    db.run("create schema app; create table app.t (id int primary key, note text);");
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    export_repository(db.name(), tree);
    // Written by hand, so every run builds it in a scratch database; the new
    // role needs a stand-in there.
    dir.write("schema/app/views/notes.sql", "CREATE VIEW app.notes AS SELECT note FROM app.t WHERE id > 0;\n"
                                            "GRANT SELECT ON app.notes TO " + reader + ";\n");
    dir.write("schema/pg_global/roles/" + reader + ".sql", "CREATE ROLE " + reader + ";\n");
    const fs::path tmp = dir.path() / "tmp";
    fs::create_directories(tmp);

    // Named like kelm's but not provably kelm's and abandoned: no mark, or
    // the mark of a process that still runs (this one).
    const std::string mark = process_mark();
    // These two databases carry kelm's naming pattern but must survive every run, as the final
    // checks require.
    const std::string unmarked = db.name() + "_kelm_deadbeef";
    const std::string running = db.name() + "_kelm_0badcafe";
    psql("create database \"" + unmarked + "\"");
    psql("create database \"" + running + "\"");
    // The comment carries this test process's own mark, and this process is alive for the whole
    // test, so the database is never abandoned.
    psql("comment on database \"" + running + "\" is 'kelm scratch database for \"x\", made by " + mark + "'");
    std::istringstream fields(mark);
    std::string host, boot, pid, start;
    // The mark splits on whitespace into four fields; only pid and start are used, to name a
    // directory like one a live process would own, e.g. pid 4242 and start 17 give
    // "kelm-export.4242-17.keepme".
    fields >> host >> boot >> pid >> start;
    const std::string live_dir = "kelm-export." + pid + "-" + start + ".keepme";
    fs::create_directories(tmp / live_dir);
    fs::create_directories(tmp / "kelm-export.notes");
    std::ofstream(tmp / "kelm-scratch.1-1.XXXXXX") << "elsewhere:5432\n" << db.name() << "_kelm_00000000\n";

    // The underscores in the LIKE pattern are escaped so they match literally, and the two
    // databases above are left out so only databases made by runs are counted.
    const auto scratch_count = [&](const std::string& condition) {
        return psql("select count(*) from pg_database d where datname like '" + db.name() +
                    "\\_kelm\\_%' and datname not in ('" + unmarked + "', '" + running + "') and " + condition);
    };
    // Runs 0 to 4 are each killed right after one of these events is first seen, in this order.
    const std::vector<std::pair<const char*, std::function<bool()>>> events = {
        {"an export directory exists", [&] { return holds_entry(tmp, "kelm-export." ); }},
        {"an intent file exists", [&] { return holds_entry(tmp, "kelm-scratch.") ; }},
        {"a scratch database exists", [&] { return scratch_count("true") != "0\n"; }},
        {"a scratch database is marked",
         [&] { return scratch_count("shobj_description(d.oid, 'pg_database') is not null") != "0\n"; }},
        {"a stand-in role exists",
         [&] { return psql("select count(*) from pg_roles where rolname ~ '^kelm_[0-9a-f]{8}_[0-9]+$'") != "0\n"; }},
    };
    // SCOPED_TRACE adds the seed to every failure message, so a failing random schedule can be
    // identified.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<std::string> killed;
    std::vector<std::string> args{"apply", tree.string()};
    for (auto& a : superuser_cli_args(db.name())) args.push_back(a);
    for (int i = 0; i < 10; ++i) {
        const pid_t child = start_kelm(args, tmp);
        bool ended = false;
        // If the child exits before the event, ended is set and the run is neither killed nor
        // recorded.
        if (i < static_cast<int>(events.size())) {
            wait_for(events[i].second, child, ended);
        } else {
            // Anywhere in the run: the outcome may not depend on where.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<>(0, 1500)(random)));
        }
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            killed.push_back(std::to_string(child));
        }
        // The server ends the killed run's sessions once it notices.
        ASSERT_TRUE(wait_until("the killed run's sessions end", [&] {
            // The next run cannot drop a scratch database while a session is still connected to
            // it, so each iteration waits for them to close.
            return psql("select count(*) from pg_stat_activity a join pg_database d on d.oid = a.datid "
                        "where d.datname like '" + db.name() + "\\_kelm\\_%'") == "0\n";
        }));
    }

    // An uninterrupted run with the same TMPDIR must succeed and remove everything the killed runs
    // left.
    const auto plain = run_kelm("apply", tree, db.name(), {}, {{"TMPDIR", tmp.string()}});
    EXPECT_EQ(plain.exit_code, 0) << plain.out << plain.err;
    EXPECT_EQ(run_kelm("verify", tree, db.name(), {}, {{"TMPDIR", tmp.string()}}).exit_code, 0);

    EXPECT_EQ(scratch_count("true"), "0\n");
    EXPECT_EQ(psql("select string_agg(datname, ',' order by datname) from pg_database where datname in ('" + unmarked +
                   "', '" + running + "')"),
              (unmarked < running ? unmarked + "," + running : running + "," + unmarked) + "\n");
    // Only the directories and file made above may remain: every export directory and intent file
    // left by a killed run must be gone.
    std::vector<std::string> kept{"kelm-export.notes", live_dir, "kelm-scratch.1-1.XXXXXX"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(entries(tmp), kept);
    // The pid is matched with a space on each side, so for example 42 does not match a comment
    // that holds 420.
    for (const auto& pid_text : killed) {
        EXPECT_EQ(psql("select count(*) from pg_roles where shobj_description(oid, 'pg_authid') like '% " + pid_text +
                       " %'"),
                  "0\n");
    }
    psql("drop database \"" + unmarked + "\"");
    psql("drop database \"" + running + "\"");
    // The reader's grants inside the scratch database have to be removed before the role itself
    // can be dropped.
    psql("drop owned by " + reader + " cascade", db.name());
    psql("drop role " + reader);
}

}  // namespace
}  // namespace kelm
