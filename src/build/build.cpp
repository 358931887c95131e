/*
 * Builds a throwaway PostgreSQL database from the schema repository, runs the test suite against
 * it and can check that the result matches the repository. build_test_database drives it: after
 * reading the repository it either recreates the database and runs the load steps in a fixed order
 * (create, extensions, schema, settings, seeds, post-build hook, materialized views, fabricators),
 * only reloads fabricators, or reuses the database as it is. Every step goes through run_step,
 * which reports start and finish to the event sink and returns its timing. The runner's install
 * and the suite follow in every case, then the optional verify export and diff.
 */
#include "build/build.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "compare/diff.hpp"
#include "compare/file_statements.hpp"
#include "db/live_inventory.hpp"
#include "db/query.hpp"
#include "deploy/bookkeeping.hpp"
#include "deploy/run_plan.hpp"
#include "deploy/settings.hpp"
#include "model/leftovers.hpp"
#include "model/random.hpp"
#include "model/repository_index.hpp"
#include "model/text.hpp"
#include "model/tree.hpp"
#include "plan/build_plan.hpp"
#include "plan/phasing.hpp"
#include "seed/seed.hpp"
#include "sql/sql.hpp"
#include "tools/export.hpp"
#include "tools/formatter.hpp"
#include "tools/interrupts.hpp"

namespace kelm {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Schemas owned by the test suite: verify drops them from both sides of the diff, and
// load_fabricators drops the first before every load.
constexpr std::string_view kTestSchema = "test";
constexpr std::string_view kVytSchema = "vyt";

// The live side of the plan is an export of the target database's current state, not the
// repository.
void load_schema(const BuildOptions& options, const ObjectSet& repository, DatabaseClient& client) {
    load_schema_phased(repository, export_actual_state(options.settings, options.exclusions, options.tools), client);
}

// All settings statements run in one transaction, so they apply together or not at all.
void apply_database_settings(const BuildOptions& options, const std::string& database, DatabaseClient& client) {
    const auto statements = database_settings_sql(settings_diff_from_config(options.config.settings), database);
    execute_in_transaction(client, join(statements, "\n"));
}

// Object differences plus settings drift between the built database and the
// repository, leaving out the schemas the test suite owns. The object
// differences are also kept in `objects`.
std::size_t verify_built_database(const BuildOptions& options, const std::string& database,
                                  const ObjectSet& repository, const TestEventSink& sink,
                                  std::vector<ObjectDifference>& objects) {
    // Checked first, so a missing comparison fails before any export work.
    if (!options.compare) throw Error("verifying the built database: no comparison given");
    sink(test_event::Verifying{});
    // Named after this process, so that a later run removes it should this
    // one be killed first.
    const MarkedTempDir dir("kelm-verify", "creating temp dir for verify export");
    run_step("Exporting the built database", sink,
             [&] { run_exporter(options.settings, options.exclusions, options.tools, dir.path()); });
    run_step("Formatting the export", sink, [&] { options.tools.formatter->format_dir(dir.path()); });
    // Object differences plus drifted settings: 2 object differences, 1 setting that differs from
    // the config and 1 not in it give 4.
    std::size_t count = 0;
    run_step("Diffing against the source", sink, [&] {
        ObjectSet exported = read_schema_tree(dir.path());
        drop_bookkeeping_objects(exported);
        ObjectSet source = repository;
        // Both sides lose the test and vyt schemas, so objects in them never count as differences.
        for (const auto schema : {kTestSchema, kVytSchema}) {
            drop_schema_objects(exported, schema);
            drop_schema_objects(source, schema);
        }
        objects = options.compare(source, exported, database, options.tools);
        count = objects.size();
    });
    if (!options.config.settings.empty()) {
        SettingsDiff drift;
        run_step("Checking database settings", sink, [&] {
            // A separate connection, opened and closed within this step.
            DatabaseClient client = connect_database(options.settings);
            drift = diff_database_settings(client, database, options.config.settings);
            count += drift.set.size() + drift.reset.size();
        });
        // Drift events go out after the step has finished, one per setting.
        for (const auto& [name, value] : drift.set)
            sink(test_event::Drift{SettingDrift{name, SettingDriftKind::DiffersFromConfig}});
        for (const auto& name : drift.reset) sink(test_event::Drift{SettingDrift{name, SettingDriftKind::NotInConfig}});
    }
    return count;
}

}  // namespace

void load_schema_phased(const ObjectSet& repository, const ObjectSet& live, DatabaseClient& client) {
    // The inventory is queried through the same client that then runs the plan.
    run_schema_plan(phased_schema_plan(repository, live, query_live_inventory(client)), client);
}

Plan phased_schema_plan(const ObjectSet& repository, const ObjectSet& live, const LiveInventory& inventory) {
    // Works on a copy so the caller's repository set stays unchanged.
    ObjectSet declared = repository;
    declare_directory_schemas(declared, live);
    return build_plan(declared, live, inventory.dependencies, inventory.routines, inventory.constraints,
                      inventory.roles, ViewTypes{}, true);
}

void run_schema_plan(const Plan& plan, DatabaseClient& client) {
    try {
        run_plan(client, plan);
    } catch (const Error&) {
        // An interruption stops here instead of starting the retry run.
        throw_if_interrupted();
        // What the plan's order missed (a name the statements hide) is found
        // by running what failed again after the rest.
        run_plan_retrying(client, plan);
    }
}

std::string target_database(const DatabaseArguments& settings) {
    // An explicit but empty database is an error, not a fallback to the environment: -d "" throws,
    // while no -d with PGDATABASE=shop gives shop.
    if (settings.database) {
        if (!settings.database->empty()) return *settings.database;
    } else if (std::optional<std::string> env = resolve_connection_settings(settings).database) {
        return *env;
    }
    throw Error("no target database: pass -d/--database or set PGDATABASE");
}

// If the action throws, no finished event is sent and the exception propagates, so the sink can
// see a start without an end.
BuildStep run_step(const std::string& label, const TestEventSink& sink, const std::function<void()>& action) {
    sink(test_event::StepStarted{label});
    const auto start = Clock::now();
    action();
    const Duration elapsed = std::chrono::duration_cast<Duration>(Clock::now() - start);
    sink(test_event::StepFinished{label, elapsed});
    return BuildStep{label, elapsed};
}

namespace {

// --recreate drops with force, so a PGDATABASE left pointing at a deployed
// database would lose it and cut off its sessions. A database that kelm apply
// has recorded deployments in (its bookkeeping table exists) is never a
// scratch build: the test build creates none.
void refuse_to_drop_managed(const DatabaseArguments& settings, const std::string& database) {
    // Connects to the target itself, where the bookkeeping table would be; to_regclass gives null
    // for a missing table, so a row comes back only when it exists.
    DatabaseClient client = connect_with_database(settings, database);
    const bool managed = query_exists(
        client, fmt::format("select 1 where to_regclass({}) is not null",
                            quote_literal(qualified_name(kBookkeepingSchema, "deployments"))));
    if (!managed) return;
    throw Error(fmt::format(
        "refusing to drop database \"{}\" for --recreate: it holds kelm deployment records, so it is managed by "
        "kelm apply and is not a test database; name a test database with -d/--database (or PGDATABASE), or drop "
        "this one yourself if it really is disposable",
        database));
}

}  // namespace

// Either may be missing; run_test_suite keeps only those that are directories.
std::vector<fs::path> test_root_paths(const fs::path& base) { return {base / "tests/schema", base / "tests/global"}; }

std::string read_sql_file(const fs::path& path) {
    return with_context(
        [&] { return fmt::format("reading {}", lossy_utf8(path.native())); },
        [&] {
            // Read through the descriptor: a stream opens a directory without
            // complaint and then reads nothing, which would run as an empty
            // hook and pass.
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            // A missing or unreadable file throws here; a directory opens, and its read then fails
            // with EISDIR.
            if (fd < 0) throw os_error(errno);
            std::string content;
            char buf[65536];
            for (;;) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0) {
                    // An interrupted read is retried.
                    if (errno == EINTR) continue;
                    // errno is saved before close, which may overwrite it.
                    const int err = errno;
                    ::close(fd);
                    throw os_error(err);
                }
                if (n == 0) break;
                content.append(buf, static_cast<size_t>(n));
            }
            ::close(fd);
            return content;
        });
}

void run_sql_file(const fs::path& path, DatabaseClient& client) {
    // The whole file runs as one transaction, and errors name the file.
    const std::string text = read_sql_file(path);
    with_context([&] { return fmt::format("running {}", lossy_utf8(path.native())); },
                 [&] { execute_in_transaction(client, text); });
}

void load_fabricators(const fs::path& repo, DatabaseClient& client) {
    // Dropping the test schema first makes each load start empty, so reloading on a reused
    // database does not collide with earlier fabricators.
    execute_in_transaction(client, fmt::format("drop schema if exists {} cascade;", quote_ident(kTestSchema)));
    const fs::path dir = beside_schema_tree(repo, "tests/fabricators");
    std::vector<fs::path> files;
    with_context([&] { return fmt::format("scanning {} for *.sql", lossy_utf8(dir.native())); },
                 [&] { collect_sql_files(dir, files); });
    // path_less sets the order; each file is then its own transaction, so a failure stops the loop
    // with earlier files already committed.
    std::sort(files.begin(), files.end(), path_less);
    for (const auto& file : files) run_sql_file(file, client);
}

std::string refresh_materialized_views_sql() {
    // Refreshes in passes: each pass tries every pending view, each in its own exception block so
    // one failure rolls back only that refresh, and the failures form the next pass. If view B
    // fails because it reads view A, which comes later in the first pass, B succeeds in the
    // second. The loop ends when nothing is pending, including when no views exist, or when a pass
    // refreshed none, and leftover views raise an error listing them.
    return "do $do$\n"
           "declare\n"
           "\t\"current_view\"\ttext;\n"
           "\t\"pending\"\ttext[];\n"
           "\t\"failed\"\ttext[];\n"
           "\t\"last_count\"\tint4 := 0;\n"
           "begin\n"
           "\tselect\tarray_agg(quote_ident(n.nspname) || '.' || quote_ident(c.relname))\n"
           "\tinto\t\"pending\"\n"
           "\tfrom\tpg_class c\n"
           "\t\tjoin pg_namespace n on n.oid = c.relnamespace\n"
           "\twhere\tc.relkind = 'm';\n"
           "\twhile coalesce(array_length(\"pending\", 1), 0) > 0\n"
           "\t\tand coalesce(array_length(\"pending\", 1), 0) <> \"last_count\" loop\n"
           "\t\t\"last_count\" := array_length(\"pending\", 1);\n"
           "\t\t\"failed\" := '{}';\n"
           "\t\tforeach \"current_view\" in array \"pending\" loop\n"
           "\t\t\tbegin\n"
           "\t\t\t\texecute 'refresh materialized view ' || \"current_view\";\n"
           "\t\t\texception when others then\n"
           "\t\t\t\t\"failed\" := array_append(\"failed\", \"current_view\");\n"
           "\t\t\tend;\n"
           "\t\tend loop;\n"
           "\t\t\"pending\" := \"failed\";\n"
           "\tend loop;\n"
           "\tif coalesce(array_length(\"pending\", 1), 0) > 0 then\n"
           "\t\traise exception 'Failed to refresh materialized views: %', \"pending\";\n"
           "\tend if;\n"
           "end\n"
           "$do$;";
}

SuiteRun run_test_suite(const BuildOptions& options, const std::string& database, const TestEventSink& sink) {
    // The roots hang from the same base directory as the configuration, the
    // seeds and the fabricators ("schema/" and "." included).
    const fs::path base = base_directory(options.repo);
    std::vector<fs::path> roots;
    for (auto& root : test_root_paths(base)) {
        std::error_code ec;
        if (fs::is_directory(root, ec)) roots.push_back(std::move(root));
    }
    // An empty base is shown as "." so the message always names a directory.
    if (roots.empty()) {
        throw Error(fmt::format("no test roots found: expected tests/schema and/or tests/global under {}",
                                base.empty() ? std::string(".") : lossy_utf8(base.native())));
    }
    if (options.seed) {
        sink(test_event::Note{
            fmt::format("Test-file order seeded with {0} (replay with --seed {0}).", *options.seed)});
    }
    // jobs is raised to at least 1.
    RunOptions run_options{options.seed, options.settings, database, std::move(roots),
                           std::max<std::size_t>(options.jobs, 1), options.json, options.verbose};
    // Runner notes reach the sink before the run starts.
    for (auto& note : options.runner->notes(run_options)) sink(test_event::Note{std::move(note)});
    return options.runner->run(run_options);
}

TestOutcome build_test_database(const BuildOptions& options, const TestEventSink& sink) {
    TestOutcome outcome;
    outcome.seed = options.seed;
    const std::string database = target_database(options.settings);
    outcome.database = database;

    // The repository is read and checked before any connection, so a bad tree fails before the
    // database is touched.
    ObjectSet repository = read_schema_tree(options.repo);
    drop_bookkeeping_objects(repository);
    check_statement_placement(repository);

    // The postgres maintenance database checks existence and also runs the drop and create, since
    // a session cannot drop the database it is connected to.
    DatabaseClient maintenance = connect_with_database(options.settings, "postgres");
    const bool exists =
        query_exists(maintenance, fmt::format("select 1 from pg_database where datname = {}", quote_literal(database)));
    // Rebuilt when the database is missing or --recreate is given; an existing one first passes
    // refuse_to_drop_managed, before anything is dropped.
    outcome.rebuilt = !exists || options.recreate;
    if (exists && options.recreate) refuse_to_drop_managed(options.settings, database);

    if (outcome.rebuilt) {
        sink(test_event::Building{database});
        const auto start = Clock::now();
        outcome.steps.push_back(run_step("Creating database", sink, [&] {
            execute_batch(maintenance, fmt::format("drop database if exists {} with (force)", quote_ident(database)));
            execute_batch(maintenance, fmt::format("create database {}", quote_ident(database)));
        }));
        // Held in an optional so reset() can close the build connection before the install and the
        // suite run.
        std::optional<DatabaseClient> client(connect_database(options.settings));
        if (const auto preflight = preflight_file(options.repo)) {
            outcome.steps.push_back(
                run_step("Provisioning extensions", sink, [&] { run_sql_file(*preflight, *client); }));
        }
        outcome.steps.push_back(
            run_step("Loading schema", sink, [&] { load_schema(options, repository, *client); }));
        if (!options.config.settings.empty()) {
            outcome.steps.push_back(run_step("Applying database settings", sink,
                                             [&] { apply_database_settings(options, database, *client); }));
        }
        outcome.steps.push_back(run_step("Loading seeds", sink, [&] {
            const RepositoryIndex index = build_repository_index(repository);
            load_seeds(options.seeds, seed_overrides_dir(options.repo), index, *client);
        }));
        if (const auto post_build = post_build_file(options.repo)) {
            outcome.steps.push_back(
                run_step("Running post-build hooks", sink, [&] { run_sql_file(*post_build, *client); }));
        }
        // Placed after seeds and post-build hooks so views are filled from loaded data, and before
        // fabricators.
        outcome.steps.push_back(run_step("Refreshing materialized views", sink, [&] {
            execute_in_transaction(*client, refresh_materialized_views_sql());
        }));
        outcome.steps.push_back(
            run_step("Loading fabricators", sink, [&] { load_fabricators(options.repo, *client); }));
        outcome.build_elapsed = std::chrono::duration_cast<Duration>(Clock::now() - start);
        sink(test_event::Ready{outcome.build_elapsed});
        client.reset();
    } else if (options.reload_fabricators) {
        sink(test_event::ReloadingFabricators{database});
        DatabaseClient client = connect_database(options.settings);
        const BuildStep step = run_step("Loading fabricators", sink, [&] { load_fabricators(options.repo, client); });
        outcome.steps.push_back(step);
        outcome.build_elapsed = step.elapsed;
        sink(test_event::Ready{step.elapsed});
    } else {
        sink(test_event::Reusing{database});
    }

    // The runner's install runs on every path, rebuilt, reloaded or reused.
    outcome.steps.push_back(run_step(options.runner->install_label(), sink,
                                     [&] { options.runner->install(options.settings, database); }));

    const auto suite_start = Clock::now();
    SuiteRun run = run_test_suite(options, database, sink);
    outcome.suite_elapsed = std::chrono::duration_cast<Duration>(Clock::now() - suite_start);
    outcome.suite = std::move(run.report);

    if (options.verify) {
        outcome.verify_differences = verify_built_database(options, database, repository, sink, outcome.verify_objects);
    }
    // Without verify the difference count is empty and counts as 0, so the suite alone decides.
    outcome.passed = run.passed && outcome.verify_differences.value_or(0) == 0;
    return outcome;
}

std::uint64_t random_seed() {
    std::uint64_t value = 0;
    // All 8 bytes of the seed come from fill_random.
    fill_random(&value, sizeof value, "drawing a random seed");
    return value;
}

}  // namespace kelm
