#include "verbs/source.hpp"

#include "config/config.hpp"
#include "db/query.hpp"
#include "deploy/bookkeeping.hpp"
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

States acquire_states(const Source& source) {
    const KelmConfig config = load_config(source.repo);
    States states;
    HelperTools& tools = states.tools;
    tools.formatter = make_formatter(config.format);
    check_tools({{tools.exporter.string(), "schema export"}, {tools.formatter->binary().string(), "formatter"}});

    std::future<ObjectSet> repository = read_repository_in_background(source);
    states.live = export_live_while_reading(repository, source, tools);
    states.repository = repository.get();
    return states;
}

std::future<ObjectSet> read_repository_in_background(const Source& source) {
    return std::async(std::launch::async | std::launch::deferred, [repo = source.repo] {
        ObjectSet repository = read_schema_tree(repo);
        drop_bookkeeping_objects(repository);
        return repository;
    });
}

ObjectSet export_live_while_reading(std::future<ObjectSet>& repository, const Source& source,
                                    const HelperTools& tools) {
    try {
        ObjectSet live = export_actual_state(source.database, source.exclusions, tools);
        drop_bookkeeping_objects(live);
        return live;
    } catch (...) {
        repository.get();  // its error, if it has one
        throw;
    }
}

Comparison compare_with_database(const Source& source) {
    States states = acquire_states(source);
    Comparison comparison;
    ObjectComparison objects = object_comparison(source, states.tools);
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
