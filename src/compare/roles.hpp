#pragma once
// What a role file declares, read from the parser's trees: CREATE ROLE (or
// CREATE USER) with its attributes, ALTER ROLE attribute changes after it,
// and the role's comment. The export spells every attribute out; a file
// written by hand names only those that differ from the defaults. Both mean
// the same role when the attributes they come to are the same.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/object.hpp"
#include "model/role_attributes.hpp"

namespace kelm {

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

// The memberships a role-memberships text leaves once its statements ran in
// order, one `grant "role" to "member"` each (" with admin option" where
// it is held), in the order first granted: a GRANT of several roles or to
// several members, the same membership granted again, a REVOKE (of the
// admin option alone, too) all come to what the server holds. A statement
// this cannot read (a member written CURRENT_USER, say) is kept as it is;
// a text that does not parse is its statements as they are.
std::vector<std::string> role_membership_statements(std::string_view text);

// The role settings a settings text leaves once its statements ran in
// order: for each role, database and setting, the last statement that set
// it, as written, in the order first set. A setting set again, set TO
// DEFAULT, RESET, or RESET ALL for its role and database comes to what the
// server holds. A statement this cannot read is kept as it is; a text that
// does not parse is its statements as they are.
std::vector<std::string> role_setting_statements(std::string_view text);

// A role-memberships or settings text as the statements above, one per
// line; nothing for a text of any other kind.
std::optional<std::string> statements_as_left(ObjectKind kind, std::string_view text);

}  // namespace kelm
