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
#include "sql/sql.hpp"
#include "tools/export.hpp"
#include "tools/interrupts.hpp"
#include "verbs/object_comparison.hpp"
#include "verbs/plan.hpp"
#include "verbs/scratch_build.hpp"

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

// Drift the repository already holds: every object that changed since the
// last verification is as the repository has it, so converging overwrites
// nothing (the out-of-band change was reconciled into the repository, as the
// refusal asks). Decided by the run's one comparison; records without
// per-object fingerprints decide nothing.
bool drift_reconciled(ObjectComparison& comparison, const VerifiedLiveState& verified, const ObjectSet& repository,
                      const ObjectSet& live) {
    if (verified.objects.empty()) return false;
    std::set<ObjectKey> drifted;
    std::set<ObjectKey> present;
    for (const auto& object : live) {
        present.insert(object.key);
        auto it = verified.objects.find(object.key);
        if (it == verified.objects.end() || it->second != object_fingerprint(object)) drifted.insert(object.key);
    }
    for (const auto& [key, _] : verified.objects) {
        if (!present.contains(key)) drifted.insert(key);
    }
    if (drifted.empty()) return false;
    const std::vector<ObjectDifference> differences = compare_objects(comparison, repository, live);
    return std::none_of(differences.begin(), differences.end(),
                        [&](const ObjectDifference& d) { return drifted.contains(d.key); });
}

}  // namespace

// A plan refused for objects that none of the pending change scripts names
// cannot become possible by running them: refused now, before they run,
// whichever of the planner's checks refuses them. A refusal that only names
// what the scripts name waits for them.
void refuse_what_scripts_leave(ObjectComparison& comparison, const ObjectSet& repository, const ObjectSet& live,
                               const std::vector<ChangeScriptFile>& pending, bool phased, DatabaseClient& client) {
    compare_objects(comparison, repository, live);
    std::vector<PlanRefusal> refusals;
    try {
        plan_against_live(comparison, live, phased, query_live_inventory(client), &refusals);
    } catch (const Error&) {
        const std::vector<std::string> left = refusals_the_scripts_leave(refusals, pending, client);
        if (left.empty()) return;
        Error refused(join(left, "\n"));
        refused.add_context(fmt::format("before running the {} pending change script(s), which do not name every "
                                        "object refused",
                                        pending.size()));
        throw refused;
    }
}

ObjectSet reexport_live_state(const Source& source, const HelperTools& tools) {
    return export_actual_state(source.database, source.exclusions, tools);
}

std::string commit_suffix(const std::string& commit_sha) {
    return fmt::format(", commit {}", commit_sha.substr(0, 8));
}

namespace {

// Everything one apply run holds from its first step to its last: the
// config and helper programs, the connection that holds the apply lock, what
// the run read, and the one comparison every plan and the proof share (it
// points at `tools`, so a run is never moved).
struct ApplyRun {
    ApplyRun(const Source& source, const ApplyFlags& flags, ApplyEventSink& sink)
        : source(source), flags(flags), sink(sink), config(load_config(source.repo)), tools(helper_tools_for(config)),
          client(connect_database(source.database)), comparison(object_comparison(source, tools)) {}
    ApplyRun(const ApplyRun&) = delete;
    ApplyRun& operator=(const ApplyRun&) = delete;

    const Source& source;
    const ApplyFlags& flags;
    ApplyEventSink& sink;
    const KelmConfig config;
    HelperTools tools;
    DatabaseClient client;

    std::optional<DeploymentRecord> record;  // the last verified deployment
    std::string fingerprint;                 // the repository's
    ObjectSet repository;
    ObjectSet live;
    std::vector<ChangeScriptFile> scripts;
    std::future<LiveInventory> inventory;  // the planner's, once it is read
    ObjectComparison comparison;

    void read_inventory() {
        DatabaseClient inventory_client = connect_database(source.database);
        set_lock_timeout(inventory_client, config.database.lock_timeout);
        inventory = read_live_inventory(std::move(inventory_client));
    }
};

// Takes the apply lock, reads the repository, the live export and the change
// scripts, checks the files and makes sure the bookkeeping schema is there:
// nothing is written before every input is known to be readable.
void prepare(ApplyRun& run, std::future<ObjectSet>& reading) {
    DatabaseClient& client = run.client;
    // Before anything is read: what this run decides must rest on what the
    // apply before it finished recording.
    set_lock_timeout(client, run.config.database.lock_timeout);
    take_apply_lock(client, [&](const std::string& holder) { run.sink(apply_event::WaitingForApply{holder}); });
    client.set_lock_wait_probe(lock_wait_probe(run.source.database, client));

    run.record = last_verified_deployment(client);
    const bool bookkeeping_existed = query_exists(client, kBookkeepingExistsQuery);

    std::shared_ptr<PreparedScratch> scratch;
    std::exception_ptr scripts_error;
    // The export leaves out kelm's own objects, so it can be taken before
    // they are made or upgraded, while the repository is read; nothing is
    // written before both are in hand.
    States states =
        export_live_meanwhile(reading, run.source, run.tools, [&](const ObjectSet& repository, const HelperTools&) {
            run.fingerprint = schema_fingerprint(repository);
            scratch = prepare_scratch_if_changed(run.source, run.tools, client, run.record, run.fingerprint);
            // With no change scripts at all nothing changes the live database
            // before the plan, so the planner's inventory of it is read now too
            // (under the run's lock timeout like every read of the run). The
            // directory's error, if any, is reported where it always was.
            try {
                run.scripts = read_change_scripts(changes_dir(run.source));
            } catch (const Error&) {
                scripts_error = std::current_exception();
            }
            if (!scripts_error && run.scripts.empty()) run.read_inventory();
        }, LiveTexts::EveryFileFormatted);
    run.repository = std::move(states.repository);
    run.live = std::move(states.live);
    // One comparison for every plan and for the proof, so the plan never
    // holds an object the proof would call the same; the scratch build it
    // may need is made once for all.
    ObjectComparison& comparison = run.comparison;
    comparison.prepared = std::move(scratch);
    comparison.must_decide = true;
    identify_run(comparison, client);
    // A file that holds another object's statements is refused before
    // anything is written, kelm's own records included.
    check_repository_files(run.repository, run.live, comparison.proofs, comparison.database);
    comparison.files_checked = true;
    // What killed runs left on the server goes, whether or not this run
    // needs a scratch database of its own.
    if (!comparison.prepared) remove_abandoned_scratch(client, run.source.database);

    // Read before anything is written for this run, kelm's own records
    // included: an unreadable changes directory changes nothing (and leaves
    // no deployment row behind that would end adoption).
    if (scripts_error) std::rethrow_exception(scripts_error);

    if (!bookkeeping_existed) {
        execute_in_transaction(client, bookkeeping_ddl());
        run.sink(apply_event::BookkeepingCreated{});
    }
    upgrade_bookkeeping(client);
}

// The live database against what the last verification saw (records from
// before that was kept hold the repository's fingerprint): the run stops
// there when it drifted, unless forced or the drift is kelm's own
// unfinished work.
std::optional<apply_outcome::DriftAborted> check_drift_since_verified(ApplyRun& run) {
    const std::optional<VerifiedLiveState> verified =
        run.record ? last_verified_live_state(run.client) : std::nullopt;
    std::optional<std::string> recorded;
    if (verified) {
        recorded = verified->fingerprint;
    } else if (run.record) {
        recorded = run.record->fingerprint;
    }
    DriftCheck drift = check_drift(recorded, run.live);
    if (std::holds_alternative<Drifted>(drift) && verified &&
        (resuming_own_work(*verified, run.live, run.scripts, run.client) ||
         drift_reconciled(run.comparison, *verified, run.repository, run.live))) {
        drift = Unchanged{};
    }
    if (const auto* drifted = std::get_if<Drifted>(&drift)) {
        // A drift is only found against a record.
        const std::string deployment = run.record ? run.record->fingerprint : drifted->recorded;
        const std::string deployed_at = run.record ? run.record->deployed_at : std::string();
        if (!run.flags.force) {
            return apply_outcome::DriftAborted{drifted->recorded, drifted->current, deployment, deployed_at};
        }
        run.sink(apply_event::DriftForced{drifted->recorded, drifted->current, deployment, deployed_at});
    }
    return std::nullopt;
}

// Adopts the change scripts on a first takeover, and refuses a plan that
// no pending script can make possible, before any script runs.
void settle_change_scripts(ApplyRun& run) {
    // The database is kelm's once a deployment was verified (what `kelm
    // version` shows). Until then a retry of a first apply that failed or
    // was killed, with or without --adopt, adopts (what is recorded stays
    // recorded) instead of replaying the scripts the database already
    // reflects.
    if (run.flags.adopt) {
        if (run.record) {
            run.sink(apply_event::AdoptIgnored{});
        } else {
            run.sink(apply_event::Adopted{adopt_change_scripts(run.scripts, run.client)});
        }
    }
    if (!run.scripts.empty()) {
        const auto pending = pending_change_scripts(run.scripts, applied_change_names(run.client));
        if (!pending.empty()) {
            refuse_what_scripts_leave(run.comparison, run.repository, run.live, pending, run.flags.phased, run.client);
        }
    }
}

// Runs the pending change scripts; the live state is exported again when
// any ran. Their names.
std::vector<std::string> run_change_scripts(ApplyRun& run) {
    const RepositoryIndex index = build_repository_index(run.repository);
    std::vector<std::string> ran = apply_change_scripts(run.scripts, index, seeds_dir(run.source), run.client, run.sink);
    if (!ran.empty()) {
        run.sink(apply_event::ScriptsRan{ran});
        run.live = reexport_live_state(run.source, run.tools);
    }
    return ran;
}

// Plans against the live state and runs the plan in one transaction; whether
// it had anything to run.
bool plan_and_run(ApplyRun& run, std::int64_t deployment_id, const std::vector<std::string>& ran) {
    // Otherwise read while the comparison builds in its scratch database:
    // after the scripts, which may change what it holds.
    if (!run.inventory.valid()) run.read_inventory();
    compare_objects(run.comparison, run.repository, run.live);
    Plan plan;
    try {
        plan = plan_against_live(run.comparison, run.live, run.flags.phased, run.inventory.get());
        read_names_as_configured(plan, run.config.database);
        refuse_what_rows_reject(plan, run.client);
    } catch (Error& e) {
        if (!ran.empty()) {
            e.add_context(fmt::format("the change script(s) {} ran and are recorded; what the repository holds "
                                      "beyond them cannot be planned yet",
                                      fmt::join(ran, ", ")));
        }
        throw;
    }
    if (plan.statements.empty()) return false;
    run.sink(apply_event::ApplyingStatements{plan_statement_count(plan)});
    record_planned(deployment_id, render_plan(plan), run.client);
    // The plan's statements are the exporter's, which writes literals in the
    // standard form whatever the database reads files with.
    plan.preamble.insert(plan.preamble.begin(), "set local standard_conforming_strings = on;");
    run_plan(run.client, plan);
    return true;
}

// Database settings are kelm's only when kelm.toml has a settings table, as
// for verify: otherwise they are a DBA's and are left alone. The statements
// that bring them to kelm.toml's, read (and each configured value checked by
// the server) before anything is written: a value the server rejects fails
// the run before its plan commits.
std::vector<std::string> settings_to_converge(ApplyRun& run) {
    if (!run.config.database.manages_settings) return {};
    const std::string& database = *run.comparison.database;
    const SettingsDiff settings = diff_database_settings(run.client, database, run.config.database.settings);
    if (settings.empty()) return {};
    return database_settings_sql(settings, database);
}

// Whether any changed.
bool converge_settings(ApplyRun& run, const std::vector<std::string>& statements) {
    if (statements.empty()) return false;
    run.sink(apply_event::ApplyingSettings{statements.size()});
    execute_in_transaction(run.client, join(statements, "\n"));
    return true;
}

// Compares the database as it now is with the repository: what is left.
Comparison prove(ApplyRun& run, bool plan_ran) {
    if (plan_ran) {
        run.live = reexport_live_state(run.source, run.tools);
        identify_run(run.comparison, run.client);  // the cluster's roles, with those the plan made
    }
    Comparison residue;
    residue.differences = compare_objects(run.comparison, run.repository, run.live);
    if (run.config.database.manages_settings) {
        residue.settings = diff_database_settings(run.client, *run.comparison.database, run.config.database.settings);
    }
    return residue;
}

// Records what was proved and, for a clean git tree, its commit.
std::optional<std::string> record_proof(ApplyRun& run, std::int64_t deployment_id) {
    record_verified_live_state(deployment_id, run.live, proofs_of(run.comparison, run.repository, run.live),
                               run.client);
    std::filesystem::path base = base_directory(run.source.repo);
    if (base.empty()) base = ".";
    const std::optional<std::string> commit = clean_tree_commit(base);
    if (commit) record_deployment_commit(deployment_id, *commit, run.client);
    return commit;
}

}  // namespace

ApplyOutcome apply_to_database(const Source& source, const ApplyFlags& flags, ApplyEventSink& sink) {
    std::future<ObjectSet> reading = read_repository_in_background(source);
    ApplyRun run(source, flags, sink);
    prepare(run, reading);
    if (auto aborted = check_drift_since_verified(run)) return *aborted;
    settle_change_scripts(run);

    // While a scratch database made ahead exists an interrupt is only noted:
    // it stops the run here, before its deployment is recorded, or at the
    // comparison's first export.
    throw_if_interrupted();
    const std::vector<std::string> settings = settings_to_converge(run);
    const std::int64_t deployment_id = insert_deployment(run.fingerprint, run.client);
    const std::vector<std::string> ran = run_change_scripts(run);
    const bool plan_ran = plan_and_run(run, deployment_id, ran);
    const bool settings_ran = converge_settings(run, settings);

    Comparison residue = prove(run, plan_ran);
    if (!residue.clean()) return apply_outcome::NotConverged{std::move(residue)};
    const std::optional<std::string> commit = record_proof(run, deployment_id);
    return apply_outcome::Applied{run.fingerprint, commit, deployment_id, !ran.empty() || plan_ran || settings_ran};
}

}  // namespace kelm
