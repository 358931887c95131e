#pragma once
// What a role file declares, read from the parser's trees: CREATE ROLE (or
// CREATE USER) with its attributes, ALTER ROLE attribute changes after it,
// and the role's comment. The export spells every attribute out; a file
// written by hand names only those that differ from the defaults. Both mean
// the same role when the attributes they come to are the same.

#include <optional>
#include <string>
#include <string_view>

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

struct DeclaredRole {
    std::string name;
    RoleAttributes attributes;
    std::optional<std::string> valid_until;        // as written
    std::string comment;                           // empty when none
    std::optional<std::string> comment_statement;  // as written
};

// Nothing when the text does not parse, creates no role, or holds anything
// but the one CREATE ROLE, ALTER ROLE attribute changes and COMMENT ON ROLE
// of that role, or an attribute this reader does not carry over (a password
// and SYSID are read and left out: an export never shows them).
std::optional<DeclaredRole> declared_role(std::string_view text);

}  // namespace kelm
