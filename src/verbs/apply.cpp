#include "verbs/apply.hpp"

#include <fmt/format.h>

#include "change_script_exec/repository_index.hpp"
#include "changes/change_scripts.hpp"
#include "config/config.hpp"
#include "db/query.hpp"
#include "deploy/apply_lock.hpp"
#include "deploy/bookkeeping.hpp"
#include "deploy/records.hpp"
#include "deploy/settings.hpp"
#include "model/tree.hpp"
#include "plan/phasing.hpp"
#include "tools/export.hpp"
#include "verbs/plan.hpp"

namespace kelm {

namespace {

constexpr std::string_view kBookkeepingExistsQuery =
    "\nselect\t\t\t1\n\tfrom\t\t\"information_schema\".\"tables\"\n\twhere\t\t\"table_schema\" = 'kelm'\n\t\tand\t"
    "\"table_name\" = 'deployments'\n";

std::string join_lines(const std::vector<std::string>& statements) {
    std::string out;
    for (const auto& statement : statements) {
        if (!out.empty()) out += "\n";
        out += statement;
    }
    return out;
}

}  // namespace

ObjectSet reexport_live_state(const Source& source, const HelperTools& tools) {
    ObjectSet live = export_actual_state(source.database, source.exclusions, tools);
    drop_bookkeeping_objects(live);
    return live;
}

std::string commit_suffix(const std::string& commit_sha) {
    return fmt::format(", commit {}", commit_sha.substr(0, 8));
}

ApplyOutcome apply_to_database(const Source& source, const ApplyFlags& flags, ApplyEventSink& sink) {
    ObjectSet repository = read_schema_tree(source.repo);
    drop_bookkeeping_objects(repository);

    const KelmConfig config = load_config(source.repo);
    HelperTools tools;
    tools.formatter = make_formatter(config.format);

    DatabaseClient client = connect_database(source.database);
    // Before anything is read: what this run decides must rest on what the
    // apply before it finished recording.
    set_lock_timeout(client, config.database.lock_timeout);
    take_apply_lock(client, [&](const std::string& holder) { sink(apply_event::WaitingForApply{holder}); });
    client.set_lock_wait_probe(lock_wait_probe(source.database, client));

    const std::string fingerprint = schema_fingerprint(repository);
    const std::optional<DeploymentRecord> record = last_verified_deployment(client);

    const bool bookkeeping_existed = query_exists(client, kBookkeepingExistsQuery);
    if (!bookkeeping_existed) {
        execute_in_transaction(client, bookkeeping_ddl());
        sink(apply_event::BookkeepingCreated{});
    }

    ObjectSet live = without_bookkeeping_objects(export_actual_state(source.database, source.exclusions, tools));

    const std::optional<std::string> recorded =
        record ? std::optional<std::string>(record->fingerprint) : std::nullopt;
    DriftCheck drift = check_drift(recorded, live);
    if (std::holds_alternative<Drifted>(drift)) {
        // The fingerprint is of the repository's text, while the export spells
        // what it matched in its own way: what the comparison calls the same
        // is no drift.
        DriftCheck respelled = check_drift(recorded, live_in_repository_spelling(repository, live));
        if (std::holds_alternative<Unchanged>(respelled)) drift = respelled;
    }
    if (const auto* drifted = std::get_if<Drifted>(&drift)) {
        if (!flags.force) return apply_outcome::DriftAborted{drifted->recorded, drifted->current};
        sink(apply_event::DriftForced{drifted->recorded, drifted->current});
    }

    const std::int64_t deployment_id = insert_deployment(fingerprint, client);

    const std::vector<ChangeScriptFile> scripts = read_change_scripts(changes_dir(source));
    const RepositoryIndex index = build_repository_index(repository);

    if (flags.adopt) {
        if (bookkeeping_existed) {
            sink(apply_event::AdoptIgnored{});
        } else {
            sink(apply_event::Adopted{adopt_change_scripts(scripts, client)});
        }
    }

    const std::vector<std::string> ran = apply_change_scripts(scripts, index, seeds_dir(source), client, sink);
    if (!ran.empty()) {
        sink(apply_event::ScriptsRan{ran});
        live = reexport_live_state(source, tools);
    }

    const Plan plan = plan_against_live(repository, live, flags.phased, client);
    const bool plan_ran = !plan.statements.empty();
    if (plan_ran) {
        sink(apply_event::ApplyingStatements{plan.statements.size()});
        execute_in_transaction(client, render_plan(plan));
    }

    const std::string database = current_database_name(client);
    const SettingsDiff settings = diff_database_settings(client, database, config.database.settings);
    const bool settings_ran = !settings.empty();
    if (settings_ran) {
        const std::vector<std::string> statements = database_settings_sql(settings, database);
        sink(apply_event::ApplyingSettings{statements.size()});
        execute_in_transaction(client, join_lines(statements));
    }

    if (plan_ran) live = reexport_live_state(source, tools);

    Comparison residue;
    residue.differences = diff_objects(repository, live);
    residue.settings = diff_database_settings(client, database, config.database.settings);
    if (!residue.clean()) return apply_outcome::NotConverged{std::move(residue)};

    record_deployment_verification(deployment_id, client);
    std::filesystem::path base = base_directory(source.repo);
    if (base.empty()) base = ".";
    const std::optional<std::string> commit = clean_tree_commit(base);
    if (commit) record_deployment_commit(deployment_id, *commit, client);

    return apply_outcome::Applied{fingerprint, commit, deployment_id, !ran.empty() || plan_ran || settings_ran};
}

}  // namespace kelm
