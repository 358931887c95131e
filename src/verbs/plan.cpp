#include "verbs/plan.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "db/live_inventory.hpp"
#include "deploy/records.hpp"
#include "model/error.hpp"
#include "plan/build_plan.hpp"
#include "verbs/object_comparison.hpp"

namespace kelm {

Plan plan_for_database(const Source& source, bool phased) {
    std::optional<DatabaseClient> client;
    std::future<LiveInventory> inventory;
    std::shared_ptr<PreparedScratch> scratch;
    // While the live state is exported: the planner's inventory of the live
    // database needs nothing the export gives, so it is read meanwhile; and a
    // repository that changed since the last verified deployment will almost
    // surely need the scratch build, so its database is made now (as apply
    // does; never otherwise, since dropping one makes the server checkpoint).
    const States states = acquire_states_meanwhile(source, [&](const ObjectSet& repository, const HelperTools& tools) {
        client = connect_database(source.database);
        inventory = read_live_inventory(connect_database(source.database));
        std::optional<DeploymentRecord> record;
        try {
            record = last_verified_deployment(*client);
        } catch (const Error&) {
            return;  // records this role cannot read: only the guess is lost
        }
        if (record && record->fingerprint != schema_fingerprint(repository)) {
            scratch = prepare_scratch(source, tools, current_database_name(*client));
        }
    });
    if (!client) client = connect_database(source.database);
    if (!inventory.valid()) inventory = read_live_inventory(connect_database(source.database));
    ObjectComparison comparison = object_comparison(source, states.tools);
    comparison.prepared = std::move(scratch);
    identify_run(comparison, *client);
    compare_objects(comparison, states.repository, states.live);
    // Asked for only now: arguments of one call are evaluated in no set order.
    return plan_against_live(comparison.desired, states.live, phased, inventory.get());
}

std::future<LiveInventory> read_live_inventory(DatabaseClient client) {
    // Run at once on a thread of its own, or when asked for if none can be had.
    return std::async(std::launch::async | std::launch::deferred,
                      [client = std::move(client)]() mutable { return query_live_inventory(client); });
}

Plan plan_against_live(const ObjectSet& repository, const ObjectSet& live, bool phased,
                       const LiveInventory& inventory) {
    return build_plan(repository, live, inventory.dependencies, inventory.routines, inventory.constraints,
                      inventory.roles, phased);
}

}  // namespace kelm
