#pragma once
// The test-runner backends: `vyt` (the default) and pgTAP's `pg_prove`, behind
// one interface, plus the counting of a TAP stream for pg_prove's JSON mode.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "db/database_arguments.hpp"
#include "model/error.hpp"

namespace kelm {

// What a runner's `run` and `notes` receive.
struct RunOptions {
    std::optional<std::uint64_t> seed;
    DatabaseArguments settings;
    std::string database;
    std::vector<std::filesystem::path> roots;
    std::size_t jobs = 1;
    bool json = false;
    std::uint8_t verbose = 0;
};

struct SuiteRun {
    std::optional<nlohmann::json> report;  // JSON mode only
    bool passed = false;
};

class TestRunner {
public:
    virtual ~TestRunner() = default;

    virtual const std::filesystem::path& binary() const = 0;
    // Lines to show before the run.
    virtual std::vector<std::string> notes(const RunOptions& options) const = 0;
    // The schema that holds the runner's assertion functions.
    virtual std::string assertion_schema() const = 0;
    // The label of the runner's build step.
    virtual std::string install_label() const = 0;
    virtual void install(const DatabaseArguments& settings, const std::string& database) const = 0;
    // A failing suite is no error: it comes back with `passed` false.
    virtual SuiteRun run(const RunOptions& options) const = 0;
    // The search path the tests run with.
    virtual std::string search_path() const = 0;
};

class VytRunner final : public TestRunner {
public:
    explicit VytRunner(std::filesystem::path binary) : binary_(std::move(binary)) {}
    const std::filesystem::path& binary() const override { return binary_; }
    std::vector<std::string> notes(const RunOptions& options) const override;
    std::string assertion_schema() const override;
    std::string install_label() const override;
    void install(const DatabaseArguments& settings, const std::string& database) const override;
    SuiteRun run(const RunOptions& options) const override;
    std::string search_path() const override;

private:
    std::filesystem::path binary_;
};

class PgTapRunner final : public TestRunner {
public:
    explicit PgTapRunner(std::filesystem::path binary) : binary_(std::move(binary)) {}
    const std::filesystem::path& binary() const override { return binary_; }
    std::vector<std::string> notes(const RunOptions& options) const override;
    std::string assertion_schema() const override;
    std::string install_label() const override;
    // Checks that the repository installed the pgTAP extension; installs nothing.
    void install(const DatabaseArguments& settings, const std::string& database) const override;
    SuiteRun run(const RunOptions& options) const override;
    std::string search_path() const override;

private:
    std::filesystem::path binary_;
};

std::unique_ptr<TestRunner> test_runner_from_config(const TestConfig& config);

// The runners' arguments, without the program itself.
std::vector<std::string> vyt_run_args(const RunOptions& options, const std::string& search_path);
std::vector<std::string> pg_prove_run_args(const RunOptions& options);

struct TapSummary {
    std::optional<std::uint64_t> planned;
    std::uint64_t passed = 0;
    std::uint64_t failed = 0;
    std::uint64_t skipped = 0;  // also counted in `passed`
    friend bool operator==(const TapSummary&, const TapSummary&) = default;
};

TapSummary summarize_tap(std::string_view text);
// Whether the line carries the directive `keyword` (four letters, upper case)
// after its first "#", in any capitalisation.
bool tap_directive_is(std::string_view line, std::string_view keyword);
nlohmann::json tap_summary_json(const TapSummary& summary, bool ok);

Error pgtap_not_installed(const std::string& database);

}  // namespace kelm
