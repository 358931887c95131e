/*
 * Compares database-level settings from the configuration with those stored for the database, and
 * builds the ALTER DATABASE statements that bring them in line. live_settings reads the
 * database-wide entries as name=value strings. diff_database_settings first rejects any configured
 * value that is more than one SQL value, then compares each configured setting against the live
 * one, both normalized through normalize_setting. database_settings_sql checks the values again,
 * since it writes them verbatim. reading_settings keeps the live settings that affect how SQL text
 * is read.
 */
#include "deploy/settings.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "db/query.hpp"
#include "model/text.hpp"
#include "sql/sql.hpp"

namespace kelm {
namespace {

std::map<std::string, std::string> live_settings(DatabaseClient& client, const std::string& database) {
    // setrole = 0 picks the entries that apply to every role in this database, not the
    // role-specific ones.
    const std::string sql = fmt::format(
        "select\tunnest(\"s\".\"setconfig\")\n"
        "from\t\"pg_catalog\".\"pg_db_role_setting\" as \"s\"\n"
        "join\t\"pg_catalog\".\"pg_database\" as \"d\" on \"d\".\"oid\" = \"s\".\"setdatabase\"\n"
        "where\t\"s\".\"setrole\" = 0\n"
        "and\t\"d\".\"datname\" = {}",
        quote_literal(database));
    std::map<std::string, std::string> live;
    for (const auto& entry : query_strings(client, sql)) {
        // Splits at the first "=", so a value that contains "=" stays whole. An entry without "="
        // is skipped.
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        live[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return live;
}

// A value from kelm.toml is written verbatim into "set" and "alter database"
// statements, so anything beyond the value itself (a ";", a comment that
// swallows the statement's end, a second statement) would run as SQL of its
// own. Only what the SET grammar takes as a value passes: one constant, or a
// list of them for list-valued settings such as search_path.
bool is_single_setting_value(const std::string& name, const std::string& value) {
    // There are two tests. The scanner refuses a statement separator or either comment form
    // anywhere in the value. Then "set name to value" must parse as exactly one SET of kind
    // VAR_SET_VALUE that has arguments and is not LOCAL. For example, "default" parses as
    // VAR_SET_DEFAULT and is refused.
    try {
        const ScanResult scanned = scan_sql(value);
        for (const PgQuery__ScanToken* token : scanned.tokens()) {
            switch (token->token) {
                case PG_QUERY__TOKEN__ASCII_59:
                case PG_QUERY__TOKEN__SQL_COMMENT:
                case PG_QUERY__TOKEN__C_COMMENT:
                    return false;
                default:
                    break;
            }
        }
        const ParseResult parsed = parse_sql(fmt::format("set {} to {}", quote_ident(name), value));
        if (parsed.stmts().size() != 1) return false;
        const PgQuery__Node* node = parsed.first_stmt();
        if (!node || node->node_case != PG_QUERY__NODE__NODE_VARIABLE_SET_STMT || !node->variable_set_stmt) {
            return false;
        }
        const PgQuery__VariableSetStmt& set = *node->variable_set_stmt;
        return set.kind == PG_QUERY__VARIABLE_SET_KIND__VAR_SET_VALUE && set.n_args > 0 && !set.is_local;
    } catch (const Error&) {
        return false;
    }
}

}  // namespace

void check_setting_values(const ConfiguredSettings& settings) {
    // Names come in map order, so the error names the first bad setting in bytewise name order.
    for (const auto& [name, value] : settings) {
        if (!is_single_setting_value(name, value)) {
            throw Error(fmt::format(
                "database setting \"{}\" in kelm.toml must be one SQL value (such as '30s', 100 or on), got: {}",
                name, value));
        }
    }
}

SettingsDiff diff_database_settings(DatabaseClient& client, const std::string& database,
                                    const ConfiguredSettings& configured) {
    check_setting_values(configured);
    auto live = live_settings(client, database);
    SettingsDiff diff;
    for (const auto& [name, value] : configured) {
        // Each configured value is normalized before the live lookup, so this happens for every
        // configured name, even ones nothing live holds.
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
                // The stored value is plain text, so it goes to set_config as a quoted literal
                // instead of being written in as SQL.
                return normalize_setting(
                    client, fmt::format("select set_config({}, {}, true)", quote_literal(name), quote_literal(it->second)),
                    name);
            });
        // The two sides are compared after normalizing, but the value to set is the configured
        // text as written.
        if (wanted != current) diff.set.emplace_back(name, value);
    }
    // Live names that are not configured are reset, in name order.
    for (const auto& [name, value] : live) {
        if (!configured.contains(name)) diff.reset.push_back(name);
    }
    return diff;
}

std::vector<std::pair<std::string, std::string>> reading_settings(DatabaseClient& client,
                                                                  const std::string& database) {
    static constexpr std::string_view kReading[] = {
        "timezone", "datestyle", "intervalstyle", "search_path", "standard_conforming_strings",
        "default_text_search_config", "lc_monetary",
    };
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : live_settings(client, database)) {
        // Names are folded to lower case before lookup, so a name stored as "TimeZone" matches
        // "timezone". The pair keeps the name as stored.
        if (std::find(std::begin(kReading), std::end(kReading), fold_ascii_case(name)) != std::end(kReading)) {
            out.emplace_back(name, value);
        }
    }
    return out;
}

SettingsDiff settings_diff_from_config(const ConfiguredSettings& configured) {
    SettingsDiff diff;
    for (const auto& [name, value] : configured) diff.set.emplace_back(name, value);
    return diff;
}

std::vector<std::string> database_settings_sql(const SettingsDiff& diff, const std::string& database) {
    // The check runs again because a diff can come from settings_diff_from_config, which does not
    // check values, and each value is written verbatim below.
    check_setting_values(ConfiguredSettings(diff.set.begin(), diff.set.end()));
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
