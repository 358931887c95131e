#pragma once
// Roles and role memberships belong to the cluster, and the export writes
// only those this database uses. What the repository declares beyond them
// is compared with the cluster itself: a role or a membership it holds
// just as declared is nothing to do, though no export shows it.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "compare/diff.hpp"
#include "db/cluster_roles.hpp"
#include "db/database_arguments.hpp"
#include "model/object.hpp"

namespace kelm {

// Takes out of `found` (and its objects out of `desired`, which the
// planner plans from: it could not tell a date spelled otherwise from one
// that differs) each declared role the cluster `roles` holds with the same
// attributes, comment and VALID UNTIL (the two dates compared by the server
// `database` reaches); and from the memberships file's text, the grants
// the cluster holds that `live` does not show, the difference going with
// them when nothing else differs; and the drop of each role the export
// shows that the repository does not declare but names (as an owner, a
// grantee, a member), which no plan could drop, or that the repository the
// last verification proved did not declare either (`declared_before`; when
// nothing was proved, every role counts as declared): a role made outside
// kelm, a login perhaps, is the cluster's, not the repository's to drop. It
// is taken as it is, with the memberships it is a member of; so is
// `running_role`, the role that runs kelm.
void settle_held_by_cluster(const DatabaseArguments& database, const ClusterRoles& roles, ObjectSet& desired,
                            const ObjectSet& live, const std::optional<std::set<std::string>>& declared_before,
                            const std::optional<std::string>& running_role, std::vector<ObjectDifference>& found);

}  // namespace kelm
