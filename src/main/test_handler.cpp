// The handler of `test`, its progress printer, its summary and its JSON report.

#include "main/test_handler.hpp"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "main/handlers.hpp"
#include "main/output.hpp"
#include "main/report.hpp"
#include "verbs/test.hpp"

namespace kelm {

namespace {

// Splits the duration into whole seconds and a remainder whose count is divided by 1e9, so the
// remainder is read as nanoseconds: 2,500,000,000 ticks gives 2 + 0.5 = 2.5.
double seconds(Duration elapsed) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    return static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
}

// Step names line their elapsed times up in one column; long names still get
// three dots.
std::string dots_for(const std::string& name) {
    // Pads each name out to column 38: a 10-character name gets 28 dots. From 35 characters up the
    // count stays at 3, so 38 - size is never taken on a longer name and cannot wrap around.
    const std::size_t count = name.size() >= 35 ? 3 : 38 - name.size();
    return std::string(count, '.');
}

// Holds one overload per TestEvent alternative, so the std::visit in test_event_text does not
// compile if an alternative has no text.
struct EventText {
    std::string operator()(const test_event::Building& e) const {
        return fmt::format("Building {} from the declarative source...\n", e.database);
    }
    std::string operator()(const test_event::Reusing& e) const {
        return fmt::format("Reusing {} (pass --recreate to rebuild).\n\n", e.database);
    }
    std::string operator()(const test_event::ReloadingFabricators& e) const {
        return fmt::format("Reloading fabricators into {}...\n", e.database);
    }
    std::string operator()(const test_event::StepStarted& e) const {
        // Ends with a space and no newline, so the StepFinished text that follows finishes the
        // same line with the elapsed time.
        return fmt::format("  {} {} ", e.name, dots_for(e.name));
    }
    std::string operator()(const test_event::StepFinished& e) const {
        return fmt::format("{:.1f}s\n", seconds(e.elapsed));
    }
    std::string operator()(const test_event::Ready& e) const {
        return fmt::format("Ready in {:.1f}s.\n\n", seconds(e.elapsed));
    }
    std::string operator()(const test_event::Verifying&) const { return "Verifying against the repository...\n"; }
    std::string operator()(const test_event::Drift& e) const {
        // Any drift kind other than DiffersFromConfig is worded "set but not in config".
        return fmt::format("  database setting drift: \"{}\" {}\n", e.drift.name,
                           e.drift.kind == SettingDriftKind::DiffersFromConfig ? "differs from config"
                                                                               : "set but not in config");
    }
    std::string operator()(const test_event::Note& e) const { return e.text + "\n"; }
};

}  // namespace

// Multiplies by 1000 before std::round and divides after, so the rounding happens at millisecond
// precision: 1.23456s becomes 1234.56, rounds to 1235, and gives 1.235.
double rounded_seconds(Duration elapsed) { return std::round(seconds(elapsed) * 1000.0) / 1000.0; }

std::string test_event_text(const TestEvent& event) { return std::visit(EventText{}, event); }

void print_test_event(bool quiet, TestEvent event) {
    if (quiet) return;
    // Progress goes to standard error, so standard output carries only the summary or the JSON
    // report.
    fmt::print(stderr, "{}", test_event_text(event));
    // A started step's line shows while the step runs.
    if (std::holds_alternative<test_event::StepStarted>(event)) std::fflush(stderr);
}

// Returns an empty string when verification did not run, so the plain summary then prints nothing,
// not even the Overall line.
std::string test_summary_text(const TestOutcome& outcome) {
    if (!outcome.verify_differences) return "";
    std::string text = "\n";
    // Lists each differing object before the verdict lines.
    for (const auto& difference : outcome.verify_objects) text += difference_line(difference);
    if (*outcome.verify_differences == 0) {
        text += "Verify: database matches the repository.\n";
    } else {
        text += fmt::format("Verify: {} difference(s) from the repository.\n", *outcome.verify_differences);
    }
    text += fmt::format("Overall: {}\n", outcome.passed ? "PASS" : "FAIL");
    return text;
}

void print_test_summary(const TestOutcome& outcome) { print_out("{}", test_summary_text(outcome)); }

std::string test_report_json_text(const TestOutcome& outcome) {
    nlohmann::json steps = nlohmann::json::array();
    for (const auto& step : outcome.steps) {
        steps.push_back({{"name", step.name}, {"seconds", rounded_seconds(step.elapsed)}});
    }
    nlohmann::json report = nlohmann::json::object();
    report["build"] = {{"database", outcome.database},
                       {"rebuilt", outcome.rebuilt},
                       {"seconds", rounded_seconds(outcome.build_elapsed)},
                       {"steps", std::move(steps)}};
    // The seed and suite sections become JSON null when absent. The suite value is inserted as it
    // stands.
    report["seed"] = outcome.seed ? nlohmann::json(*outcome.seed) : nlohmann::json(nullptr);
    report["suite"] = outcome.suite ? *outcome.suite : nlohmann::json(nullptr);
    report["summary"] = {{"ok", outcome.passed}, {"seconds", rounded_seconds(outcome.suite_elapsed)}};
    nlohmann::json objects = nlohmann::json::array();
    for (const auto& d : outcome.verify_objects) {
        objects.push_back({{"action", diff_action_name(d.action)},
                           {"destructive", d.destructive},
                           {"detail", d.detail},
                           {"object", display_object_key(d.key)}});
    }
    // Writes null when verification did not run. Otherwise "ok" is true only at zero differences.
    report["verify"] = outcome.verify_differences
                           ? nlohmann::json{{"differences", *outcome.verify_differences},
                                            {"objects", std::move(objects)},
                                            {"ok", *outcome.verify_differences == 0}}
                           : nlohmann::json(nullptr);
    // dump throws on a string that is not valid UTF-8, such as an object name or a detail. That
    // exception is rethrown as the program's Error so it is reported like any other.
    try {
        return report.dump(2);
    } catch (const nlohmann::json::exception& e) {
        throw Error(e.what());
    }
}

void print_test_report_json(const TestOutcome& outcome) { print_out("{}\n", test_report_json_text(outcome)); }

int handle_test(const TestArguments& args) {
    Source source{args.repo, args.database, std::nullopt, std::nullopt, std::nullopt};
    source = with_exclusions(std::move(source), args.exclusions);
    source = with_seeds_dir(std::move(source), args.seeds);

    TestOptions options;
    options.seed = args.seed;
    options.jobs = args.jobs;
    options.recreate = args.recreate;
    options.reload_fabricators = args.reload_fabricators;
    options.json = args.json;
    options.verify = args.verify;
    options.random = args.random;
    options.verbose = args.verbose;

    // With --json the progress lines are silenced, and the JSON report replaces the text summary.
    const bool quiet = args.json;
    // run_tests hands each event to this callback as it occurs. The lambda captures quiet by
    // value.
    const TestOutcome outcome = run_tests(source, options, [quiet](TestEvent event) {
        print_test_event(quiet, std::move(event));
    });
    if (args.json) {
        print_test_report_json(outcome);
    } else {
        print_test_summary(outcome);
    }
    // The exit status follows outcome.passed: 0 when it is true, 1 when it is false.
    return outcome.passed ? 0 : 1;
}

}  // namespace kelm
