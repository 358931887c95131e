#include "verbs/apply.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "changescript/change_scripts.hpp"
#include "config/config.hpp"
#include "db/query.hpp"
#include "db/scratch_leftovers.hpp"
#include "deploy/apply_lock.hpp"
#include "deploy/bookkeeping.hpp"
#include "deploy/records.hpp"
#include "deploy/run_plan.hpp"
#include "deploy/settings.hpp"
#include "deploy/verified_state.hpp"
#include "model/repository_index.hpp"
#include "model/text.hpp"
#include "model/tree.hpp"
#include "plan/phasing.hpp"
#include "tools/export.hpp"
#include "tools/interrupts.hpp"
#include "verbs/object_comparison.hpp"
#include "verbs/plan.hpp"

namespace kelm {

namespace {

constexpr std::string_view kBookkeepingExistsQuery =
    "\nselect\t\t\t1\n\tfrom\t\t\"information_schema\".\"tables\"\n\twhere\t\t\"table_schema\" = 'kelm'\n\t\tand\t"
    "\"table_name\" = 'deployments'\n";

// Whether the drift is kelm's own unfinished work: change scripts it ran, or
// began, since the last verification, and nothing changed that they do not
// name. A script that is no longer in the changes directory cannot vouch.
bool resuming_own_work(const VerifiedLiveState& verified, const ObjectSet& live,
                       const std::vector<ChangeScriptFile>& scripts, DatabaseClient& client) {
    const std::vector<std::string> names = scripts_run_since_verification(client);
    std::vector<std::string> texts = plans_run_since_verification(client);
    if (names.empty() && texts.empty()) return false;
    for (const auto& name : names) {
        auto it = std::find_if(scripts.begin(), scripts.end(), [&](const ChangeScriptFile& f) { return f.name == name; });
        if (it == scripts.end()) return false;
        texts.push_back(it->text);
    }
    return differences_explained_by_scripts(verified, live, texts);
}

}  // namespace

// A plan refused for objects that none of the pending change scripts names
// cannot become possible by running them: refused now, before they run. A
// refusal that only names what the scripts name waits for them.
void refuse_what_scripts_leave(ObjectComparison& comparison, const ObjectSet& repository, const ObjectSet& live,
                               const std::vector<ChangeScriptFile>& pending, bool phased, DatabaseClient& client) {
    compare_objects(comparison, repository, live);
    std::vector<ObjectKey> refused;
    try {
        plan_against_live(comparison.desired, live, phased, query_live_inventory(client), &refused);
    } catch (Error& e) {
        const NamedByScripts named = named_by_scripts(pending);
        if (std::all_of(refused.begin(), refused.end(), [&](const ObjectKey& key) { return named.names(key); })) {
            return;
        }
        e.add_context(fmt::format("before running the {} pending change script(s), which do not name every object "
                                  "refused",
                                  pending.size()));
        throw;
    }
}

ObjectSet reexport_live_state(const Source& source, const HelperTools& tools) {
    return export_actual_state(source.database, source.exclusions, tools);
}

std::string commit_suffix(const std::string& commit_sha) {
    return fmt::format(", commit {}", commit_sha.substr(0, 8));
}

ApplyOutcome apply_to_database(const Source& source, const ApplyFlags& flags, ApplyEventSink& sink) {
    std::future<ObjectSet> reading = read_repository_in_background(source);
    const KelmConfig config = load_config(source.repo);
    HelperTools tools;
    tools.formatter = make_formatter(config.format);

    DatabaseClient client = connect_database(source.database);
    // Before anything is read: what this run decides must rest on what the
    // apply before it finished recording.
    set_lock_timeout(client, config.database.lock_timeout);
    take_apply_lock(client, [&](const std::string& holder) { sink(apply_event::WaitingForApply{holder}); });
    client.set_lock_wait_probe(lock_wait_probe(source.database, client));

    const std::optional<DeploymentRecord> record = last_verified_deployment(client);
    const bool bookkeeping_existed = query_exists(client, kBookkeepingExistsQuery);

    std::string fingerprint;
    std::shared_ptr<PreparedScratch> scratch;
    std::vector<ChangeScriptFile> scripts;
    std::exception_ptr scripts_error;
    std::future<LiveInventory> inventory;
    auto read_inventory = [&] {
        DatabaseClient inventory_client = connect_database(source.database);
        set_lock_timeout(inventory_client, config.database.lock_timeout);
        inventory = read_live_inventory(std::move(inventory_client));
    };
    // The export leaves out kelm's own objects, so it can be taken before
    // they are made or upgraded, while the repository is read; nothing is
    // written before both are in hand.
    States states = export_live_meanwhile(reading, source, tools, [&](const ObjectSet& repository, const HelperTools&) {
        fingerprint = schema_fingerprint(repository);
        scratch = prepare_scratch_if_changed(source, tools, client, record, fingerprint);
        // With no change scripts at all nothing changes the live database
        // before the plan, so the planner's inventory of it is read now too
        // (under the run's lock timeout like every read of the run). The
        // directory's error, if any, is reported where it always was.
        try {
            scripts = read_change_scripts(changes_dir(source));
        } catch (const Error&) {
            scripts_error = std::current_exception();
        }
        if (!scripts_error && scripts.empty()) read_inventory();
    }, LiveTexts::EveryFileFormatted);
    const ObjectSet repository = std::move(states.repository);
    ObjectSet live = std::move(states.live);
    // One comparison for every plan and for the proof, so the plan never
    // holds an object the proof would call the same; the scratch build it
    // may need is made once for all.
    ObjectComparison comparison = object_comparison(source, tools);
    comparison.prepared = std::move(scratch);
    comparison.must_decide = true;
    identify_run(comparison, client);
    // A file that holds another object's statements is refused before
    // anything is written, kelm's own records included.
    check_repository_files(repository, live, comparison.proofs);
    comparison.files_checked = true;
    // What killed runs left on the server goes, whether or not this run
    // needs a scratch database of its own.
    if (!comparison.prepared) remove_abandoned_scratch(client, source.database);

    // Read before anything is written for this run, kelm's own records
    // included: an unreadable changes directory changes nothing (and leaves
    // no deployment row behind that would end adoption).
    if (scripts_error) std::rethrow_exception(scripts_error);

    if (!bookkeeping_existed) {
        execute_in_transaction(client, bookkeeping_ddl());
        sink(apply_event::BookkeepingCreated{});
    }
    upgrade_bookkeeping(client);

    // Live export against the live export that the last verification saw;
    // records from before that was kept hold the repository's fingerprint.
    const std::optional<VerifiedLiveState> verified = record ? last_verified_live_state(client) : std::nullopt;
    std::optional<std::string> recorded;
    if (verified) {
        recorded = verified->fingerprint;
    } else if (record) {
        recorded = record->fingerprint;
    }
    DriftCheck drift = check_drift(recorded, live);
    if (std::holds_alternative<Drifted>(drift) && verified && resuming_own_work(*verified, live, scripts, client)) {
        drift = Unchanged{};
    }
    if (const auto* drifted = std::get_if<Drifted>(&drift)) {
        // A drift is only found against a record.
        const std::string deployment = record ? record->fingerprint : drifted->recorded;
        const std::string deployed_at = record ? record->deployed_at : std::string();
        if (!flags.force) {
            return apply_outcome::DriftAborted{drifted->recorded, drifted->current, deployment, deployed_at};
        }
        sink(apply_event::DriftForced{drifted->recorded, drifted->current, deployment, deployed_at});
    }

    // A first apply is one that never got as far as its deployment row.
    // Adoption commits before that row, so a retry of a first apply that
    // failed or was killed adopts again (what is recorded stays recorded)
    // instead of replaying the scripts the database already reflects.
    if (flags.adopt) {
        if (any_deployment_recorded(client)) {
            sink(apply_event::AdoptIgnored{});
        } else {
            sink(apply_event::Adopted{adopt_change_scripts(scripts, client)});
        }
    }

    // A plan refused for what no pending change script names stops the run
    // before the scripts run.
    if (!scripts.empty()) {
        const auto pending = pending_change_scripts(scripts, applied_change_names(client));
        if (!pending.empty()) refuse_what_scripts_leave(comparison, repository, live, pending, flags.phased, client);
    }

    // While a scratch database made ahead exists an interrupt is only noted:
    // it stops the run here, before its deployment is recorded, or at the
    // comparison's first export.
    throw_if_interrupted();
    const std::int64_t deployment_id = insert_deployment(fingerprint, client);
    const RepositoryIndex index = build_repository_index(repository);

    const std::vector<std::string> ran = apply_change_scripts(scripts, index, seeds_dir(source), client, sink);
    if (!ran.empty()) {
        sink(apply_event::ScriptsRan{ran});
        live = reexport_live_state(source, tools);
    }

    // Otherwise read while the comparison builds in its scratch database:
    // after the scripts, which may change what it holds.
    if (!inventory.valid()) read_inventory();
    compare_objects(comparison, repository, live);
    Plan plan;
    try {
        plan = plan_against_live(comparison.desired, live, flags.phased, inventory.get());
    } catch (Error& e) {
        if (!ran.empty()) {
            e.add_context(fmt::format("the change script(s) {} ran and are recorded; what the repository holds "
                                      "beyond them cannot be planned yet",
                                      fmt::join(ran, ", ")));
        }
        throw;
    }
    const bool plan_ran = !plan.statements.empty();
    if (plan_ran) {
        sink(apply_event::ApplyingStatements{plan_statement_count(plan)});
        record_planned(deployment_id, render_plan(plan), client);
        run_plan(client, plan);
    }

    // Database settings are kelm's only when kelm.toml has a settings table,
    // as for verify: otherwise they are a DBA's and are left alone.
    const bool manage_settings = config.database.manages_settings;
    const std::string database = current_database_name(client);
    const SettingsDiff settings =
        manage_settings ? diff_database_settings(client, database, config.database.settings) : SettingsDiff{};
    const bool settings_ran = !settings.empty();
    if (settings_ran) {
        const std::vector<std::string> statements = database_settings_sql(settings, database);
        sink(apply_event::ApplyingSettings{statements.size()});
        execute_in_transaction(client, join(statements, "\n"));
    }

    if (plan_ran) {
        live = reexport_live_state(source, tools);
        identify_run(comparison, client);  // the cluster's roles, with those the plan made
    }

    Comparison residue;
    residue.differences = compare_objects(comparison, repository, live);
    if (manage_settings) residue.settings = diff_database_settings(client, database, config.database.settings);
    if (!residue.clean()) return apply_outcome::NotConverged{std::move(residue)};

    record_verified_live_state(deployment_id, live, proofs_of(comparison, repository, live), client);
    std::filesystem::path base = base_directory(source.repo);
    if (base.empty()) base = ".";
    const std::optional<std::string> commit = clean_tree_commit(base);
    if (commit) record_deployment_commit(deployment_id, *commit, client);

    return apply_outcome::Applied{fingerprint, commit, deployment_id, !ran.empty() || plan_ran || settings_ran};
}

}  // namespace kelm
