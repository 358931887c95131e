#pragma once
// The cluster's roles. Roles belong to the cluster, not to one database, and
// the export of a database holds only the roles that database uses: a role
// the repository declares may already exist because another database of the
// cluster declared it. The planner reads this inventory to alter such a role
// instead of creating it again.

#include <map>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/query.hpp"
#include "model/role_attributes.hpp"

namespace kelm {

// One role of the cluster: its attributes, as CREATE ROLE and ALTER ROLE
// spell them, and what else a role file declares.
struct ClusterRole : RoleAttributes {
    bool expires = false;  // has a VALID UNTIL
    std::string comment;   // empty when the role has none
    // The other databases of the cluster that use the role: it owns
    // objects or holds privileges there (or on the database itself, or owns
    // it), or it is a member of a role that does. Sorted.
    std::vector<std::string> other_databases;
    // What the role owns or holds privileges on, here or in the cluster,
    // that no export shows and so no plan takes from it, though a drop of
    // the role needs it gone: this database itself, a tablespace, a
    // publication, an event trigger, a large object, a foreign table... Sorted.
    std::vector<std::string> held_unexported;

    friend bool operator==(const ClusterRole&, const ClusterRole&) = default;
};

// By role name.
using ClusterRoles = std::map<std::string, ClusterRole>;

// The cluster's roles, with the other databases that use each.
ClusterRoles query_cluster_roles(DatabaseClient& client);

// From the rows the query returns: the name, the comment (NULL when none),
// seven booleans ("true"/"false"), the connection limit and whether it
// expires. A row of another shape is an error.
ClusterRoles cluster_roles_from_rows(const std::vector<QueryRow>& rows);

}  // namespace kelm
