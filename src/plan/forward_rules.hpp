#pragma once
// What forward_sql's rules per kind share, and the table rule, which lives
// in a file of its own (table_sql.cpp).

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/live_inventory.hpp"
#include "model/object.hpp"
#include "plan/forward_sql.hpp"

namespace kelm::forward_rules {

ForwardSql refuse(std::string_view reason);

// The statements joined, or a refusal for `reason` when there are none.
ForwardSql sql_of(const std::vector<std::string>& statements, std::string_view reason);

// Owner, grants and comments, the parts of a definition that have statements
// of their own.
void owner_privilege_and_comment_changes(std::string_view desired, std::string_view current,
                                         std::vector<std::string>& out, bool with_owner = true);

// A table altered in place, or refused with the reason.
ForwardSql table_rule(const ObjectKey& key, std::string_view desired, std::string_view current,
                      const LiveConstraints& constraints, const LiveDependencies& dependencies,
                      const std::set<std::string>& tied_sequences);

}  // namespace kelm::forward_rules
