/*
 * Builds the Source record that the verbs share, and acquires the repository and live object sets
 * at the same time. acquire_states loads the configuration and checks the helper programs. It then
 * starts reading the repository on one thread, and export_live_meanwhile runs the live export on
 * another while the caller's `meanwhile` runs on this one. A promise hands the exporter a pointer
 * to the repository once reading ends, or passes on the read's failure. compare_with_database uses
 * that window to prepare a scratch build when a verified deployment record can be read, then
 * compares objects and, when configured, database settings.
 */
#include "verbs/source.hpp"

#include <exception>
#include <functional>
#include <future>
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
#include "tools/interrupts.hpp"
#include "verbs/object_comparison.hpp"
#include "verbs/scratch_build.hpp"

namespace kelm {

// Takes the record by value and returns it, so the caller's copy is untouched and calls can be
// chained, as source_from_repository_arguments does.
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
    // Changes and seeds stay unset, so changes_dir and seeds_dir fall back to the directories
    // beside the schema tree.
    Source source{args.source.repo, args.source.database, std::nullopt, std::nullopt, std::nullopt};
    return with_exclusions(std::move(source), args.exclusions);
}

std::filesystem::path changes_dir(const Source& source) {
    // An explicit path wins; otherwise the conventional "changes" directory beside the schema tree
    // is used, and seeds_dir below follows the same rule.
    return source.changes ? *source.changes : beside_schema_tree(source.repo, "changes");
}

std::filesystem::path seeds_dir(const Source& source) {
    return source.seeds ? *source.seeds : beside_schema_tree(source.repo, "seeds");
}

// Only the formatter is set from the configuration; the exporter keeps whatever HelperTools holds
// by default, which checked_tools still checks.
HelperTools helper_tools_for(const KelmConfig& config) {
    HelperTools tools;
    tools.formatter = make_formatter(config.format);
    return tools;
}

namespace {

HelperTools checked_tools(const KelmConfig& config) {
    HelperTools tools = helper_tools_for(config);
    // Both helpers are checked before any reading or export starts, each under the label it is
    // reported with.
    check_tools({{tools.exporter.string(), "schema export"}, {tools.formatter->binary().string(), "formatter"}});
    return tools;
}

}  // namespace

States acquire_states(const Source& source, LiveTexts texts, const WhileExporting& meanwhile) {
    KelmConfig config = load_config(source.repo);
    HelperTools tools = checked_tools(config);
    // Reading starts before the export, so the tree is read while the server is being queried.
    std::future<ObjectSet> reading = read_repository_in_background(source);
    States states = export_live_meanwhile(reading, source, tools, meanwhile, texts);
    // The configuration and tools are moved in afterwards, because export_live_meanwhile returns
    // States without them.
    states.config = std::move(config);
    states.tools = std::move(tools);
    return states;
}

std::future<ObjectSet> read_repository_in_background(const Source& source) {
    // With async|deferred the library may run the read on a new thread or defer it to get(); the
    // path is captured by value so the task does not depend on `source`.
    return std::async(std::launch::async | std::launch::deferred, [repo = source.repo] {
        ObjectSet repository = read_schema_tree(repo);
        drop_bookkeeping_objects(repository);
        return repository;
    });
}

States export_live_meanwhile(std::future<ObjectSet>& reading, const Source& source, const HelperTools& tools,
                             const WhileExporting& meanwhile, LiveTexts texts) {
    // The formatter consults the repository once it is read here.
    std::promise<const ObjectSet*> read;
    // Shared, so the formatter may ask more than once; each get() blocks until the repository is
    // read or its failure is set.
    const std::shared_future<const ObjectSet*> repository = read.get_future().share();
    States states;
    // Captures locals by reference; the task is finished by exporting.get() below, or awaited by
    // the future's destructor when the read fails first.
    std::future<ObjectSet> exporting = std::async(std::launch::async | std::launch::deferred, [&] {
        std::function<const ObjectSet*()> compared_with;
        // Only MayStayAsExported gives the exporter a way to reach the repository; with
        // EveryFileFormatted, compared_with stays empty.
        if (texts == LiveTexts::MayStayAsExported) compared_with = [&] { return repository.get(); };
        return export_actual_state(source.database, source.exclusions, tools, compared_with);
    });
    try {
        // A failed read is also set on the promise, so a formatter waiting on the shared future
        // wakes with that error instead of blocking; then it is rethrown.
        states.repository = reading.get();
    } catch (...) {
        read.set_exception(std::current_exception());
        throw;
    }
    // The pointer refers into `states`; the exporter can use it only until exporting.get() below,
    // which is before `states` is returned.
    read.set_value(&states.repository);
    std::exception_ptr failed;
    // meanwhile's failure is held rather than thrown, so the export is still awaited and its
    // error, or an interruption, surfaces first.
    try {
        if (meanwhile) meanwhile(states.repository, tools);
    } catch (...) {
        failed = std::current_exception();
    }
    // Joins the export; if it threw, that exception leaves here, ahead of meanwhile's.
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
    States states = acquire_states(source, LiveTexts::MayStayAsExported, [&](const ObjectSet& repository,
                                                                            const HelperTools& tools) {
        std::optional<DeploymentRecord> record;
        std::optional<DatabaseClient> client;
        try {
            client = connect_database(source.database);
            record = last_verified_deployment(*client);
        } catch (const Error&) {
            return;  // no records, or none this role can read: only the guess is lost
        }
        // A non-null result reaches the comparison through the shared pointer; it stays null when
        // connecting or reading the record failed.
        scratch = prepare_scratch_if_changed(source, tools, *client, record, schema_fingerprint(repository));
    });
    Comparison comparison;
    // The comparison uses the helpers acquire_states checked, and the scratch prepared during the
    // export is attached so compare_objects can use it.
    ObjectComparison objects = object_comparison(source, states.tools);
    objects.prepared = std::move(scratch);
    comparison.differences = compare_objects(objects, states.repository, states.live);
    // Settings need their own connection, because the one opened in `meanwhile` was local to that
    // lambda.
    if (states.config.database.manages_settings) {
        DatabaseClient client = connect_database(source.database);
        // A database named in the comparison wins; otherwise the server is asked which database it
        // is connected to.
        const std::string name = objects.database ? *objects.database : current_database_name(client);
        comparison.settings = diff_database_settings(client, name, states.config.database.settings);
    }
    return comparison;
}

std::string current_database_name(DatabaseClient& client) {
    auto rows = query_strings(client, "select current_database()");
    // An empty result is reported as an error rather than read past.
    if (rows.empty()) throw Error("querying current_database()");
    return rows.front();
}

}  // namespace kelm
