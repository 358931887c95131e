/*
 * Maps each object kind to its display name and its place in a schema directory through one table
 * indexed by the kind's enum value. From these it builds keys, display forms, sorted sets and text
 * lookups. The table's order must match ObjectKind's, since info() indexes it by kind_index.
 */
#include "model/object.hpp"

#include <algorithm>

namespace kelm {
namespace {

struct KindInfo {
    std::string_view name;
    std::string_view location;  // directory or file name
    bool per_schema_file;
};

// A true per_schema_file marks the location as a file name, a false one as a directory.
// kind_directory and kind_file each return the location only for their side of this flag.
constexpr std::array<KindInfo, kObjectKindCount> kKinds{{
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
}};

const KindInfo& info(ObjectKind k) { return kKinds[kind_index(k)]; }

}  // namespace

const std::array<ObjectKind, kObjectKindCount>& all_object_kinds() {
    static const auto kinds = [] {
        std::array<ObjectKind, kObjectKindCount> a{};
        // The cast relies on the enum values running from 0 without gaps up to kObjectKindCount −
        // 1.
        for (std::size_t i = 0; i < kObjectKindCount; ++i) a[i] = static_cast<ObjectKind>(i);
        return a;
    }();
    return kinds;
}

std::string_view object_kind_name(ObjectKind kind) { return info(kind).name; }

std::optional<std::string_view> kind_directory(ObjectKind kind) {
    if (info(kind).per_schema_file) return std::nullopt;
    return info(kind).location;
}

std::optional<std::string_view> kind_file(ObjectKind kind) {
    if (!info(kind).per_schema_file) return std::nullopt;
    return info(kind).location;
}

bool is_per_schema_kind(ObjectKind kind) { return info(kind).per_schema_file; }

ObjectKey object_key(std::string_view schema, ObjectKind kind, std::string_view name) {
    return ObjectKey{std::string(schema), kind, std::string(name)};
}

std::string_view written_name(const ObjectKey& key) {
    // An empty name falls back to the schema. Otherwise everything before the first "(" is kept,
    // so "f(int)" gives "f", and a name without "(" stays whole.
    if (key.name.empty()) return key.schema;
    return std::string_view(key.name).substr(0, key.name.find('('));
}

std::string display_object_key(const ObjectKey& key) {
    std::string out(object_kind_name(key.kind));
    // Role memberships and settings show only the kind name, and a role shows its name. A schema
    // and default privileges show the schema, and every other kind shows "schema"."name".
    switch (key.kind) {
        case ObjectKind::RoleMemberships:
        case ObjectKind::Settings:
            break;
        case ObjectKind::Role:
            out += " \"" + key.name + "\"";
            break;
        case ObjectKind::Schema:
        case ObjectKind::DefaultPrivileges:
            out += " \"" + key.schema + "\"";
            break;
        default:
            out += " \"" + key.schema + "\".\"" + key.name + "\"";
            break;
    }
    return out;
}

void sort_object_set(ObjectSet& set) {
    // The stable sort keeps objects with equal keys in their original order.
    std::stable_sort(set.begin(), set.end(),
                     [](const ObjectFile& a, const ObjectFile& b) { return a.key < b.key; });
}

TextOf texts_of(const ObjectSet& set) {
    TextOf out;
    // emplace keeps the first object of a duplicate key. The stored pointers dangle once the set's
    // elements move or the set is destroyed.
    for (const auto& object : set) out.emplace(object.key, &object.text);
    return out;
}

}  // namespace kelm
