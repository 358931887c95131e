#include "verbs/plan.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "changescript/change_scripts.hpp"
#include "db/query.hpp"
#include "db/live_inventory.hpp"
#include "deploy/records.hpp"
#include "deploy/run_plan.hpp"
#include "deploy/settings.hpp"
#include "model/error.hpp"
#include "model/repository_index.hpp"
#include "model/text.hpp"
#include "plan/build_plan.hpp"
#include "sql/sql.hpp"
#include "verbs/object_comparison.hpp"
#include "verbs/scratch_build.hpp"

namespace kelm {

namespace {

// The children and partitions, at every level, of a table ($1, qualified).
constexpr std::string_view kDescendantsQuery = R"(
with recursive below(oid) as (
	select	i.inhrelid from pg_catalog.pg_inherits as i
	where	i.inhparent = pg_catalog.to_regclass($1)
	union
	select	i.inhrelid from pg_catalog.pg_inherits as i join below as b on i.inhparent = b.oid)
select	n.nspname::text, c.relname::text
from	below
join	pg_catalog.pg_class as c on c.oid = below.oid
join	pg_catalog.pg_namespace as n on n.oid = c.relnamespace)";

// The change scripts apply would run first, as far as this role can tell;
// what apply would refuse of them before any line runs is refused here too.
PlannedChange pending_of(const Source& source, DatabaseClient& client, const ObjectSet& repository,
                         std::vector<ChangeScriptFile>& pending) {
    PlannedChange out;
    const std::vector<ChangeScriptFile> scripts = read_change_scripts(changes_dir(source));
    if (scripts.empty()) return out;
    check_pending_change_scripts(scripts, build_repository_index(repository), client);
    std::unordered_set<std::string> applied;
    try {
        applied = applied_change_names(client);
    } catch (const Error&) {
        // No bookkeeping yet: every script is pending.
    }
    pending = pending_change_scripts(scripts, applied);
    for (const auto& script : pending) out.pending_scripts.push_back(script.name);
    for (const auto& [schema, name] : named_by_scripts(pending).objects) {
        out.named.push_back(fmt::format("{}.{}", schema, name));
    }
    return out;
}

}  // namespace

std::vector<std::string> refusals_the_scripts_leave(const std::vector<PlanRefusal>& refusals,
                                                    const std::vector<ChangeScriptFile>& pending,
                                                    DatabaseClient& client) {
    NamedByScripts named = named_by_scripts(pending);
    // The server changes a table's children and partitions with it: a line
    // for a parent covers theirs.
    std::vector<std::pair<std::string, std::string>> descendants;
    for (const auto& [schema, name] : named.objects) {
        for (const auto& row : query_rows(client, kDescendantsQuery, 2, {qualified_name(schema, name)})) {
            descendants.emplace_back(column_text(row, 0), column_text(row, 1));
        }
    }
    named.objects.insert(descendants.begin(), descendants.end());
    std::vector<std::string> left;
    for (const PlanRefusal& refusal : refusals) {
        if (!std::all_of(refusal.objects.begin(), refusal.objects.end(),
                         [&](const ObjectKey& key) { return named.names(key); })) {
            left.push_back(refusal.message);
        }
    }
    return left;
}

std::string pending_scripts_text(const PlannedChange& planned) {
    std::string text = fmt::format("{} change script(s) not yet applied run first on apply: {}",
                                   planned.pending_scripts.size(), fmt::join(planned.pending_scripts, ", "));
    if (!planned.named.empty()) text += fmt::format(" (naming {})", fmt::join(planned.named, ", "));
    return text;
}

PlannedChange plan_for_database(const Source& source, bool phased) {
    std::optional<DatabaseClient> client;
    std::future<LiveInventory> inventory;
    std::shared_ptr<PreparedScratch> scratch;
    // While the live state is exported: the planner's inventory of the live
    // database needs nothing the export gives, so it is read meanwhile; and a
    // repository that changed since the last verified deployment will almost
    // surely need the scratch build, so its database is made now (as apply
    // does; never otherwise, since dropping one makes the server checkpoint).
    auto meanwhile = [&](const ObjectSet& repository, const HelperTools& tools) {
        client = connect_database(source.database);
        inventory = read_live_inventory(connect_database(source.database));
        std::optional<DeploymentRecord> record;
        try {
            record = last_verified_deployment(*client);
        } catch (const Error&) {
            return;  // records this role cannot read: only the guess is lost
        }
        scratch = prepare_scratch_if_changed(source, tools, *client, record, schema_fingerprint(repository));
    };
    const States states = acquire_states(source, LiveTexts::EveryFileFormatted, meanwhile);
    if (!client) client = connect_database(source.database);
    if (!inventory.valid()) inventory = read_live_inventory(connect_database(source.database));
    ObjectComparison comparison = object_comparison(source, states.tools);
    comparison.must_decide = true;
    comparison.prepared = std::move(scratch);
    identify_run(comparison, *client);
    std::vector<ChangeScriptFile> pending;
    PlannedChange planned = pending_of(source, *client, states.repository, pending);
    // Each configured value checked by the server, as apply checks it.
    if (states.config.database.manages_settings) {
        planned.settings = database_settings_sql(
            diff_database_settings(*client, *comparison.database, states.config.database.settings),
            *comparison.database);
    }
    compare_objects(comparison, states.repository, states.live);
    // With pending scripts, every check's refusal: those that only name what
    // the scripts name wait for them.
    std::vector<PlanRefusal> refusals;
    try {
        // Asked for only now: arguments of one call are evaluated in no set order.
        planned.plan = plan_against_live(comparison, states.live, phased, inventory.get(),
                                         planned.pending_scripts.empty() ? nullptr : &refusals);
        read_names_as_configured(planned.plan, states.config.database);
        // What pending scripts run first may fill the rows: judged after them.
        if (planned.pending_scripts.empty()) refuse_what_rows_reject(planned.plan, *client);
    } catch (Error& e) {
        if (!planned.pending_scripts.empty()) {
            const std::vector<std::string> left =
                refusals.empty() ? std::vector<std::string>{} : refusals_the_scripts_leave(refusals, pending, *client);
            // Refused only for what the scripts name: apply plans after them.
            if (!refusals.empty() && left.empty()) {
                // The first check's objects, as its refusal lists them (its
                // heading would say that no script covers them).
                const std::string& first = refusals.front().message;
                for (std::size_t at = first.find('\n'); at != std::string::npos;) {
                    const std::size_t end = first.find('\n', at + 1);
                    std::string line = first.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
                    if (!trim_white_space(line).empty()) planned.waiting.push_back(std::move(line));
                    at = end;
                }
                return planned;
            }
            // What the scripts cannot mend is what stops apply: said first.
            Error refused = left.empty() ? e : Error(left.front());
            refused.add_context(fmt::format("{}; this is the plan against the database as it is now, before them",
                                            pending_scripts_text(planned)));
            throw refused;
        }
        throw;
    }
    return planned;
}

std::future<LiveInventory> read_live_inventory(DatabaseClient client) {
    // Run at once on a thread of its own, or when asked for if none can be had.
    return std::async(std::launch::async | std::launch::deferred,
                      [client = std::move(client)]() mutable { return query_live_inventory(client); });
}

void read_names_as_configured(Plan& plan, const DatabaseConfig& database) {
    if (plan.statements.empty() || !database.manages_settings) return;
    const auto path = database.settings.find("search_path");
    if (path == database.settings.end()) return;
    check_setting_values({*path});
    plan.preamble.insert(plan.preamble.begin(), fmt::format("set search_path to {};", path->second));
}

Plan plan_against_live(const ObjectComparison& comparison, const ObjectSet& live, bool phased,
                       const LiveInventory& inventory, std::vector<PlanRefusal>* refusals) {
    return build_plan(comparison.desired, live, inventory.dependencies, inventory.routines, inventory.constraints,
                      inventory.roles, ViewTypes{&inventory.views, &comparison.built_views}, phased, refusals);
}

}  // namespace kelm
