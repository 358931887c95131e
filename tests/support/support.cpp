/*
 * Test support that reaches a scratch PostgreSQL cluster and runs programs. The cluster's settings
 * are read once from a key=value file and cached. From them come a socket conninfo, client
 * arguments and command-line arguments. Every external tool, whether psql, pg_dump or the
 * project's binaries, goes through run_program, which captures stdout and stderr. ScratchDatabase,
 * TempDir and EnvVar undo their effects in their destructors. error_of and its two wrappers turn
 * an expected Error into its message or chain, and record a test failure if nothing is thrown.
 */
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// The process environment is read directly so that run_program can pass a modified copy of it to
// the child.
extern char** environ;

namespace kelm::testing {
namespace fs = std::filesystem;

// Keys are looked up with the PGSCRATCH_ prefix. A missing key returns a reference to a static
// empty string, so the reference stays valid after the call.
const std::string& ScratchPg::get(const std::string& key) const {
    static const std::string empty;
    auto it = vars.find("PGSCRATCH_" + key);
    return it == vars.end() ? empty : it->second;
}

std::string ScratchPg::socket_conninfo(const std::string& database) const {
    return "host=" + socket_dir() + " port=" + port() + " user=" + superuser() + " dbname=" + database +
           " sslmode=disable";
}

// Function-local static: the file is read on the first call only. If the lambda throws,
// initialization is not complete and the next call tries again.
const ScratchPg& scratch_pg() {
    static const ScratchPg pg = [] {
        ScratchPg p;
        std::ifstream in(KELM_PG_SCRATCH_ENV);
        if (!in) {
            throw std::runtime_error("scratch cluster settings missing at " KELM_PG_SCRATCH_ENV
                                     " (run the tests through ctest, which starts it)");
        }
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            // Lines without '=' are skipped. The value is everything after the first '=', so later
            // '=' signs stay in it, and a repeated key keeps its last value.
            if (eq != std::string::npos) p.vars[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return p;
    }();
    return pg;
}

DatabaseArguments superuser_socket_args(const std::string& database) {
    const auto& pg = scratch_pg();
    DatabaseArguments a;
    a.host = pg.socket_dir();
    // std::stoi throws if the port setting is not numeric; the result is narrowed to 16 bits.
    a.port = static_cast<std::uint16_t>(std::stoi(pg.port()));
    a.user = pg.superuser();
    a.database = database;
    a.sslmode = "disable";
    return a;
}

DatabaseClient connect_superuser(const std::string& database) {
    return connect_database(superuser_socket_args(database));
}

std::vector<std::string> superuser_cli_args(const std::string& database) {
    const auto& pg = scratch_pg();
    return {"-h", pg.socket_dir(), "-p", pg.port(), "-U", pg.superuser(), "-d", database};
}

std::string psql(const std::string& sql, const std::string& database) {
    const auto& pg = scratch_pg();
    // -X skips the user's startup file; -A and -t make the output bare rows. ON_ERROR_STOP makes a
    // failing statement end psql with a nonzero code, which is what the check below relies on.
    auto r = run_program({pg.get("BIN") + "/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d",
                          pg.socket_conninfo(database), "-c", sql});
    if (r.exit_code != 0) throw std::runtime_error("psql failed: " + r.err + "\nSQL: " + sql);
    // The output comes back exactly as psql wrote it, including any final newline.
    return r.out;
}

namespace {
std::string unique_suffix() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    // The process id keeps parallel test processes apart, and the counter keeps names within one
    // process apart.
    return std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(rd() % 100000);
}
}  // namespace

ScratchDatabase::ScratchDatabase(const std::string& prefix) : name_(prefix + "_" + unique_suffix()) {
    // The test cluster runs without fsync, so the checkpoint that copying
    // the template's files asks for costs little, while the server's default
    // (writing the whole template through the WAL) cost every test database
    // about three times as much.
    psql("create database \"" + name_ + "\" strategy file_copy");
}

ScratchDatabase::~ScratchDatabase() {
    try {
        // force ends other sessions still connected to the database; any failure is swallowed so
        // the destructor never throws.
        psql("drop database if exists \"" + name_ + "\" with (force)");
    } catch (...) {
    }
}

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelm-test.XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, which is why it gets the string's own buffer.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave unreadable entries behind; make them removable first.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    // Entries are made owner-accessible before removal. Symlinks are skipped so that their targets
    // outside the directory are never changed. Any error ends the walk, and remove_all is still
    // tried.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& relative, const std::string& content) const {
    fs::path p = path_ / relative;
    fs::create_directories(p.parent_path());
    // Binary mode writes the content byte for byte. Missing parent directories are created first,
    // so relative may contain subdirectories.
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

ProgramResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_extra,
                          const std::vector<std::string>& env_remove, const std::optional<fs::path>& cwd) {
    // The child's environment is the current one, minus env_remove, plus env_extra. A name in both
    // lists ends up set. The map orders variables by name and keeps one value for each.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& k : env_remove) env.erase(k);
    for (const auto& [k, v] : env_extra) env[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the pipe ends out of the child except for the copies dup2 places on
    // descriptors 1 and 2.
    if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input reads from /dev/null, so a child that reads input sees end of file instead of
    // waiting.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    std::string cwd_str;
    if (cwd) {
        cwd_str = cwd->string();
        posix_spawn_file_actions_addchdir_np(&fa, cwd_str.c_str());
    }
    pid_t pid;
    int rc = posix_spawnp(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its write ends so that each read end reports end of file once the child's
    // copies close.
    close(out_pipe[1]);
    close(err_pipe[1]);
    ProgramResult result;
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        // 127 is the shell's exit code for a command that could not be run. err carries the reason
        // instead of any child output.
        result.exit_code = 127;
        result.err = std::string("spawn failed: ") + strerror(rc);
        return result;
    }
    // Both pipes are polled together, so a child that fills one pipe while the other sits unread
    // cannot block the parent.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* bufs[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                bufs[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    // waitpid is retried while a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // A child killed by a signal records the signal number; exit_code is then left as
        // ProgramResult sets it.
        result.signal = WTERMSIG(status);
    }
    return result;
}

Error error_of(const std::function<void()>& body) {
    // Only kelm::Error is caught; any other exception type propagates out of the test body.
    try {
        body();
    } catch (const Error& e) {
        return e;
    }
    ADD_FAILURE() << "expected an error";
    // After the recorded failure, a placeholder Error is returned so that callers still get a
    // message or chain to compare.
    return Error("no error");
}

std::vector<std::string> error_chain(const std::function<void()>& body) { return error_of(body).chain(); }

std::string error_message(const std::function<void()>& body) { return error_of(body).message(); }

// The previous value is saved before changing anything. nullopt unsets the variable, and the
// destructor puts the old value back, or unsets it if there was none.
EnvVar::EnvVar(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
        setenv(name_.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

EnvVar::~EnvVar() {
    if (old_) {
        setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

void load_sql_file(const std::string& database, const fs::path& file) {
    const auto& pg = scratch_pg();
    auto r = run_program({pg.get("BIN") + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d",
                          pg.socket_conninfo(database), "-f", file.string()});
    // With ON_ERROR_STOP, the first failing statement in the file makes psql exit nonzero, and its
    // stderr becomes the exception text.
    if (r.exit_code != 0) throw std::runtime_error("loading " + file.string() + " failed: " + r.err);
}

void load_sql(const std::string& database, const std::string& sql) {
    // Empty SQL returns without starting psql. Otherwise the text goes through a temporary file
    // that is removed when dir leaves scope.
    if (sql.empty()) return;
    TempDir dir;
    load_sql_file(database, dir.write("load.sql", sql));
}

std::string schema_dump(const std::string& database, const std::vector<std::string>& extra) {
    const auto& pg = scratch_pg();
    // -s dumps the schema only; extra arguments are appended after the conninfo.
    std::vector<std::string> argv{pg.get("BIN") + "/pg_dump", "-s", "-d", pg.socket_conninfo(database)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = run_program(argv);
    if (r.exit_code != 0) throw std::runtime_error("pg_dump failed: " + r.err);
    std::istringstream in(r.out);
    std::string out, line;
    while (std::getline(in, line)) {
        // Lines starting with these meta-commands are dropped. Every line kept gets a newline, so
        // a last line without one gains it.
        if (!line.starts_with("\\restrict ") && !line.starts_with("\\unrestrict ")) out += line + "\n";
    }
    return out;
}

void export_repository(const std::string& database, const fs::path& tree) {
    fs::create_directories(tree);
    // The database is exported into tree with quarl, and then tovn is run on that tree. Either
    // step failing throws with that tool's stderr.
    std::vector<std::string> argv{(bin_dir() / "quarl").string()};
    for (auto& a : superuser_cli_args(database)) argv.push_back(a);
    argv.push_back("--filter-extension-schemas");
    argv.push_back(tree.string());
    auto r = run_program(argv);
    if (r.exit_code != 0) throw std::runtime_error("quarl failed: " + r.err);
    auto f = run_program({(bin_dir() / "tovn").string(), "-d", tree.string()});
    if (f.exit_code != 0) throw std::runtime_error("tovn failed: " + f.err);
}

ProgramResult run_kelm(const std::string& verb, const fs::path& tree, const std::string& database,
                       const std::vector<std::string>& extra, const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv{kelm_binary().string(), verb, tree.string()};
    for (auto& a : superuser_cli_args(database)) argv.push_back(a);
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The PG* connection variables are removed so that only the explicit superuser arguments pick
    // the server, user and database.
    return run_program(argv, env, {"PGPASSWORD", "PGHOST", "PGPORT", "PGUSER", "PGDATABASE"});
}

// Every byte that is not alphanumeric becomes '_', one for one, so "a-b c" gives "a_b_c" and the
// length is kept.
std::string parameter_name(std::string_view text) {
    std::string name;
    for (const char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

::testing::AssertionResult wait_until(const std::string& what, const std::function<bool()>& condition) {
    // Ten minutes in steps of 20 ms.
    for (int i = 0; i < 30000; ++i) {
        // 30000 tries 20 ms apart make 600 s of sleeping, plus the time the checks themselves
        // take.
        if (condition()) return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionFailure() << "never happened within ten minutes: " << what;
}

fs::path test_data_dir() {
    // The order is KELM_TEST_DATA_DIR, then XDG_CACHE_HOME, then HOME. An empty value counts as
    // unset. With no HOME, the result is the relative path .cache/kelm/test-data.
    if (const char* d = std::getenv("KELM_TEST_DATA_DIR"); d && *d) return d;
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) return fs::path(x) / "kelm/test-data";
    return fs::path(std::getenv("HOME") ? std::getenv("HOME") : "") / ".cache/kelm/test-data";
}

// These paths come from build-time macros, not from the environment.
fs::path bin_dir() { return fs::path(KELM_BINARY_DIR) / "bin"; }
fs::path kelm_binary() { return bin_dir() / "kelm"; }
fs::path source_dir() { return fs::path(KELM_SOURCE_DIR); }

}  // namespace kelm::testing
