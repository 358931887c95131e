#include "db/cluster_roles.hpp"

#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "db/query.hpp"
#include "model/error.hpp"

namespace kelm {
namespace {

constexpr std::string_view kRolesSql = R"(
select r.rolname, pg_catalog.shobj_description(r.oid, 'pg_authid'), r.rolsuper::text, r.rolcreatedb::text,
        r.rolcreaterole::text, r.rolinherit::text, r.rolcanlogin::text, r.rolreplication::text,
        r.rolbypassrls::text, r.rolconnlimit::text, (r.rolvaliduntil is not null)::text
    from pg_catalog.pg_roles r
)";

bool flag(const QueryRow& row, std::size_t i) {
    const std::string& text = column_text(row, i);
    if (text == "true") return true;
    if (text == "false") return false;
    throw Error(fmt::format("column {} of a role's row is neither true nor false: {}", i + 1, text));
}

}  // namespace

ClusterRoles cluster_roles_from_rows(const std::vector<QueryRow>& rows) {
    ClusterRoles roles;
    for (const QueryRow& row : rows) {
        if (row.size() != 11) throw Error(fmt::format("a row of the roles has {} column(s), not 11", row.size()));
        ClusterRole role;
        role.superuser = flag(row, 2);
        role.createdb = flag(row, 3);
        role.createrole = flag(row, 4);
        role.inherit = flag(row, 5);
        role.login = flag(row, 6);
        role.replication = flag(row, 7);
        role.bypassrls = flag(row, 8);
        const std::string& limit = column_text(row, 9);
        auto [end, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), role.connection_limit);
        if (ec != std::errc() || end != limit.data() + limit.size()) {
            throw Error(fmt::format("a role's connection limit is no number: {}", limit));
        }
        role.expires = flag(row, 10);
        role.comment = row[1].value_or("");
        roles[column_text(row, 0)] = std::move(role);
    }
    return roles;
}

ClusterRoles query_cluster_roles(DatabaseClient& client) { return cluster_roles_from_rows(query_rows(client, kRolesSql, 11)); }

}  // namespace kelm
