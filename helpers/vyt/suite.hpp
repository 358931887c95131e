#pragma once
// Finding, splitting, ordering and running test files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vyt {

// One test of a file: the text after a "-- test: NAME" line up to the next one.
struct TestCase {
    std::string name;
    int line = 0;  // 1-based line of its marker (1 for a file without markers)
    std::string sql;
};

// A file split into the setup before the first marker and its tests. A file
// without any marker is one test named after the file.
struct TestFile {
    std::filesystem::path path;
    std::string setup;
    std::vector<TestCase> tests;
};

TestFile split_test_file(const std::filesystem::path& path, const std::string& text);

// Every *.sql file under the roots (a root may be a file), each root's files
// sorted by path; throws std::runtime_error for a root that does not exist.
std::vector<std::filesystem::path> find_test_files(const std::vector<std::filesystem::path>& roots);

// The same files in an order that only depends on the seed.
void shuffle_files(std::vector<std::filesystem::path>& files, std::uint64_t seed);

struct TestResult {
    std::string name;
    int line = 0;
    bool ok = false;
    std::optional<std::string> message;
};

struct FileResult {
    std::filesystem::path path;
    std::vector<TestResult> tests;
    std::optional<std::string> error;  // the file could not be read, connected or set up
    bool ok() const;
};

struct RunSettings {
    std::string search_path;
    unsigned jobs = 1;
    int verbose = 0;
    bool json = false;
};

// Runs every file on its own connection (PG* variables), `jobs` at a time;
// results come back in the order of `files`.
std::vector<FileResult> run_files(const std::vector<std::filesystem::path>& files, const RunSettings& settings);

nlohmann::json report_json(const std::vector<FileResult>& results, std::optional<std::uint64_t> seed);
std::string report_text(const std::vector<FileResult>& results, int verbose);
bool all_passed(const std::vector<FileResult>& results);

}  // namespace vyt
