#pragma once
// The 25 kinds of schema object and where each lives in a schema directory.

#include <optional>
#include <string_view>

namespace quarl {

enum class Kind : unsigned char {
    Role,
    RoleMemberships,
    Schema,
    Type,
    Domain,
    Sequence,
    Table,
    Function,
    Procedure,
    View,
    MaterializedView,
    Aggregate,
    Operator,
    Cast,
    Collation,
    TextSearchDictionary,
    TextSearchConfiguration,
    Index,
    ForeignKey,
    Trigger,
    Policy,
    Rule,
    Statistics,
    DefaultPrivileges,
    Settings,
};

constexpr int kind_count = 25;

struct KindInfo {
    std::string_view display;
    std::string_view path;  // kind directory, or the per-schema file name
    bool per_schema_file;
};

inline constexpr KindInfo kind_infos[kind_count] = {
    {"role", "roles", false},
    {"role memberships", "role_memberships.sql", true},
    {"schema", "schema.sql", true},
    {"type", "types", false},
    {"domain", "domains", false},
    {"sequence", "sequences", false},
    {"table", "tables", false},
    {"function", "functions", false},
    {"procedure", "procedures", false},
    {"view", "views", false},
    {"materialized view", "materialized_views", false},
    {"aggregate", "aggregates", false},
    {"operator", "operators", false},
    {"cast", "casts", false},
    {"collation", "collations", false},
    {"text search dictionary", "text_search_dicts", false},
    {"text search configuration", "text_search_configs", false},
    {"index", "indexes", false},
    {"foreign key", "foreign_keys", false},
    {"trigger", "triggers", false},
    {"policy", "policies", false},
    {"rule", "rules", false},
    {"statistics", "statistics", false},
    {"default privileges", "default_privileges.sql", true},
    {"settings", "settings.sql", true},
};

inline const KindInfo& kind_info(Kind k) { return kind_infos[static_cast<int>(k)]; }

// A kind by its display name ("materialized view") or its directory or file
// name ("materialized_views", "schema.sql", "schema").
inline std::optional<Kind> kind_from_text(std::string_view text) {
    for (int i = 0; i < kind_count; ++i) {
        const KindInfo& k = kind_infos[i];
        if (text == k.display || text == k.path) return static_cast<Kind>(i);
        if (k.per_schema_file && text.size() + 4 == k.path.size() && k.path.substr(0, text.size()) == text) {
            return static_cast<Kind>(i);
        }
    }
    return std::nullopt;
}

// Cluster-wide objects (roles, memberships, role settings, database-wide
// default privileges) go to this directory. No user schema can carry the
// reserved "pg_" prefix, so it never collides with a real schema.
inline constexpr std::string_view global_directory = "pg_global";

}  // namespace quarl
