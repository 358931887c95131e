/*
 * Builds the statements that bring a role which already exists in the cluster in line with the
 * repository's role file, or refuses with a reason. The file is parsed as a role declaration. Each
 * attribute flag and the connection limit is compared with the live role, and only the differing
 * ones go into a single ALTER ROLE. A declared expiry is always re-issued, and a differing comment
 * is set or cleared.
 */
#include "plan/roles.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compare/roles.hpp"
#include "model/error.hpp"
#include "plan/statements.hpp"
#include "sql/sql.hpp"

namespace kelm {
namespace {

constexpr std::string_view kRoleFileReason =
    "the role exists in the cluster already, and its file holds more than CREATE ROLE with attributes and a "
    "comment; alter the existing role by hand or in a change script";
constexpr std::string_view kExpiryReason =
    "the role exists in the cluster already with a VALID UNTIL date that the repository does not declare, and "
    "ALTER ROLE cannot remove one; declare it or clear it by hand";

}  // namespace

ForwardSql existing_role_sql(std::string_view name, std::string_view desired, const ClusterRole& live) {
    const auto declared = declared_role(desired);
    // A file that is not a plain role declaration, or that declares a role with another name, is
    // refused with the reason text instead of SQL.
    if (!declared || declared->name != name) return {true, std::string(kRoleFileReason)};
    const RoleAttributes& want = declared->attributes;
    // A live expiry with none declared cannot be planned, since the ALTER ROLE built below can
    // only set a date, not remove one.
    if (live.expires && !declared->valid_until) return {true, std::string(kExpiryReason)};

    std::vector<std::string> options;
    // Emits an option only when the wish and the live flag differ: for example, login wanted false
    // against live true gives "nologin".
    auto attribute = [&](bool wanted, bool have, const char* word) {
        if (wanted != have) options.push_back(fmt::format("{}{}", wanted ? "" : "no", word));
    };
    attribute(want.superuser, live.superuser, "superuser");
    attribute(want.createdb, live.createdb, "createdb");
    attribute(want.createrole, live.createrole, "createrole");
    attribute(want.inherit, live.inherit, "inherit");
    attribute(want.login, live.login, "login");
    attribute(want.replication, live.replication, "replication");
    attribute(want.bypassrls, live.bypassrls, "bypassrls");
    if (want.connection_limit != live.connection_limit) {
        options.push_back(fmt::format("connection limit {}", want.connection_limit));
    }
    // The live date is not compared: its spelling is the server's.
    if (declared->valid_until) options.push_back(fmt::format("valid until {}", quote_literal(*declared->valid_until)));

    std::vector<std::string> statements;
    if (!options.empty()) {
        statements.push_back(fmt::format("alter role\t\t{}\n\twith {};", quote_ident(name), fmt::join(options, " ")));
    }
    if (declared->comment != live.comment) {
        // An empty declared comment clears the live one with "is null"; otherwise the file's own
        // COMMENT statement is reused.
        statements.push_back(declared->comment.empty() ? fmt::format("comment on role\t{}\n\tis\t\tnull;", quote_ident(name))
                                                  : *declared->comment_statement);
    }
    // With nothing to change, both lists are empty and the text is empty.
    return {false, fmt::format("{}", fmt::join(statements, "\n\n"))};
}

}  // namespace kelm
