#include "verbs/plan.hpp"

#include "db/live_inventory.hpp"
#include "plan/build_plan.hpp"
#include "verbs/object_comparison.hpp"

namespace kelm {

Plan plan_for_database(const Source& source, bool phased) {
    const States states = acquire_states(source);
    DatabaseClient client = connect_database(source.database);
    ObjectComparison comparison = object_comparison(source, states.tools);
    identify_run(comparison, client);
    const auto differences = compare_objects(comparison, states.repository, states.live);
    return plan_against_live(planning_repository(states.repository, states.live, differences), states.live, phased,
                             client);
}

Plan plan_against_live(const ObjectSet& repository, const ObjectSet& live, bool phased, DatabaseClient& client) {
    const LiveDependencies dependencies = query_live_dependencies(client);
    const LiveRoutines routines = query_live_routines(client);
    const LiveConstraints constraints = query_live_constraints(client);
    const ClusterRoles roles = query_cluster_roles(client);
    return build_plan(repository, live, dependencies, routines, constraints, roles, phased);
}

}  // namespace kelm
