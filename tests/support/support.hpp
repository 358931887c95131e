#pragma once
// Test support shared by every test program: the scratch PostgreSQL cluster
// that CTest starts (scripts/pg-scratch), temporary directories, running
// programs with captured output, the errors code under test throws, and
// environment variables set for one test.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/database_arguments.hpp"
#include "model/error.hpp"

namespace kelm::testing {

// The settings that scripts/pg-scratch wrote for this run.
struct ScratchPg {
    std::map<std::string, std::string> vars;

    const std::string& get(const std::string& key) const;  // PGSCRATCH_<key>
    bool tls() const { return get("TLS") == "on"; }
    std::string host() const { return get("HOST"); }
    std::string port() const { return get("PORT"); }
    std::string socket_dir() const { return get("SOCKET_DIR"); }
    std::string superuser() const { return get("SUPERUSER"); }
    std::string superuser_password() const { return get("SUPERUSER_PASSWORD"); }
    std::string ca_file() const { return get("CA"); }

    // A libpq connection string for the superuser over the socket directory.
    std::string socket_conninfo(const std::string& database = "postgres") const;
};

// Reads the settings once; fails the test if the cluster is not running.
const ScratchPg& scratch_pg();

// The superuser over the socket directory (trust, no TLS), for `database`.
DatabaseArguments superuser_socket_args(const std::string& database = "postgres");
// A client connected with those settings.
DatabaseClient connect_superuser(const std::string& database);
// The same connection as command-line options (-h -p -U -d) for kelm and quarl.
std::vector<std::string> superuser_cli_args(const std::string& database);

// Runs SQL as the superuser through psql on the socket; throws on failure.
// Returns psql's unaligned, tuples-only output.
std::string psql(const std::string& sql, const std::string& database = "postgres");

// Runs a script file, or SQL text, the way psql -f does (one statement per
// transaction, stopping at the first error); throws with psql's message.
void load_sql_file(const std::string& database, const std::filesystem::path& file);
void load_sql(const std::string& database, const std::string& sql);

// pg_dump -s of `database` (with `extra` options), without the per-run
// random key of its \restrict lines.
std::string schema_dump(const std::string& database, const std::vector<std::string>& extra = {});

// Creates a fresh, uniquely named database and returns its name; it is dropped
// when the returned guard is destroyed.
class ScratchDatabase {
public:
    explicit ScratchDatabase(const std::string& prefix = "t");
    ~ScratchDatabase();
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;
    const std::string& name() const { return name_; }
    std::string run(const std::string& sql) const { return psql(sql, name_); }

private:
    std::string name_;
};

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // Writes `content` to `relative`, creating parent directories.
    std::filesystem::path write(const std::string& relative, const std::string& content) const;

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

struct ProgramResult {
    int exit_code = -1;  // -1 when killed by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

// Runs a program directly (no shell) with standard input empty, `env_extra`
// set (or replaced) on top of the inherited environment and `env_remove` unset.
ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env_extra = {},
                          const std::vector<std::string>& env_remove = {},
                          const std::optional<std::filesystem::path>& cwd = std::nullopt);

// The Error `body` throws; fails the test when it throws nothing.
Error error_of(const std::function<void()>& body);
// Its context chain, outermost first.
std::vector<std::string> error_chain(const std::function<void()>& body);
// The whole message of the error `body` throws.
std::string error_message(const std::function<void()>& body);

// A row's description as a parameterised test's name: every character that
// is not a letter or a digit becomes "_".
std::string parameter_name(std::string_view text);

// Polls `condition` until it holds. Tests wait for the event itself, never
// for a span of time; the bound (minutes, far above any normal run) only
// keeps a fault from hanging the suite, and the failure names `what` never
// happened.
::testing::AssertionResult wait_until(const std::string& what, const std::function<bool()>& condition);

// Sets or removes one environment variable for the life of the guard.
class EnvVar {
public:
    EnvVar(std::string name, const std::optional<std::string>& value);
    ~EnvVar();
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Exports `database` into `tree` with the built quarl and brings it into
// tovn's normal form, as a repository is kept; throws when either fails.
void export_repository(const std::string& database, const std::filesystem::path& tree);

// Runs the built kelm: `verb REPO` as the superuser over the socket, then
// `extra`, with `env` on top of an environment without PG* connection settings.
ProgramResult run_kelm(const std::string& verb, const std::filesystem::path& tree, const std::string& database,
                       const std::vector<std::string>& extra = {}, const std::map<std::string, std::string>& env = {});

// Where scripts/install-deps puts the real applications' schema scripts:
// $KELM_TEST_DATA_DIR, else $XDG_CACHE_HOME/kelm/test-data, else
// ~/.cache/kelm/test-data.
std::filesystem::path test_data_dir();

// The built programs (kelm and the helpers) live here.
std::filesystem::path bin_dir();
std::filesystem::path kelm_binary();
std::filesystem::path source_dir();

}  // namespace kelm::testing
