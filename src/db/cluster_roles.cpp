#include "db/cluster_roles.hpp"

#include <charconv>
#include <optional>
#include <string_view>

#include "db/query.hpp"

namespace kelm {
namespace {

// Names and comments travel in hexadecimal so that no tab, line break or
// surrounding blank in them is lost; the comment, possibly empty, is not the
// last field, which the query helper would trim away.
constexpr std::string_view kRolesSql =
    "\n"
    "select\t\t\t\"pg_catalog\".\"encode\" (\"pg_catalog\".\"convert_to\" (\"r\".\"rolname\", 'UTF8'), 'hex')\n"
    "\t\t\t\t|| E'\\t' || coalesce (\"pg_catalog\".\"encode\" (\"pg_catalog\".\"convert_to\" (\n"
    "\t\t\t\t\t\"pg_catalog\".\"shobj_description\" (\"r\".\"oid\", 'pg_authid'), 'UTF8'), 'hex'), '')\n"
    "\t\t\t\t|| E'\\t' || \"r\".\"rolsuper\"::text\n"
    "\t\t\t\t|| E'\\t' || \"r\".\"rolcreatedb\"::text\n"
    "\t\t\t\t|| E'\\t' || \"r\".\"rolcreaterole\"::text\n"
    "\t\t\t\t|| E'\\t' || \"r\".\"rolinherit\"::text\n"
    "\t\t\t\t|| E'\\t' || \"r\".\"rolcanlogin\"::text\n"
    "\t\t\t\t|| E'\\t' || \"r\".\"rolreplication\"::text\n"
    "\t\t\t\t|| E'\\t' || \"r\".\"rolbypassrls\"::text\n"
    "\t\t\t\t|| E'\\t' || \"r\".\"rolconnlimit\"::text\n"
    "\t\t\t\t|| E'\\t' || (\"r\".\"rolvaliduntil\" is not null)::text\n"
    "\tfrom\t\t\"pg_catalog\".\"pg_roles\" \"r\"\n";

std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        if (ec != std::errc() || end != hex.data() + i + 2) return std::nullopt;
        out += static_cast<char>(value);
    }
    return out;
}

std::optional<bool> flag(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

std::vector<std::string_view> fields_of(std::string_view row) {
    std::vector<std::string_view> fields;
    std::size_t from = 0;
    for (;;) {
        std::size_t tab = row.find('\t', from);
        fields.push_back(row.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
        if (tab == std::string_view::npos) return fields;
        from = tab + 1;
    }
}

}  // namespace

ClusterRoles cluster_roles_from_rows(const std::vector<std::string>& rows) {
    ClusterRoles roles;
    for (const auto& row : rows) {
        const auto f = fields_of(row);
        if (f.size() != 11) continue;
        auto name = from_hex(f[0]);
        auto comment = from_hex(f[1]);
        std::optional<bool> flags[8];
        for (std::size_t i = 0; i < 7; ++i) flags[i] = flag(f[i + 2]);
        flags[7] = flag(f[10]);
        int limit = 0;
        auto [end, ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), limit);
        bool complete = name && comment && ec == std::errc() && end == f[9].data() + f[9].size();
        for (const auto& b : flags) complete = complete && b.has_value();
        if (!complete) continue;
        roles[*name] = ClusterRole{*flags[0], *flags[1], *flags[2], *flags[3], *flags[4], *flags[5],
                                   *flags[6], limit,     *flags[7], *comment};
    }
    return roles;
}

ClusterRoles query_cluster_roles(DatabaseClient& client) {
    return cluster_roles_from_rows(query_strings(client, kRolesSql));
}

}  // namespace kelm
