/*
 * Builds the command-line parser from a static table of verb definitions, then reads the parsed
 * result back into typed verb records. build_command registers each VerbDef's ArgDefs through
 * add_arg, and parse_or_exit parses argv, ending the process on help, version or a parse error.
 * read_cli then finds the one parsed verb and reads its fields by argument id through FieldReader,
 * which maps an id to the parser's option name with lookup_name. parse_or_exit records the
 * password values found in argv before parsing; print_usage_error masks them in every message it
 * prints afterwards, so those usage errors must come after that call.
 */
#include "main/command.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace kelm {
namespace {

// Decides how add_arg registers an argument: Repo, Text and Path take a string, Port, Jobs and U64
// take a checked unsigned number, and Flag and Count are flags. Count differs from Flag only in
// being read with FieldReader::count.
enum class ValueKind { Repo, Text, Path, Port, Jobs, U64, Flag, Count };

// One argument of a verb. `id` is the record's field name; `names` is the
// parser's name list ("-d,--database", or the positional's value name).
struct ArgDef {
    const char* id;
    const char* names;
    const char* value_name;
    ValueKind kind;
    const char* help;
    // Only used for Jobs, and only as the default shown in help; read_verb supplies the real
    // default when the option is absent.
    const char* default_shown = nullptr;
};

// `name` is both the subcommand's name and the key read_verb dispatches on, so the two must stay
// spelled alike.
struct VerbDef {
    const char* name;
    const char* about;
    std::vector<ArgDef> args;
};

// The one positional argument, registered as required by add_arg.
const ArgDef kRepo{"repo", "REPO", "REPO", ValueKind::Repo,
                   "Path to the schema repository tree (the `schema/` directory)"};

// Every verb carries these. Their ids must match the text() and number() calls in
// FieldReader::database, or reading them ends in a usage error with status 2.
const std::vector<ArgDef> kConnection{
    {"database", "-d,--database", "DATABASE", ValueKind::Text, "Database name [env: PGDATABASE]"},
    {"user", "-U,--user", "USER", ValueKind::Text, "Database user [env: PGUSER]"},
    {"host", "-h,--host", "HOST", ValueKind::Text, "Database host or socket directory [env: PGHOST]"},
    {"port", "-p,--port", "PORT", ValueKind::Port, "Database port [env: PGPORT]"},
    {"password", "-W,--password", "PASSWORD", ValueKind::Text, "Database password [env: PGPASSWORD]"},
    {"sslmode", "--sslmode", "SSLMODE", ValueKind::Text, "SSL mode [env: PGSSLMODE]"},
    {"sslcert", "--sslcert", "SSLCERT", ValueKind::Text, "SSL client certificate file [env: PGSSLCERT]"},
    {"sslkey", "--sslkey", "SSLKEY", ValueKind::Text, "SSL client private key file [env: PGSSLKEY]"},
    {"sslrootcert", "--sslrootcert", "SSLROOTCERT", ValueKind::Text,
     "SSL root certificate file [env: PGSSLROOTCERT]"},
};

const ArgDef kExclusions{"exclusions", "--exclusions", "EXCLUSIONS", ValueKind::Path,
                         "Exclusions config (TOML) forwarded to the exporter; must match the repo's"};

const char* const kPhasedHelp =
    "Build from source with a phased, pg_dump-style plan (greenfield only): emits `set "
    "check_function_bodies = false` and omits dollar-quoted bodies from create-order edges. Wrong for an "
    "incremental apply (which validates bodies); see docs/design/phased-apply.md";
const char* const kSeedsHelp = "Seeds directory (default: `seeds/` beside the repo's schema tree)";

// Keeps the parts' order, which is the order add_arg registers the arguments and so the order help
// lists them.
std::vector<ArgDef> concat(std::initializer_list<std::vector<ArgDef>> parts) {
    std::vector<ArgDef> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Built once, on first use. `source` is the positional repo plus the connection flags, and
// `repository` adds --exclusions. version takes only the connection flags, so it has no
// positional.
const std::vector<VerbDef>& verb_defs() {
    static const std::vector<VerbDef> defs = [] {
        const auto source = concat({{kRepo}, kConnection});
        const auto repository = concat({source, {kExclusions}});
        return std::vector<VerbDef>{
            {"diff", "Report how the live database differs from the repository (always exits 0)", repository},
            {"verify", "Like diff, but exit non-zero unless the database already matches the repository",
             repository},
            {"plan", "Generate and print the DDL plan to bring the database to the repository",
             concat({repository, {{"phased", "--phased", "", ValueKind::Flag, kPhasedHelp}}})},
            {"apply", "Generate the plan, apply it in one transaction, then verify convergence",
             concat({repository,
                     {
                         {"changes", "--changes", "CHANGES", ValueKind::Path,
                          "Change-scripts directory (default: `changes/` beside the repo's schema tree)"},
                         {"seeds", "--seeds", "SEEDS", ValueKind::Path, kSeedsHelp},
                         {"phased", "--phased", "", ValueKind::Flag, kPhasedHelp},
                         {"force", "--force", "", ValueKind::Flag,
                          "Skip the pre-apply drift check: apply even if the live database no longer matches its "
                          "recorded version (it changed out-of-band since kelm last recorded it). Without this, "
                          "`apply` aborts on detected drift rather than silently overwriting it"},
                         {"adopt", "--adopt", "", ValueKind::Flag,
                          "Takeover: on the *first* apply of a not-yet-managed database, mark the existing "
                          "`changes/` scripts as already-applied instead of running them — their history is "
                          "already reflected in the live database, so replaying it would be unsafe. "
                          "Genuinely-new scripts added after adoption still run. No effect once the database is "
                          "under management. See docs/design/bookkeeping.md § The takeover"},
                     }})},
            {"seed",
             "Load every seed CSV into the database in FK-dependency order (the fresh-build counterpart to the "
             "`seed:` change-script macro)",
             concat({source, {{"seeds", "--seeds", "SEEDS", ValueKind::Path, kSeedsHelp}}})},
            {"test",
             "Build a database from the declarative source and run its test suite (inputs and hooks are "
             "discovered by convention; the test runner is selected by the repo's optional kelm.toml, default "
             "vyt)",
             concat({source,
                     {
                         {"exclusions", "--exclusions", "EXCLUSIONS", ValueKind::Path,
                          "Exclusions config (TOML) forwarded to the exporter; overrides the conventional "
                          "`config/exclusions.toml`. Must match the repo's"},
                         {"seeds", "--seeds", "SEEDS", ValueKind::Path, kSeedsHelp},
                         {"recreate", "-r,--recreate", "", ValueKind::Flag,
                          "Drop and rebuild the database before running tests"},
                         {"reload_fabricators", "-F,--reload-fabricators", "", ValueKind::Flag,
                          "Reload fabricators into an existing database without rebuilding"},
                         {"verbose", "-v,--verbose", "", ValueKind::Count,
                          "Increase test output: -v per file, -vv per assertion"},
                         {"json", "--json", "", ValueKind::Flag,
                          "Emit a single JSON object (build steps + the runner's suite report + verify) to stdout"},
                         {"verify", "--verify", "", ValueKind::Flag,
                          "After the suite, verify the built database matches the repository"},
                         {"jobs", "-j,--jobs", "JOBS", ValueKind::Jobs,
                          "Run this many test files concurrently, each on its own connection (1 = serial; 0 is "
                          "read as 1). The files are independent and roll back, so order is irrelevant",
                          "1"},
                         {"random", "--random", "", ValueKind::Flag,
                          "Randomize test-file order to surface order dependencies. A seed is drawn and reported "
                          "— on stderr, and as `seed` in the --json report — so the order that surfaced a failure "
                          "can be replayed with --seed. Implied by --seed"},
                         {"seed", "--seed", "SEED", ValueKind::U64,
                          "Run the files in the order produced by this seed (implies --random); replays a "
                          "randomized run. Pair with `-j1` for full reproducibility"},
                     }})},
            {"version", "Report the database's recorded version (the last verified deployment)", kConnection},
        };
    }();
    return defs;
}

const char* const kHelpHelp =
    "Print help.\n\nThis flag is placed last explicitly: being global, it would otherwise be sorted "
    "alphabetically into the middle of every verb's connection flags, between `--sslcert` and `--sslkey`.";
const char* const kManPageHelp =
    "Print the manual page as roff on stdout (`kelm --man-page | man -l -`).\n\nThe page is rendered from "
    "the same command-line definition, so it cannot describe flags the program does not accept. The flag is "
    "exclusive because it is a whole alternative to running a verb.";
const char* const kHelpSubcommandAbout = "Print this message or the help of the given subcommand(s)";

// Decimal digits with an optional leading "+", no larger than `max`.
std::optional<std::uint64_t> parse_unsigned(const std::string& text, std::uint64_t max) {
    // Overflow is refused before it can happen: value*10+digit fits under max exactly when value
    // <= (max-digit)/10. With max 65535, "65535" passes, since 6553 <= 65530/10 = 6553. "65536"
    // fails, since 6553 > 65529/10 = 6552. A lone "+" or an empty string gives none.
    std::string_view s = text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

CLI::Validator unsigned_validator(std::uint64_t max) {
    // A validator returns an empty string to accept the value, or an error message that the parser
    // reports to the user.
    return CLI::Validator(
        [max](std::string& value) -> std::string {
            if (parse_unsigned(value, max)) return {};
            // The uint16 bound is the port's, so only the port gets the range message.
            if (max == std::numeric_limits<std::uint16_t>::max()) {
                return fmt::format("'{}' is not a number in the range 0 to 65535", value);
            }
            return fmt::format("'{}' is not an unsigned integer", value);
        },
        "", "unsigned");
}

void add_arg(CLI::App& app, const ArgDef& def) {
    switch (def.kind) {
        case ValueKind::Repo:
            // An empty type name keeps a value placeholder out of the positional's help line.
            // required() makes the parser itself reject a missing repo.
            app.add_option(def.names, def.help)->type_name("")->required();
            break;
        case ValueKind::Text:
        case ValueKind::Path:
            app.add_option(def.names, def.help)->type_name(def.value_name);
            break;
        case ValueKind::Port:
            // The range is checked at parse time; FieldReader::database re-parses the text later
            // with the same bound.
            app.add_option(def.names, def.help)
                ->type_name(def.value_name)
                ->check(unsigned_validator(std::numeric_limits<std::uint16_t>::max()));
            break;
        case ValueKind::Jobs: {
            auto* opt = app.add_option(def.names, def.help)
                            ->type_name(def.value_name)
                            ->check(unsigned_validator(std::numeric_limits<std::size_t>::max()));
            // Only shown in help; the option still counts as absent when not given.
            if (def.default_shown) opt->default_str(def.default_shown);
            break;
        }
        case ValueKind::U64:
            app.add_option(def.names, def.help)
                ->type_name(def.value_name)
                ->check(unsigned_validator(std::numeric_limits<std::uint64_t>::max()));
            break;
        case ValueKind::Flag:
            // Refuses the `--flag=value` form, so a flag can only be present or absent.
            app.add_flag(def.names, def.help)->disable_flag_override();
            break;
        case ValueKind::Count:
            // Registered like a flag; each repetition raises the count that FieldReader::count
            // reads.
            app.add_flag(def.names, def.help)->disable_flag_override();
            break;
    }
}

// Where the parse result keeps an argument: its long name, or the positional's.
std::string lookup_name(const ArgDef& def) {
    // Keeps the long name: "-d,--database" gives "--database" and "-r,--recreate" gives
    // "--recreate". A positional's name list has no "--", so "REPO" stays "REPO".
    std::string names = def.names;
    auto pos = names.find("--");
    return pos == std::string::npos ? names : names.substr(pos);
}

// Reached when a verb's record wants a field the parser does not hold. It exits with the usage
// status 2 rather than returning.
[[noreturn]] void missing_field(const CLI::App& app, const char* id) {
    print_usage_error(app, fmt::format("the following required argument was not provided: {}", id));
    std::exit(2);
}

// Reads one verb's arguments out of its parsed subcommand by argument id.
class FieldReader {
public:
    FieldReader(const CLI::App& app, const VerbDef& def) : app_(app), def_(def) {}

    // Matches only the first definition with this id. An id not defined for the verb, or one the
    // parser cannot find under its lookup name, ends the process through missing_field.
    const CLI::Option* option(const char* id) const {
        for (const auto& a : def_.args) {
            if (std::string_view(a.id) == id) {
                if (const auto* opt = app_.get_option_no_throw(lookup_name(a))) return opt;
                break;
            }
        }
        missing_field(app_, id);
    }
    std::optional<std::string> text(const char* id) const {
        const auto* opt = option(id);
        if (opt->count() == 0) return std::nullopt;
        // The last value the parser kept for the option.
        return opt->results().back();
    }
    std::optional<std::filesystem::path> path(const char* id) const {
        auto t = text(id);
        if (!t) return std::nullopt;
        return std::filesystem::path(*t);
    }
    bool flag(const char* id) const { return option(id)->count() > 0; }
    std::uint8_t count(const char* id) const {
        // Clamped to fit the record's uint8_t field: 300 repetitions read as 255.
        auto n = option(id)->count();
        return static_cast<std::uint8_t>(std::min<std::size_t>(n, 255));
    }
    std::optional<std::uint64_t> number(const char* id, std::uint64_t max) const {
        auto t = text(id);
        if (!t) return std::nullopt;
        // The text already passed the same-bounded validator at parse time, so this re-parse gives
        // a value whenever the option was given.
        return parse_unsigned(*t, max);
    }

    DatabaseArguments database() const {
        DatabaseArguments d;
        d.database = text("database");
        d.user = text("user");
        d.host = text("host");
        // Read with the uint16 bound, so the cast below cannot truncate.
        if (auto p = number("port", std::numeric_limits<std::uint16_t>::max())) {
            d.port = static_cast<std::uint16_t>(*p);
        }
        d.password = text("password");
        d.sslmode = text("sslmode");
        d.sslcert = text("sslcert");
        d.sslkey = text("sslkey");
        d.sslrootcert = text("sslrootcert");
        return d;
    }
    SourceArguments source() const {
        auto repo = path("repo");
        // The parser already requires repo; this guards the record's field all the same.
        if (!repo) missing_field(app_, "repo");
        return SourceArguments{*repo, database()};
    }
    RepositoryArguments repository() const { return RepositoryArguments{source(), path("exclusions")}; }

private:
    const CLI::App& app_;
    const VerbDef& def_;
};

// Dispatches on the definition's name. Any name not tested above falls through to version, the
// only remaining entry in verb_defs.
Verb read_verb(const CLI::App& sub, const VerbDef& def) {
    FieldReader r(sub, def);
    std::string_view name = def.name;
    if (name == "diff") return DiffVerb{r.repository()};
    if (name == "verify") return VerifyVerb{r.repository()};
    if (name == "plan") return PlanVerb{PlanArguments{r.repository(), r.flag("phased")}};
    if (name == "apply") {
        return ApplyVerb{ApplyArguments{r.repository(), r.path("changes"), r.path("seeds"), r.flag("phased"),
                                        r.flag("force"), r.flag("adopt")}};
    }
    if (name == "seed") return SeedVerb{SeedArguments{r.source(), r.path("seeds")}};
    if (name == "test") {
        TestArguments t;
        auto src = r.source();
        t.repo = src.repo;
        t.database = src.database;
        t.exclusions = r.path("exclusions");
        t.seeds = r.path("seeds");
        t.recreate = r.flag("recreate");
        t.reload_fabricators = r.flag("reload_fabricators");
        t.verbose = r.count("verbose");
        t.json = r.flag("json");
        t.verify = r.flag("verify");
        // An absent -j gives 1, which matches the default shown in help. An explicit 0 passes
        // through unchanged.
        t.jobs = static_cast<std::size_t>(r.number("jobs", std::numeric_limits<std::size_t>::max()).value_or(1));
        t.random = r.flag("random");
        t.seed = r.number("seed", std::numeric_limits<std::uint64_t>::max());
        return TestVerb{t};
    }
    return VersionVerb{r.database()};
}

}  // namespace

std::unique_ptr<CLI::App> build_command() {
    auto app = std::make_unique<CLI::App>(
        "Converge a PostgreSQL database to a declarative schema repository, and prove it", kLongName);
    // `-h` is --host on every verb, so the automatic help flag is off
    // everywhere; each command gets a long-only --help added after its own
    // arguments, which lists it last.
    app->set_help_flag();
    // Handled in parse_or_exit, which prints the text and exits 0.
    app->set_version_flag("-V,--version", fmt::format("{} {}", kLongName, kVersionText), "Print version");
    // At most one verb. None is allowed here so that --man-page can stand alone; run_cli reports a
    // missing verb itself.
    app->require_subcommand(0, 1);
    for (const auto& def : verb_defs()) {
        auto* sub = app->add_subcommand(def.name, def.about);
        for (const auto& arg : def.args) add_arg(*sub, arg);
        sub->set_help_flag("--help", kHelpHelp);
    }
    auto* help = app->add_subcommand("help", kHelpSubcommandAbout);
    // Everything after `help` is a verb name to look up, not a verb to run.
    help->prefix_command();
    help->set_help_flag("--help", kHelpHelp);
    app->add_flag("--man-page", kManPageHelp)->disable_flag_override();
    // Added after the subcommands so the root's own --help is listed last.
    app->set_help_flag("--help", kHelpHelp);
    return app;
}

// Takes the first verb in table order whose subcommand was parsed. `help` is not in verb_defs, so
// it never sets a verb.
Cli read_cli(const CLI::App& app) {
    Cli cli;
    const auto* man = app.get_option_no_throw("--man-page");
    // Only reachable if build_command stopped registering --man-page.
    if (!man) missing_field(app, "man_page");
    cli.man_page = man->count() > 0;
    for (const auto& def : verb_defs()) {
        const CLI::App* sub = find_subcommand(app, def.name);
        if (sub && sub->parsed() > 0) {
            cli.verb = read_verb(*sub, def);
            break;
        }
    }
    return cli;
}

const CLI::App* find_subcommand(const CLI::App& app, const std::string& name) {
    // The first subcommand with that name, or null when there is none.
    auto subs = app.get_subcommands([&](const CLI::App* s) { return s->get_name() == name; });
    return subs.empty() ? nullptr : subs.front();
}

std::string command_path(const CLI::App& app) {
    std::string name = app.get_name();
    // Prefixes each ancestor's name: the apply subcommand under a root named R gives "R apply".
    for (const CLI::App* p = app.get_parent(); p; p = p->get_parent()) name = p->get_name() + " " + name;
    return name;
}

std::string help_text(const CLI::App& app) {
    return app.get_formatter()->make_help(&app, command_path(app), CLI::AppFormatMode::Normal);
}

namespace {

// The password values given on this command line. Parse errors quote argv
// (unexpected arguments, a rejected value), so every usage error is masked
// before it is printed, whichever argument the message happens to quote.
std::vector<std::string>& command_line_passwords() {
    // Filled by parse_or_exit before parsing and read by every later usage error; empty until
    // then.
    static std::vector<std::string> passwords;
    return passwords;
}

// -W VALUE, -WVALUE, --password VALUE, --password=VALUE; a -W may end a group
// of short flags that take no value (-vW VALUE). Anything that looks like one
// of these counts, wherever it stands, since a mistyped command line is where
// the parser has not placed the value.
std::vector<std::string> find_passwords(int argc, char** argv) {
    // Examples: "-W s" and "--password s" take the next argument, "-Ws" and "--password=s" give
    // "s", and "-vW s" skips the no-value short flag v. When -W or --password is the last argument
    // there is nothing to take.
    std::vector<std::string> out;
    auto add = [&](std::string_view value) {
        // Empty values are never kept, so mask_passwords never searches for an empty string.
        if (!value.empty()) out.emplace_back(value);
        // Also keeps the value without a leading '=': "-W=abc" adds both "=abc" and "abc".
        if (value.size() > 1 && value.front() == '=') out.emplace_back(value.substr(1));
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::optional<std::string_view> rest;
        if (arg == "--password") {
            rest = "";
        } else if (arg.starts_with("--password=")) {
            rest = arg.substr(std::string_view("--password=").size());
            // "--password=" with nothing after it has no value, and does not take the next
            // argument either.
            if (rest->empty()) continue;
        } else if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
            std::size_t at = 1;
            while (at < arg.size() && std::string_view("rFvV").find(arg[at]) != std::string_view::npos) ++at;
            if (at < arg.size() && arg[at] == 'W') rest = arg.substr(at + 1);
        }
        if (!rest) continue;
        if (rest->empty()) {
            if (i + 1 < argc) add(argv[i + 1]);
        } else {
            add(*rest);
        }
    }
    // Longest first, so a password holding another one is masked whole.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return out;
}

std::string mask_passwords(std::string text) {
    static constexpr std::string_view kMask = "****";
    for (const auto& password : command_line_passwords()) {
        // The search resumes after the inserted mask, so the mask's own text is not searched
        // again.
        for (auto at = text.find(password); at != std::string::npos; at = text.find(password, at + kMask.size())) {
            text.replace(at, password.size(), kMask);
        }
    }
    return text;
}

}  // namespace

void print_usage_error(const CLI::App& app, const std::string& message) {
    // A default formatter builds only the usage line; the command's own formatter is used for full
    // help.
    std::string usage = CLI::Formatter().make_usage(&app, command_path(app));
    // make_usage ends with a blank line of its own.
    while (!usage.empty() && usage.back() == '\n') usage.pop_back();
    while (!usage.empty() && usage.front() == '\n') usage.erase(usage.begin());
    // Only the message is masked, since parse errors quote argv.
    std::cerr << "error: " << mask_passwords(message) << "\n\n" << usage << "\n\nFor more information, try '--help'.\n";
}

void parse_or_exit(CLI::App& app, int argc, char** argv) {
    // Must precede parsing, because the parse-error handler below prints through
    // print_usage_error.
    command_line_passwords() = find_passwords(argc, argv);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        const CLI::App* where = &app;
        for (auto* sub : app.get_subcommands()) where = sub;
        std::cout << help_text(*where);
        std::cout.flush();
        std::exit(0);
    } catch (const CLI::CallForVersion& e) {
        std::cout << e.what() << '\n';
        std::cout.flush();
        std::exit(0);
    } catch (const CLI::ParseError& e) {
        // Report against the innermost command that was being parsed.
        const CLI::App* where = &app;
        for (auto* sub : app.get_subcommands()) where = sub;
        print_usage_error(*where, e.what());
        // Usage errors end the process with status 2, help and version with 0.
        std::exit(2);
    }
}

}  // namespace kelm
