/*
 * Runs a test suite with one of two external programs, vyt or pg_prove, behind the TestRunner
 * interface. Each run builds a Command whose connection settings go into the child's environment.
 * Outside JSON mode the child writes to the terminal and only its exit status counts. In JSON mode
 * the output is captured: vyt's own JSON report is read for summary.ok, while pg_prove's TAP
 * output is counted by summarize_tap and given the same {"summary": {...}} shape by
 * tap_summary_json.
 */
#include "testing/runner.hpp"

#include <charconv>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/query.hpp"
#include "tools/run_tool.hpp"

namespace kelm {

namespace {

// vyt's assertion schema, and the first entry of both runners' search paths.
constexpr std::string_view kTestSchema = "test";

// Strips only the six ASCII white-space characters, from both ends.
std::string trimmed(std::string_view text) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// Surrounding white space removed, invalid UTF-8 replaced.
std::string stderr_message(const std::string& err) { return trimmed(lossy_utf8(err)); }

// Converts the path lossily, so a message always holds valid UTF-8, even for a path that is not.
std::string program_text(const std::filesystem::path& program) { return lossy_utf8(program.native()); }

void add_roots(std::vector<std::string>& args, const RunOptions& options) {
    for (const auto& root : options.roots) args.push_back(root.string());
}

// The arguments replace any already set. The target database reaches the child only through
// set_pg_environment.
Command runner_command(const std::filesystem::path& binary, const std::vector<std::string>& args,
                       const DatabaseArguments& settings, const std::string& database) {
    Command command(binary);
    command.args = args;
    set_pg_environment(settings, command, database);
    return command;
}

// capture collects the child's out and err; otherwise the child writes to this process's terminal.
// Only a failure to start throws, carrying the OS error and `context`. A child that starts and
// then fails comes back normally for the caller to test with succeeded().
ChildRun run_started(const Command& command, bool capture, const std::string& context) {
    ChildRun run = capture ? run_captured(command) : run_inheriting(command);
    if (!run.started()) {
        Error error(os_error_text(run.start_error));
        error.add_context(context);
        throw error;
    }
    return run;
}

}  // namespace

// Any kind other than Pgtap gives vyt.
std::unique_ptr<TestRunner> test_runner_from_config(const TestConfig& config) {
    auto binary = test_runner_program(config);
    if (config.runner == TestRunnerKind::Pgtap) return std::make_unique<PgTapRunner>(std::move(binary));
    return std::make_unique<VytRunner>(std::move(binary));
}

// --- vyt ---------------------------------------------------------------------

std::vector<std::string> VytRunner::notes(const RunOptions&) const { return {}; }
std::string VytRunner::assertion_schema() const { return std::string(kTestSchema); }
std::string VytRunner::install_label() const { return "Installing vyt assertions"; }
// Gives "test,public".
std::string VytRunner::search_path() const { return fmt::format("{},public", assertion_schema()); }

// A jobs value of 0 or 1 adds no -j. A verbose level of 3 becomes "-vvv". --json takes the place
// of any verbosity flag. The roots always come last.
std::vector<std::string> vyt_run_args(const RunOptions& options, const std::string& search_path) {
    std::vector<std::string> args{"--search-path", search_path};
    if (options.jobs >= 2) {
        args.push_back("-j");
        args.push_back(std::to_string(options.jobs));
    }
    if (options.seed) {
        args.push_back("--seed");
        args.push_back(std::to_string(*options.seed));
    }
    if (options.json) {
        args.push_back("--json");
    } else if (options.verbose > 0) {
        args.push_back("-" + std::string(options.verbose, 'v'));
    }
    add_roots(args, options);
    return args;
}

// The output is captured so that stderr can be put into the failure message.
void VytRunner::install(const DatabaseArguments& settings, const std::string& database) const {
    const Command command = runner_command(binary_, {"install"}, settings, database);
    const ChildRun run = run_started(command, true, fmt::format("running {} install", program_text(binary_)));
    if (!run.succeeded()) throw Error(fmt::format("vyt install failed: {}", stderr_message(run.err)));
}

SuiteRun VytRunner::run(const RunOptions& options) const {
    const Command command = runner_command(binary_, vyt_run_args(options, search_path()), options.settings,
                                           options.database);
    const std::string context = fmt::format("running {}", program_text(binary_));
    // Outside JSON mode there is no report, and passing means only that the exit status was a
    // success.
    if (!options.json) {
        const ChildRun run = run_started(command, false, context);
        return SuiteRun{std::nullopt, run.succeeded()};
    }
    const ChildRun run = run_started(command, true, context);
    if (run.out.empty()) throw Error(fmt::format("vyt produced no output: {}", stderr_message(run.err)));
    // A JSON parse failure is turned into an Error so that with_context can add "parsing vyt
    // --json output" to it.
    nlohmann::json report = with_context("parsing vyt --json output", [&] {
        try {
            return nlohmann::json::parse(run.out);
        } catch (const nlohmann::json::exception& e) {
            throw Error(e.what());
        }
    });
    // The suite passes only when the exit status is a success and summary.ok is the boolean true.
    // A report with no summary, or a non-boolean ok, fails the suite but is still returned.
    bool ok = false;
    if (report.is_object()) {
        const auto summary = report.find("summary");
        if (summary != report.end() && summary->is_object()) {
            const auto flag = summary->find("ok");
            ok = flag != summary->end() && flag->is_boolean() && flag->get<bool>();
        }
    }
    return SuiteRun{std::move(report), run.succeeded() && ok};
}

// --- pg_prove ----------------------------------------------------------------

std::vector<std::string> PgTapRunner::notes(const RunOptions& options) const {
    // The seed only produces this note; pg_prove_run_args never passes it on.
    if (!options.seed) return {};
    return {"note: --random/--seed is not supported by the pgtap runner (pg_prove has no seeded replay); "
            "running in file order."};
}
std::string PgTapRunner::assertion_schema() const { return "extension_pgtap"; }
std::string PgTapRunner::install_label() const { return "Checking pgtap is installed"; }
// Gives "test,extension_pgtap,public".
std::string PgTapRunner::search_path() const { return fmt::format("{},{},public", kTestSchema, assertion_schema()); }

std::vector<std::string> pg_prove_run_args(const RunOptions& options) {
    // pg_prove takes every .sql file under each root, recursing into directories.
    std::vector<std::string> args{"--ext", ".sql", "--recurse"};
    if (options.jobs >= 2) {
        args.push_back("--jobs");
        args.push_back(std::to_string(options.jobs));
    }
    // JSON mode needs --verbose so that the individual TAP test lines that summarize_tap counts
    // are printed.
    if (options.json || options.verbose > 0) args.push_back("--verbose");
    add_roots(args, options);
    return args;
}

Error pgtap_not_installed(const std::string& database) {
    return Error(fmt::format(
        "pgtap is not installed in {}: the pgtap runner needs the pgTAP extension, which your repository must "
        "create \u2014 add `create extension if not exists pgtap;` to config/preflight.sql.",
        database));
}

void PgTapRunner::install(const DatabaseArguments& settings, const std::string& database) const {
    // Only connects and queries pg_extension; a missing pgtap throws the error from
    // pgtap_not_installed.
    DatabaseClient client = connect_with_database(settings, database);
    if (!query_exists(client, "select 1 from pg_extension where extname = 'pgtap'")) throw pgtap_not_installed(database);
}

SuiteRun PgTapRunner::run(const RunOptions& options) const {
    Command command = runner_command(binary_, pg_prove_run_args(options), options.settings, options.database);
    // pg_prove takes no search path argument, so the path is passed to the server session through
    // PGOPTIONS.
    command.set_env("PGOPTIONS", fmt::format("-c search_path={}", search_path()));
    const std::string context = fmt::format("running {}", program_text(binary_));
    if (!options.json) {
        const ChildRun run = run_started(command, false, context);
        return SuiteRun{std::nullopt, run.succeeded()};
    }
    const ChildRun run = run_started(command, true, context);
    // The verdict rests on the exit status alone; the counted TAP only fills the report.
    const bool ok = run.succeeded();
    return SuiteRun{tap_summary_json(summarize_tap(lossy_utf8(run.out)), ok), ok};
}

// --- TAP ---------------------------------------------------------------------

bool tap_directive_is(std::string_view line, std::string_view keyword) {
    // Looks only after the first "#" in the line. Example: "ok 3 - x # skip slow" leaves "skip
    // slow", whose first four letters fold to "SKIP". Being a prefix test, "# SKIPPED" also
    // matches. Only lower-case ASCII in the line is folded, so a keyword that is not four
    // upper-case letters never matches.
    const auto hash = line.find('#');
    if (hash == std::string_view::npos) return false;
    std::string_view rest = line.substr(hash + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' ||
                             rest.front() == '\r' || rest.front() == '\f' || rest.front() == '\v'))
        rest.remove_prefix(1);
    if (rest.size() < 4 || keyword.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        char c = rest[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != keyword[i]) return false;
    }
    return true;
}

namespace {

// Reads the count of a plan line after its "1..". Examples: "5" and "+5" give 5, "5 # skip all"
// gives 5, "5x" or "abc" gives nothing, and a value too large for 64 bits makes from_chars fail
// and gives nothing.
std::optional<std::uint64_t> plan_count(std::string_view after) {
    // The first whitespace-separated word.
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; };
    std::size_t start = 0;
    while (start < after.size() && is_space(after[start])) ++start;
    std::size_t end = start;
    while (end < after.size() && !is_space(after[end])) ++end;
    std::string_view word = after.substr(start, end - start);
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || ptr != word.data() + word.size()) return std::nullopt;
    return value;
}

}  // namespace

// Each line is trimmed, so "\r\n" endings and indented TAP read the same. A final line without a
// newline is still counted.
TapSummary summarize_tap(std::string_view text) {
    TapSummary summary;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        std::string_view raw = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        const std::string line = trimmed(raw);
        // Example: two files planning "1..3" and "1..4" give 7. A plan whose count does not read
        // is skipped but adds nothing, and planned stays empty when no plan line is found.
        if (line.size() > 2 && line.starts_with("1..")) {
            // pg_prove prints each file's plan; the suite's is their sum.
            if (auto planned = plan_count(std::string_view(line).substr(3))) {
                summary.planned = summary.planned.value_or(0) + *planned;
            }
            continue;
        }
        // A bare "ok" is the harness's verdict on a whole file (pg_prove
        // --verbose closes each passing file with one), not a test: test
        // lines carry their number.
        if (line.starts_with("ok ")) {
            ++summary.passed;
            if (tap_directive_is(line, "SKIP")) ++summary.skipped;
        } else if (line == "not ok" || line.starts_with("not ok ")) {
            if (tap_directive_is(line, "TODO")) {
                ++summary.passed;
            } else {
                ++summary.failed;
            }
        }
    }
    return summary;
}

nlohmann::json tap_summary_json(const TapSummary& summary, bool ok) {
    nlohmann::json inner = nlohmann::json::object();
    inner["ok"] = ok;
    // skipped is already inside passed, so it is not added to tests.
    inner["tests"] = summary.passed + summary.failed;
    inner["passed"] = summary.passed;
    inner["failed"] = summary.failed;
    inner["skipped"] = summary.skipped;
    // planned is null when the TAP held no readable plan line.
    inner["planned"] = summary.planned ? nlohmann::json(*summary.planned) : nlohmann::json(nullptr);
    return nlohmann::json{{"summary", std::move(inner)}};
}

}  // namespace kelm
