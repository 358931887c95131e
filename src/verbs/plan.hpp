#pragma once
// The plan verb: the ordered DDL that would bring the live database to the
// repository. plan_against_live is also the planning step of apply.

#include "db/connection.hpp"
#include "model/object.hpp"
#include "plan/plan.hpp"
#include "verbs/source.hpp"

namespace kelm {

Plan plan_for_database(const Source& source, bool phased);

// Queries the live dependencies, routines and table constraints and the
// cluster's roles, in that order, then builds the plan.
Plan plan_against_live(const ObjectSet& repository, const ObjectSet& live, bool phased, DatabaseClient& client);

}  // namespace kelm
