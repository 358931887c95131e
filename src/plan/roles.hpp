#pragma once
// A role the repository declares that the database's export lacks may still
// exist: roles belong to the whole cluster, and the export holds only those
// the database uses. Such a role is altered to the declared attributes and
// comment instead of being created again.

#include <string_view>

#include "db/cluster_roles.hpp"
#include "plan/forward_sql.hpp"

namespace kelm {

// The ALTER ROLE and COMMENT ON ROLE statements that give the existing role
// `name` what `desired` (the repository's role file) declares, joined by a
// blank line; the empty text when it already has all of it. Refused when the
// file holds more than the role and its comment, or when the role would keep
// something ALTER ROLE cannot take away.
ForwardSql existing_role_sql(std::string_view name, std::string_view desired, const ClusterRole& live);

}  // namespace kelm
