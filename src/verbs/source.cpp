#include "verbs/source.hpp"

#include <exception>
#include <memory>
#include <optional>

#include "config/config.hpp"
#include "db/query.hpp"
#include "deploy/bookkeeping.hpp"
#include "deploy/records.hpp"
#include "model/error.hpp"
#include "model/tree.hpp"
#include "tools/export.hpp"
#include "tools/helper_tools.hpp"
#include "verbs/object_comparison.hpp"

namespace kelm {

Source with_exclusions(Source source, std::optional<std::filesystem::path> path) {
    source.exclusions = std::move(path);
    return source;
}

Source with_changes_dir(Source source, std::optional<std::filesystem::path> path) {
    source.changes = std::move(path);
    return source;
}

Source with_seeds_dir(Source source, std::optional<std::filesystem::path> path) {
    source.seeds = std::move(path);
    return source;
}

Source source_from_repository_arguments(const RepositoryArguments& args) {
    Source source{args.source.repo, args.source.database, std::nullopt, std::nullopt, std::nullopt};
    return with_exclusions(std::move(source), args.exclusions);
}

std::filesystem::path changes_dir(const Source& source) {
    return source.changes ? *source.changes : beside_schema_tree(source.repo, "changes");
}

std::filesystem::path seeds_dir(const Source& source) {
    return source.seeds ? *source.seeds : beside_schema_tree(source.repo, "seeds");
}

namespace {

HelperTools checked_tools(const Source& source) {
    const KelmConfig config = load_config(source.repo);
    HelperTools tools;
    tools.formatter = make_formatter(config.format);
    check_tools({{tools.exporter.string(), "schema export"}, {tools.formatter->binary().string(), "formatter"}});
    return tools;
}

// The live export without bookkeeping objects, taken while `reading` reads
// the repository, and that repository, which the formatter may consult;
// `meanwhile`, when given, runs on a thread of its own once the repository is
// read. When the export fails, a repository that cannot be read is reported
// instead, as when the repository was read first.
States export_live_while_reading(std::future<ObjectSet>& reading, const Source& source, const HelperTools& tools,
                                 const WhileExporting& meanwhile) {
    std::shared_future<ObjectSet> repository = reading.share();
    std::future<void> side;
    if (meanwhile) {
        side = std::async(std::launch::async | std::launch::deferred,
                          [&] { meanwhile(repository.get(), tools); });
    }
    States states;
    try {
        states.live = export_actual_state(source.database, source.exclusions, tools,
                                          [&]() -> const ObjectSet* { return &repository.get(); });
    } catch (...) {
        if (side.valid()) side.wait();
        repository.get();  // its error, if it has one
        throw;
    }
    states.repository = repository.get();
    if (side.valid()) side.get();
    return states;
}

}  // namespace

States acquire_states(const Source& source, const WhileExporting& meanwhile) {
    HelperTools tools = checked_tools(source);
    std::future<ObjectSet> reading = read_repository_in_background(source);
    States states = export_live_while_reading(reading, source, tools, meanwhile);
    states.tools = std::move(tools);
    return states;
}

States acquire_states_meanwhile(const Source& source, const WhileExporting& meanwhile) {
    HelperTools tools = checked_tools(source);
    std::future<ObjectSet> reading = read_repository_in_background(source);
    States states = export_live_meanwhile(reading, source, tools, meanwhile);
    states.tools = std::move(tools);
    return states;
}

std::future<ObjectSet> read_repository_in_background(const Source& source) {
    return std::async(std::launch::async | std::launch::deferred, [repo = source.repo] {
        ObjectSet repository = read_schema_tree(repo);
        drop_bookkeeping_objects(repository);
        return repository;
    });
}

States export_live_meanwhile(std::future<ObjectSet>& reading, const Source& source, const HelperTools& tools,
                             const WhileExporting& meanwhile) {
    std::future<ObjectSet> exporting = std::async(std::launch::async | std::launch::deferred, [&source, &tools] {
        return export_actual_state(source.database, source.exclusions, tools);
    });
    States states;
    states.repository = reading.get();
    std::exception_ptr failed;
    try {
        meanwhile(states.repository, tools);
    } catch (...) {
        failed = std::current_exception();
    }
    states.live = exporting.get();
    throw_if_interrupted();
    if (failed) std::rethrow_exception(failed);
    return states;
}

Comparison compare_with_database(const Source& source) {
    // A repository that changed since the last verified deployment will
    // almost surely need the scratch build: its database is made while the
    // live state is exported, as plan does (never otherwise, since dropping
    // one makes the server checkpoint).
    std::shared_ptr<PreparedScratch> scratch;
    States states = acquire_states(source, [&](const ObjectSet& repository, const HelperTools& tools) {
        std::optional<DeploymentRecord> record;
        std::string database;
        try {
            DatabaseClient client = connect_database(source.database);
            record = last_verified_deployment(client);
            database = current_database_name(client);
        } catch (const Error&) {
            return;  // no records, or none this role can read: only the guess is lost
        }
        if (record && record->fingerprint != schema_fingerprint(repository)) {
            scratch = prepare_scratch(source, tools, database);
        }
    });
    Comparison comparison;
    ObjectComparison objects = object_comparison(source, states.tools);
    objects.prepared = std::move(scratch);
    comparison.differences = compare_objects(objects, states.repository, states.live);
    const KelmConfig config = load_config(source.repo);
    if (config.database.manages_settings) {
        DatabaseClient client = connect_database(source.database);
        const std::string name = current_database_name(client);
        comparison.settings = diff_database_settings(client, name, config.database.settings);
    }
    return comparison;
}

std::string current_database_name(DatabaseClient& client) {
    auto rows = query_strings(client, "select current_database()");
    if (rows.empty()) throw Error("querying current_database()");
    return rows.front();
}

}  // namespace kelm
