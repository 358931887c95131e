#pragma once
// A role's attributes: what a role file declares and what the cluster's
// inventory of roles reads, so that both sides compare as one type.

namespace kelm {

// The attributes of one role, as CREATE ROLE and ALTER ROLE spell them,
// with the server's defaults.
struct RoleAttributes {
    bool superuser = false;
    bool createdb = false;
    bool createrole = false;
    bool inherit = true;
    bool login = false;
    bool replication = false;
    bool bypassrls = false;
    int connection_limit = -1;

    friend bool operator==(const RoleAttributes&, const RoleAttributes&) = default;
};

}  // namespace kelm
