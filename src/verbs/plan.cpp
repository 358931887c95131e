#include "verbs/plan.hpp"

#include "db/live_inventory.hpp"
#include "plan/build_plan.hpp"

namespace kelm {

Plan plan_for_database(const Source& source, bool phased) {
    const States states = acquire_states(source);
    DatabaseClient client = connect_database(source.database);
    return plan_against_live(states.repository, states.live, phased, client);
}

Plan plan_against_live(const ObjectSet& repository, const ObjectSet& live, bool phased, DatabaseClient& client) {
    const LiveDependencies dependencies = query_live_dependencies(client);
    const LiveRoutines routines = query_live_routines(client);
    const LiveConstraints constraints = query_live_constraints(client);
    const ClusterRoles roles = query_cluster_roles(client);
    return build_plan(repository, live, dependencies, routines, constraints, roles, phased);
}

}  // namespace kelm
