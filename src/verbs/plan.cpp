#include "verbs/plan.hpp"

#include <utility>

#include "db/live_inventory.hpp"
#include "plan/build_plan.hpp"
#include "verbs/object_comparison.hpp"

namespace kelm {

Plan plan_for_database(const Source& source, bool phased) {
    const States states = acquire_states(source, LiveTexts::Kept);
    DatabaseClient client = connect_database(source.database);
    ObjectComparison comparison = object_comparison(source, states.tools);
    identify_run(comparison, client);
    std::future<LiveInventory> inventory = read_live_inventory(std::move(client));
    const ObjectSet planned =
        planning_repository(states.repository, states.live, compare_objects(comparison, states.repository, states.live));
    // Asked for only now: arguments of one call are evaluated in no set order.
    return plan_against_live(planned, states.live, phased, inventory.get());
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
