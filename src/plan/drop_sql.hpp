#pragma once
// The SQL that drops one live object, built from its live definition text
// and key. Neither CASCADE nor IF EXISTS: the planner refuses drops that live
// objects still depend on before it asks for any.

#include <optional>
#include <string>
#include <string_view>

#include "compare/diff.hpp"
#include "db/live_inventory.hpp"

namespace kelm {

// Nothing when no drop can be generated: kinds without a drop (role
// memberships, schema, table, default privileges, settings), a routine that
// `routines` does not list, a text that does not parse, or a text in which
// nothing droppable is found.
std::optional<std::string> drop_sql(const ObjectDifference& difference, std::string_view current,
                                    const LiveRoutines& routines);

}  // namespace kelm
