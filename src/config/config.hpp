#pragma once
// The repository configuration "kelm.toml" and the conventional files that sit
// beside the schema tree. Every lookup hangs from the base directory: the
// schema tree path with its last component removed.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelm {

enum class TestRunnerKind { Vyt, Pgtap };
enum class FormatterKind { Tovn, Pgformatter };

struct TestConfig {
    TestRunnerKind runner = TestRunnerKind::Vyt;
    std::optional<std::filesystem::path> path;
    friend bool operator==(const TestConfig&, const TestConfig&) = default;
};

struct FormatConfig {
    FormatterKind formatter = FormatterKind::Tovn;
    std::optional<std::filesystem::path> path;
    friend bool operator==(const FormatConfig&, const FormatConfig&) = default;
};

struct DatabaseConfig {
    // Setting name -> value, verbatim; ordered by name bytewise.
    std::map<std::string, std::string> settings;
    // Whether the file has a settings table at all, even an empty one. Only
    // then are the database's own settings kelm's to compare and converge: a
    // repository that says nothing about them leaves a DBA's settings alone.
    bool manages_settings = false;
    // How long apply waits for any one lock (another apply's, or one its
    // statements need) before giving up; PostgreSQL interval text, passed to
    // the server as the session's lock_timeout.
    std::optional<std::string> lock_timeout;
    friend bool operator==(const DatabaseConfig&, const DatabaseConfig&) = default;
};

struct KelmConfig {
    TestConfig test;
    FormatConfig format;
    DatabaseConfig database;
    friend bool operator==(const KelmConfig&, const KelmConfig&) = default;
};

// The schema tree path without its last component: "." when the path has no
// component at all ("/" or ""), empty when it is a single relative component.
std::filesystem::path base_directory(const std::filesystem::path& schema_tree);

// `relative` joined to the base directory (no separator when the base is empty).
std::filesystem::path beside_schema_tree(const std::filesystem::path& schema_tree, std::string_view relative);

// Reads "kelm.toml" in the base directory; a missing file gives the defaults.
KelmConfig load_config(const std::filesystem::path& schema_tree);

// Reads one configuration file; a missing file gives the defaults. Errors
// carry "reading {}" or "parsing {}" with the path.
KelmConfig read_config_file(const std::filesystem::path& file);

// Fills a KelmConfig from TOML text. On failure throws an Error whose message
// is the reader's: "TOML parse error at line L, column C", the offending line
// with a marker, then the reason.
KelmConfig parse_config(std::string_view text);

// The program to start: the section's "path" when set, else the backend's own
// name (searched on PATH when it has no "/").
std::filesystem::path test_runner_program(const TestConfig& config);
std::filesystem::path formatter_program(const FormatConfig& config);

// The conventional paths, when their metadata can be read (links followed).
std::optional<std::filesystem::path> exclusions_file(const std::filesystem::path& schema_tree);
std::optional<std::filesystem::path> post_build_file(const std::filesystem::path& schema_tree);
std::optional<std::filesystem::path> preflight_file(const std::filesystem::path& schema_tree);
std::optional<std::filesystem::path> seed_overrides_dir(const std::filesystem::path& schema_tree);

}  // namespace kelm
