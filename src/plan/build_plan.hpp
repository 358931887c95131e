#pragma once
// The entry of the change planner: from the repository's objects (desired),
// the live export's objects (current) and three live catalog facts, the
// ordered DDL that brings the database to the repository, or a refusal.
// Pure computation; the same inputs always give the same plan.

#include "db/cluster_roles.hpp"
#include "db/live_inventory.hpp"
#include "model/object.hpp"
#include "plan/forward_sql.hpp"
#include "plan/plan.hpp"

namespace kelm {

// Refuses (an Error whose message begins "refusing to plan: ") on the first
// failing of three checks: destructive differences, drops that live objects
// still depend on, and differences the generators cannot express. A declared
// role missing from `current` that `roles` (the cluster's) holds is altered,
// not created. A destructive line says what is lost and the macro that does
// it. With `refusals` given, every check runs, so that a refusal the caller
// may mend (by change scripts) cannot hide one behind it: each failing check
// is appended there, and the error is the first one's.
// `views` tells what `create or replace` of a view would change.
Plan build_plan(const ObjectSet& desired, const ObjectSet& current, const LiveDependencies& dependencies,
                const LiveRoutines& routines, const LiveConstraints& constraints, const ClusterRoles& roles,
                const ViewTypes& views, bool phased, std::vector<PlanRefusal>* refusals = nullptr);

}  // namespace kelm
