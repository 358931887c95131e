/*
 * Runs SQL test files against PostgreSQL and reports the outcome. Paths come from find_test_files,
 * optionally reordered by shuffle_files; run_files hands each file to a worker that splits it with
 * split_test_file and runs it on its own connection inside one transaction, each test behind a
 * savepoint. Results land in a vector indexed like the input, which count, report_text and
 * report_json all read. Problems with a file as a whole go to FileResult::error while failing
 * tests become TestResult entries, so one file can carry both.
 */
#include "suite.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <libpq-fe.h>

namespace vyt {

namespace fs = std::filesystem;

namespace {

// Strips only spaces, tabs, CR and LF, which also removes CRLF endings and the trailing newline
// libpq puts on error messages.
std::string trim(std::string_view text) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// The name of a marker line, or nothing when the line is no marker.
std::optional<std::string> marker_name(const std::string& line) {
    // Indentation and spacing are allowed: "  --  test:  login fails " gives "login fails" and
    // "--test:" gives an empty name, while "-- testing" and "--- test: x" are ordinary lines.
    const std::string text = trim(line);
    if (!text.starts_with("--")) return std::nullopt;
    const std::string rest = trim(std::string_view(text).substr(2));
    if (!rest.starts_with("test:")) return std::nullopt;
    return trim(std::string_view(rest).substr(5));
}

}  // namespace

TestFile split_test_file(const fs::path& path, const std::string& text) {
    TestFile file{path, {}, {}};
    std::istringstream in(text);
    std::string line;
    int number = 0;
    std::string* target = &file.setup;
    while (std::getline(in, line)) {
        ++number;
        if (auto name = marker_name(line)) {
            // Unnamed markers are numbered by position among all tests, named ones included.
            if (name->empty()) *name = fmt::format("test {}", file.tests.size() + 1);
            file.tests.push_back(TestCase{*name, number, {}});
            target = &file.tests.back().sql;
            // Keep line numbers in server errors meaningful within the test.
            continue;
        }
        *target += line;
        *target += '\n';
    }
    // A file without markers runs entirely as one test with no setup, named after the file.
    if (file.tests.empty()) {
        file.tests.push_back(TestCase{path.filename().string(), 1, std::move(file.setup)});
        file.setup.clear();
    }
    return file;
}

std::vector<fs::path> find_test_files(const std::vector<fs::path>& roots) {
    std::vector<fs::path> files;
    for (const auto& root : roots) {
        std::error_code ec;
        // A root that is a file is taken whatever its extension; errors from these checks just
        // answer "not this kind", so a missing root reaches the throw below.
        if (fs::is_regular_file(root, ec)) {
            files.push_back(root);
            continue;
        }
        if (!fs::is_directory(root, ec)) throw std::runtime_error(fmt::format("no such test root: {}", root.string()));
        std::vector<fs::path> found;
        for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink);
             it != fs::recursive_directory_iterator(); ++it) {
            // Only an extension of exactly ".sql" counts, so "a.SQL" is skipped; the entry check
            // follows symlinks, so a link to a regular file counts.
            if (it->path().extension() == ".sql" && it->is_regular_file()) found.push_back(it->path());
        }
        // Sorting is per root and roots keep their given order, so two roots give two sorted runs
        // back to back rather than one merged list.
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }
    return files;
}

void shuffle_files(std::vector<fs::path>& files, std::uint64_t seed) {
    // splitmix64: small, and the same sequence everywhere for one seed.
    std::uint64_t state = seed;
    const auto next = [&state] {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    };
    // Fisher–Yates from the back: with 3 files, index 2 swaps with next() % 3, then index 1 with
    // next() % 2. One seed always gives the same permutation, and 0 or 1 files stay as they are.
    for (std::size_t i = files.size(); i > 1; --i) std::swap(files[i - 1], files[next() % i]);
}

bool FileResult::ok() const {
    // A file passes only with no file-level error and every recorded test passing; a file whose
    // setup failed has no tests, so its error alone decides.
    return !error && std::all_of(tests.begin(), tests.end(), [](const TestResult& t) { return t.ok; });
}

namespace {

// Owning the connection means every early return in run_file closes it, and the server then
// discards any transaction left open.
struct Connection {
    PGconn* conn = nullptr;
    ~Connection() {
        if (conn) PQfinish(conn);
    }
};

// arg is the verbosity shared from run_files; notices reach stderr only from -vv upward.
void print_notice(void* arg, const char* message) {
    if (*static_cast<int*>(arg) >= 2) fmt::print(stderr, "{}", message);
}

// For a server error this gives the primary message with the detail in parentheses; with no
// result, or no primary field, it falls back to the connection's message.
std::string error_text(const PGresult* result, PGconn* conn) {
    const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (!primary) return trim(PQerrorMessage(conn));
    std::string text = primary;
    if (const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL)) text += fmt::format(" ({})", detail);
    return text;
}

// Runs a batch; the error text when it failed.
std::optional<std::string> execute(PGconn* conn, const std::string& sql) {
    PGresult* result = PQexec(conn, sql.c_str());
    const auto status = PQresultStatus(result);
    std::optional<std::string> error;
    // EMPTY_QUERY counts as success, so an empty setup or test body passes.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
        error = error_text(result, conn);
    }
    PQclear(result);
    // A batch may leave further results behind; drain them.
    while (PGresult* rest = PQgetResult(conn)) PQclear(rest);
    return error;
}

// Setup runs once, then each test between a savepoint and a rollback to it, so every test sees the
// setup but none sees another test's changes; the final rollback discards the setup too.
FileResult run_file(const fs::path& path, const RunSettings& settings, int* verbosity) {
    FileResult result{path, {}, std::nullopt};
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    // Only the file stream is checked: a file that cannot be opened fails here, while an empty
    // file reads as empty text.
    if (!in) {
        result.error = fmt::format("cannot read {}", path.string());
        return result;
    }
    const TestFile file = split_test_file(path, buffer.str());

    const char* keys[] = {"fallback_application_name", nullptr};
    const char* values[] = {"vyt", nullptr};
    Connection connection{PQconnectdbParams(keys, values, 0)};
    if (PQstatus(connection.conn) != CONNECTION_OK) {
        result.error = fmt::format("connecting: {}", trim(PQerrorMessage(connection.conn)));
        return result;
    }
    PGconn* conn = connection.conn;
    PQsetNoticeProcessor(conn, print_notice, verbosity);

    // set_config with false sets the value for the session, so it holds through the transaction
    // below; passing the path as a parameter keeps it from being parsed as SQL.
    const char* params[] = {settings.search_path.c_str()};
    PGresult* set = PQexecParams(conn, "select pg_catalog.set_config('search_path', $1, false)", 1, nullptr, params,
                                 nullptr, nullptr, 0);
    const bool set_ok = PQresultStatus(set) == PGRES_TUPLES_OK;
    if (!set_ok) result.error = fmt::format("setting search_path: {}", error_text(set, conn));
    PQclear(set);
    if (!set_ok) return result;

    // Nothing a test file does outlives it.
    if (auto error = execute(conn, "begin")) {
        result.error = *error;
        return result;
    }
    if (auto error = execute(conn, file.setup)) {
        result.error = fmt::format("setup: {}", *error);
        return result;
    }
    for (const auto& test : file.tests) {
        if (auto error = execute(conn, "savepoint vyt_test")) {
            result.error = fmt::format("before test '{}': {}", test.name, *error);
            return result;
        }
        // A test fails exactly when its batch returns an error, whose text becomes the message;
        // the failed statement leaves the transaction aborted until the rollback to the savepoint
        // below.
        const auto failure = execute(conn, test.sql);
        result.tests.push_back(TestResult{test.name, test.line, !failure, failure});
        // When this fails the current test's result is already recorded, and the remaining tests
        // do not run.
        if (auto error = execute(conn, "rollback to savepoint vyt_test")) {
            result.error = fmt::format("after test '{}' (did it end the transaction?): {}", test.name, *error);
            return result;
        }
    }
    execute(conn, "rollback");
    return result;
}

}  // namespace

std::vector<FileResult> run_files(const std::vector<fs::path>& files, const RunSettings& settings) {
    std::vector<FileResult> results(files.size());
    // JSON output silences notices by setting verbosity to 0.
    int verbosity = settings.json ? 0 : settings.verbose;
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
        // Each index is drawn once from the atomic counter and written by that one worker only, so
        // results needs no lock and keeps input order.
        for (std::size_t i = next++; i < files.size(); i = next++) results[i] = run_file(files[i], settings, &verbosity);
    };
    // Threads are capped by the file count: 3 files with -j 8 start 2 extra threads plus the
    // calling one; with no files jobs is still 1 and the worker returns at once.
    const unsigned jobs = std::max(1u, std::min<unsigned>(settings.jobs, static_cast<unsigned>(files.size())));
    std::vector<std::thread> threads;
    for (unsigned j = 1; j < jobs; ++j) threads.emplace_back(worker);
    worker();
    for (auto& thread : threads) thread.join();
    return results;
}

bool all_passed(const std::vector<FileResult>& results) {
    return std::all_of(results.begin(), results.end(), [](const FileResult& f) { return f.ok(); });
}

namespace {

struct Counts {
    std::size_t tests = 0, passed = 0, failed = 0, errors = 0;
};

// errors counts files with a file-level error; tests such a file ran before the error still count
// as passed or failed.
Counts count(const std::vector<FileResult>& results) {
    Counts c;
    for (const auto& file : results) {
        if (file.error) ++c.errors;
        for (const auto& test : file.tests) {
            ++c.tests;
            ++(test.ok ? c.passed : c.failed);
        }
    }
    return c;
}

}  // namespace

// Each file gives path, ok, error and its tests (name, line, ok, message); missing values become
// JSON null, and the summary's errors field counts files with errors.
nlohmann::json report_json(const std::vector<FileResult>& results, std::optional<std::uint64_t> seed) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& file : results) {
        nlohmann::json tests = nlohmann::json::array();
        for (const auto& test : file.tests) {
            tests.push_back({{"name", test.name},
                             {"line", test.line},
                             {"ok", test.ok},
                             {"message", test.message ? nlohmann::json(*test.message) : nlohmann::json(nullptr)}});
        }
        files.push_back({{"path", file.path.string()},
                         {"ok", file.ok()},
                         {"error", file.error ? nlohmann::json(*file.error) : nlohmann::json(nullptr)},
                         {"tests", std::move(tests)}});
    }
    const Counts c = count(results);
    nlohmann::json summary = {{"ok", all_passed(results)}, {"files", results.size()}, {"tests", c.tests},
                              {"passed", c.passed},        {"failed", c.failed},      {"errors", c.errors}};
    return {{"files", std::move(files)},
            {"seed", seed ? nlohmann::json(*seed) : nlohmann::json(nullptr)},
            {"summary", std::move(summary)}};
}

std::string report_text(const std::vector<FileResult>& results, int verbose) {
    std::string out;
    for (const auto& file : results) {
        // "ok  " is padded to the width of "FAIL" so the paths line up.
        out += fmt::format("{} {} ({} test(s))\n", file.ok() ? "ok  " : "FAIL", file.path.string(), file.tests.size());
        std::size_t number = 0;
        for (const auto& test : file.tests) {
            ++number;
            if (test.ok) {
                // Passing tests are listed only from -v upward; failures always appear with their
                // marker line and message, numbered by position in the file.
                if (verbose > 0) out += fmt::format("    ok {} - {}\n", number, test.name);
            } else {
                out += fmt::format("    not ok {} - {} (line {}): {}\n", number, test.name, test.line,
                                   test.message.value_or(""));
            }
        }
        if (file.error) out += fmt::format("    error: {}\n", *file.error);
    }
    const Counts c = count(results);
    out += fmt::format("{} file(s), {} test(s): {} passed, {} failed", results.size(), c.tests, c.passed, c.failed);
    if (c.errors > 0) out += fmt::format(", {} file error(s)", c.errors);
    // The verdict uses all_passed, so file errors alone also give FAIL.
    out += all_passed(results) ? "\nPASS\n" : "\nFAIL\n";
    return out;
}

}  // namespace vyt
