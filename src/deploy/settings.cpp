#include "deploy/settings.hpp"

#include <fmt/format.h>

#include "db/query.hpp"
#include "table/sql.hpp"

namespace kelm {
namespace {

std::map<std::string, std::string> live_settings(DatabaseClient& client, const std::string& database) {
    const std::string sql = fmt::format(
        "select\tunnest(\"s\".\"setconfig\")\n"
        "from\t\"pg_catalog\".\"pg_db_role_setting\" as \"s\"\n"
        "join\t\"pg_catalog\".\"pg_database\" as \"d\" on \"d\".\"oid\" = \"s\".\"setdatabase\"\n"
        "where\t\"s\".\"setrole\" = 0\n"
        "and\t\"d\".\"datname\" = {}",
        quote_literal(database));
    std::map<std::string, std::string> live;
    for (const auto& entry : query_strings(client, sql)) {
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        live[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return live;
}

}  // namespace

SettingsDiff diff_database_settings(DatabaseClient& client, const std::string& database,
                                    const ConfiguredSettings& configured) {
    auto live = live_settings(client, database);
    SettingsDiff diff;
    for (const auto& [name, value] : configured) {
        const std::string wanted = with_context(
            [&] { return fmt::format("normalizing configured database setting \"{}\"", name); },
            [&] {
                return normalize_setting(client, fmt::format("set local {} to {}", quote_ident(name), value), name);
            });
        auto it = live.find(name);
        if (it == live.end()) {
            diff.set.emplace_back(name, value);
            continue;
        }
        const std::string current = with_context(
            [&] { return fmt::format("normalizing live database setting \"{}\"", name); },
            [&] {
                return normalize_setting(
                    client, fmt::format("select set_config({}, {}, true)", quote_literal(name), quote_literal(it->second)),
                    name);
            });
        if (wanted != current) diff.set.emplace_back(name, value);
    }
    for (const auto& [name, value] : live) {
        if (!configured.contains(name)) diff.reset.push_back(name);
    }
    return diff;
}

SettingsDiff settings_diff_from_config(const ConfiguredSettings& configured) {
    SettingsDiff diff;
    for (const auto& [name, value] : configured) diff.set.emplace_back(name, value);
    return diff;
}

std::vector<std::string> database_settings_sql(const SettingsDiff& diff, const std::string& database) {
    const std::string db = quote_ident(database);
    std::vector<std::string> out;
    for (const auto& name : diff.reset) {
        out.push_back(fmt::format("alter database {} reset {};", db, quote_ident(name)));
    }
    for (const auto& [name, value] : diff.set) {
        out.push_back(fmt::format("alter database {} set {} to {};", db, quote_ident(name), value));
    }
    return out;
}

}  // namespace kelm
