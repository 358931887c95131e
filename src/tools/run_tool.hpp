#pragma once
// Starting helper programs. A child is always started directly from an
// argument list (never through a shell), runs to completion, and is waited
// for before the caller goes on.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "db/database_arguments.hpp"

namespace kelm {

// A prepared child process: the program (searched on PATH when it holds no
// "/"), its arguments after argv[0], and variables set for the child only on
// top of the inherited environment (a later entry for a name wins).
struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;

    Command() = default;
    explicit Command(std::filesystem::path program_path) : program(std::move(program_path)) {}

    Command& arg(std::string value) {
        args.push_back(std::move(value));
        return *this;
    }
    Command& set_env(std::string name, std::string value) {
        env.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

// What became of one child.
struct ChildRun {
    int start_error = 0;  // errno when the child could not be started, else 0
    int wait_status = 0;  // as waitpid() reported it, when started
    std::string out;      // captured standard output (captured runs only)
    std::string err;      // captured standard error (captured runs only)

    bool started() const { return start_error == 0; }
    // Only an exit with code 0 counts as success.
    bool succeeded() const;
};

// Runs the command with standard input empty (the null device) and standard
// output and error captured in memory; both pipes are drained together so a
// chatty child cannot block on either.
ChildRun run_captured(const Command& command);

// Runs the command with the program's own standard streams.
ChildRun run_inheriting(const Command& command);

// Sends `signal` to every child being waited for right now (children may run
// on several threads at once). Safe to call from a signal handler, which may
// need to end the children early.
void signal_running_children(int signal);

// Runs the command captured and turns its failure into an error: a start
// failure gets the context "failed to run {} (is it installed / on PATH?)",
// an unsuccessful exit reads "{} exited unsuccessfully ({}):\n{}" with the
// child's standard error. `program` names the child in messages. Standard
// output is discarded.
void run_tool(const Command& command, const std::filesystem::path& program);

// The context of a failed start.
std::string failed_to_run_phrase(const std::filesystem::path& program);

// Sets the PostgreSQL client variables on the command (never on this
// process) from the resolved connection settings, as kelm's own connection
// uses them: PGHOST, PGPORT, PGUSER, PGPASSWORD, PGDATABASE (`database`, or
// the resolved one when empty), PGSSLMODE, PGSSLCERT, PGSSLKEY and
// PGSSLROOTCERT. A child inherits no PG* variable of kelm's own environment,
// so these are all it reads. The password travels in the child's
// environment, which only the same user can read, never in its arguments.
void set_pg_environment(const DatabaseArguments& settings, Command& command, const std::string& database);

// Decoded standard error, trailing white space removed, for messages.
std::string stderr_text(const std::string& err);

}  // namespace kelm
