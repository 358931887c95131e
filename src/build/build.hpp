#pragma once
// The test build: a database built from the declarative source (schema,
// settings, seeds, hooks, materialized views, fabricators), the runner's
// assertions, the suite, and optionally a check that the built database
// matches the repository. Progress goes out as events, one per stage.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "compare/diff.hpp"
#include "config/config.hpp"
#include "db/connection.hpp"
#include "db/database_arguments.hpp"
#include "db/live_inventory.hpp"
#include "model/object.hpp"
#include "plan/plan.hpp"
#include "testing/runner.hpp"
#include "tools/helper_tools.hpp"

namespace kelm {

using Duration = std::chrono::nanoseconds;

// Whether the built database matches the repository, decided as kelm verify
// decides it: given the repository and the built database's export (both
// without the test suite's schemas), the database and the run's tools, the
// differences in key order.
using BuiltComparison = std::function<std::vector<ObjectDifference>(
    const ObjectSet& repository, const ObjectSet& exported, const std::string& database, const HelperTools& tools)>;

struct BuildOptions {
    std::optional<std::uint64_t> seed;
    std::filesystem::path repo;
    DatabaseArguments settings;
    HelperTools tools;
    std::unique_ptr<TestRunner> runner;
    std::filesystem::path seeds;
    DatabaseConfig config;
    std::optional<std::filesystem::path> exclusions;
    std::size_t jobs = 1;
    bool recreate = false;
    bool reload_fabricators = false;
    bool json = false;
    bool verify = false;
    BuiltComparison compare;  // needed with verify
    std::uint8_t verbose = 0;
};

struct BuildStep {
    std::string name;
    Duration elapsed{};
    friend bool operator==(const BuildStep&, const BuildStep&) = default;
};

enum class SettingDriftKind {
    DiffersFromConfig,  // configured, but different or missing in the database
    NotInConfig,        // set in the database only
};

struct SettingDrift {
    std::string name;
    SettingDriftKind kind = SettingDriftKind::DiffersFromConfig;
    friend bool operator==(const SettingDrift&, const SettingDrift&) = default;
};

namespace test_event {

struct Building {
    std::string database;
    friend bool operator==(const Building&, const Building&) = default;
};
struct Reusing {
    std::string database;
    friend bool operator==(const Reusing&, const Reusing&) = default;
};
struct ReloadingFabricators {
    std::string database;
    friend bool operator==(const ReloadingFabricators&, const ReloadingFabricators&) = default;
};
struct StepStarted {
    std::string name;
    friend bool operator==(const StepStarted&, const StepStarted&) = default;
};
struct StepFinished {
    std::string name;
    Duration elapsed{};
    friend bool operator==(const StepFinished&, const StepFinished&) = default;
};
struct Ready {
    Duration elapsed{};
    friend bool operator==(const Ready&, const Ready&) = default;
};
struct Verifying {
    friend bool operator==(const Verifying&, const Verifying&) = default;
};
struct Drift {
    SettingDrift drift;
    friend bool operator==(const Drift&, const Drift&) = default;
};
struct Note {
    std::string text;
    friend bool operator==(const Note&, const Note&) = default;
};

}  // namespace test_event

using TestEvent = std::variant<test_event::Building, test_event::Reusing, test_event::ReloadingFabricators,
                               test_event::StepStarted, test_event::StepFinished, test_event::Ready,
                               test_event::Verifying, test_event::Drift, test_event::Note>;

// Called in order on the calling thread.
using TestEventSink = std::function<void(TestEvent)>;

struct TestOutcome {
    std::optional<std::size_t> verify_differences;  // with --verify only
    std::vector<ObjectDifference> verify_objects;   // the object differences among them
    std::optional<std::uint64_t> seed;
    std::string database;
    std::vector<BuildStep> steps;  // build steps and the runner's step, in order
    Duration build_elapsed{};      // zero when the database was reused
    Duration suite_elapsed{};
    std::optional<nlohmann::json> suite;  // the runner's report (JSON mode)
    bool rebuilt = false;
    bool passed = false;
};

TestOutcome build_test_database(const BuildOptions& options, const TestEventSink& sink);

// Times `action` between StepStarted and StepFinished; a failing action sends
// no StepFinished and its error goes on unchanged.
BuildStep run_step(const std::string& label, const TestEventSink& sink, const std::function<void()>& action);

SuiteRun run_test_suite(const BuildOptions& options, const std::string& database, const TestEventSink& sink);

// base/"tests/schema" and base/"tests/global", in that order.
std::vector<std::filesystem::path> test_root_paths(const std::filesystem::path& base);

// The repository's schema, planned in phases against `live` (the export of
// the database `client` reaches, without bookkeeping) and run: the "Loading
// schema" step, also used to build a scratch copy of a repository.
void load_schema_phased(const ObjectSet& repository, const ObjectSet& live, DatabaseClient& client);
// Its two halves, for a caller that tells the planner's refusal from the
// server's: the plan, with the planner's inventory of that database
// already read, and running it.
Plan phased_schema_plan(const ObjectSet& repository, const ObjectSet& live, const LiveInventory& inventory);
void run_schema_plan(const Plan& plan, DatabaseClient& client);

// A hook file's whole text; a directory or an unreadable file fails.
std::string read_sql_file(const std::filesystem::path& path);

// The whole file in one transaction.
void run_sql_file(const std::filesystem::path& path, DatabaseClient& client);

// Drops the schema "test" and runs every *.sql file under tests/fabricators
// beside the schema tree, in path order.
void load_fabricators(const std::filesystem::path& repo, DatabaseClient& client);

// The target database: -d when given (empty is an error), else a non-empty
// PGDATABASE.
std::string target_database(const DatabaseArguments& settings);

// The anonymous block that refreshes every materialized view, retrying the
// ones that failed for as long as a round makes progress.
std::string refresh_materialized_views_sql();

std::uint64_t random_seed();

}  // namespace kelm
