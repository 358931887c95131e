#pragma once
// Database-level settings ("alter database ... set"): comparing the ones that
// kelm.toml names with those stored in the live database, and the statements
// that converge them. Both sides are spelled by the server before comparing,
// so "on"/"true" or "1min"/"60s" are in sync.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "db/connection.hpp"

namespace kelm {

struct SettingsDiff {
    std::vector<std::pair<std::string, std::string>> set;  // name, configured value
    std::vector<std::string> reset;                        // live names not configured

    bool empty() const { return set.empty() && reset.empty(); }
};

// Configured values are SQL text written verbatim; names are ordered bytewise.
using ConfiguredSettings = std::map<std::string, std::string>;

// Fails, naming the setting, unless every value is one SQL value that "set"
// accepts (one constant, or a list of them); checked by the parser before any
// value reaches the server.
void check_setting_values(const ConfiguredSettings& settings);

// Compares without changing anything: each normalisation runs in its own
// transaction and is rolled back.
SettingsDiff diff_database_settings(DatabaseClient& client, const std::string& database,
                                    const ConfiguredSettings& configured);

// Everything configured is to be set (a freshly created database has nothing).
SettingsDiff settings_diff_from_config(const ConfiguredSettings& configured);

// The database's own settings (ALTER DATABASE ... SET) among those that
// decide what SQL text means when it is read: time zone, date and interval
// styles, search_path, string literals, text search configuration, money.
// Each with its value as the catalog stores it, by name.
std::vector<std::pair<std::string, std::string>> reading_settings(DatabaseClient& client,
                                                                  const std::string& database);

// Resets first, then sets; one statement each. Fails as check_setting_values
// on a value that is not one SQL value.
std::vector<std::string> database_settings_sql(const SettingsDiff& diff, const std::string& database);

}  // namespace kelm
