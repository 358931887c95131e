/*
 * Starts helper programs with posix_spawnp and waits for them, optionally capturing standard
 * output and error through pipes. The child gets the inherited environment without PostgreSQL
 * client variables, plus the command's own variables, which set_pg_environment fills for programs
 * that connect. While a child runs, its pid sits in a fixed table that signal_running_children
 * walks when the interrupt handler calls it. run_tool and failed_to_run_phrase turn a start
 * failure or an unsuccessful exit into an error.
 */
#include "tools/run_tool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "model/environment.hpp"
#include "model/error.hpp"

extern char** environ;

namespace kelm {

// A child ended by a signal, or one whose status could not be collected, is not a success.
bool ChildRun::succeeded() const {
    return started() && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

namespace {

// One slot per child being waited for; a child that finds no free slot (more
// concurrent children than slots) simply runs untracked.
constexpr size_t child_slots = 256;
// Each slot holds a running child's pid, or 0 when it is free.
std::atomic<int> running_children[child_slots];
static_assert(std::atomic<int>::is_always_lock_free);

// The inherited environment without a single PostgreSQL client variable,
// with the command's own variables laid over it. Left in, PGSERVICE (through
// its service file), PGPASSFILE or PGOPTIONS would take a child that connects
// to another database than the one kelm resolved; a child that needs a
// connection gets it through set_pg_environment.
std::vector<std::string> child_environment(const Command& command) {
    // An entry without "=" is taken whole as its name. Any name beginning with "PG" is dropped,
    // and so is any name the command sets itself.
    auto dropped = [&](std::string_view entry) {
        auto eq = entry.find('=');
        std::string_view name = entry.substr(0, eq);
        if (name.starts_with("PG")) return true;
        for (const auto& [n, v] : command.env) {
            if (n == name) return true;
        }
        return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        if (!dropped(*e)) env.emplace_back(*e);
    }
    // A name the command sets twice is added once, with its last value: A=1 then A=2 gives only
    // A=2.
    for (size_t i = 0; i < command.env.size(); ++i) {
        bool later = false;
        for (size_t j = i + 1; j < command.env.size(); ++j) {
            if (command.env[j].first == command.env[i].first) later = true;
        }
        if (!later) env.push_back(command.env[i].first + "=" + command.env[i].second);
    }
    return env;
}

// Resetting to -1 lets drain and spawn close the same descriptor again with no effect.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads both pipes until each reports end of file.
void drain(int& out_fd, int& err_fd, std::string& out, std::string& err) {
    // Both pipes are polled together, so a child that fills one pipe while the other is being read
    // does not block. A read of 0 bytes or a hard error closes that pipe; a failing poll ends the
    // loop, and both pipes are closed.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int* owners[2] = {&out_fd, &err_fd};
    char buf[65536];
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            close_fd(*owners[i]);
            fds[i].fd = -1;
            --open;
        }
    }
    close_fd(out_fd);
    close_fd(err_fd);
}

ChildRun spawn(const Command& command, bool capture) {
    ChildRun run;

    std::vector<std::string> args;
    args.push_back(command.program.native());
    args.insert(args.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // posix_spawnp reads PATH from the environment as well.
    auto environment = lock_environment();
    std::vector<std::string> env = child_environment(command);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture) {
        // Close-on-exec keeps these ends out of other children; the dup2 into this child's
        // standard output and error clears the flag there.
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
            run.start_error = errno;
            for (int& fd : out_pipe) close_fd(fd);
            for (int& fd : err_pipe) close_fd(fd);
            posix_spawn_file_actions_destroy(&actions);
            return run;
        }
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
        // A captured child reads from /dev/null; without capture, all three streams are the
        // parent's.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }

    // posix_spawnp reports a failed exec as its result and, unlike execvp,
    // never retries a file without a recognised format through /bin/sh.
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    environment.unlock();
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write ends so that drain sees end of file once the child, the only
    // writer left, exits.
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    if (rc != 0) {
        close_fd(out_pipe[0]);
        close_fd(err_pipe[0]);
        // posix_spawnp returns its error number rather than setting errno.
        run.start_error = rc;
        return run;
    }
    std::atomic<int>* slot = nullptr;
    for (auto& candidate : running_children) {
        int expected = 0;
        if (candidate.compare_exchange_strong(expected, pid)) {
            slot = &candidate;
            break;
        }
    }
    // Draining before waitpid lets a child with much output finish instead of stalling on a full
    // pipe.
    if (capture) drain(out_pipe[0], err_pipe[0], run.out, run.err);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            // The child's fate is unknown (SIGCHLD ignored, say): never count
            // that as a success.
            status = -1;
            break;
        }
    }
    if (slot) slot->store(0);
    run.wait_status = status;
    return run;
}

}  // namespace

// Free slots hold 0 and are skipped.
void signal_running_children(int signal) {
    for (auto& slot : running_children) {
        if (const int child = slot.load(); child > 0) ::kill(child, signal);
    }
}

ChildRun run_captured(const Command& command) { return spawn(command, true); }

ChildRun run_inheriting(const Command& command) { return spawn(command, false); }

std::string failed_to_run_phrase(const std::filesystem::path& program) {
    return fmt::format("failed to run {} (is it installed / on PATH?)", lossy_utf8(program.native()));
}

// Only trailing blanks are removed; leading ones stay.
std::string stderr_text(const std::string& err) {
    std::string text = lossy_utf8(err);
    while (!text.empty() && std::string_view(" \t\n\r\f\v").find(text.back()) != std::string_view::npos) {
        text.pop_back();
    }
    return text;
}

// Host, port and sslmode are always set; the other variables are set only when resolved has them.
// An empty `database` falls back to the resolved database.
void set_pg_environment(const DatabaseArguments& settings, Command& command, const std::string& database) {
    const ConnectionSettings resolved = resolve_connection_settings(settings);
    auto set = [&](const char* name, const std::optional<std::string>& value) {
        if (value) command.set_env(name, *value);
    };
    command.set_env("PGHOST", resolved.host);
    command.set_env("PGPORT", std::to_string(resolved.port));
    set("PGUSER", resolved.user);
    set("PGPASSWORD", resolved.password);
    set("PGDATABASE", database.empty() ? resolved.database : std::optional<std::string>(database));
    command.set_env("PGSSLMODE", resolved.sslmode);
    set("PGSSLCERT", resolved.sslcert);
    set("PGSSLKEY", resolved.sslkey);
    set("PGSSLROOTCERT", resolved.sslrootcert);
}

// A start failure becomes the operating system's error with the install hint; any other
// unsuccessful run carries the child's trimmed standard error.
void run_tool(const Command& command, const std::filesystem::path& program) {
    ChildRun run = run_captured(command);
    if (!run.started()) throw os_error(run.start_error).add_context(failed_to_run_phrase(program));
    if (!run.succeeded()) {
        throw Error(fmt::format("{} exited unsuccessfully ({}):\n{}", lossy_utf8(program.native()),
                                exit_status_text(run.wait_status), stderr_text(run.err)));
    }
}

}  // namespace kelm
