#include "db/live_inventory.hpp"

#include <functional>

#include "db/query.hpp"

namespace kelm {
namespace {

// Each query returns one text column: the catalog values joined by tabs.

constexpr std::string_view kRoutinesSql =
    "\n"
    "select\t\t\t\"n\".\"nspname\"\n"
    "\t\t\t\t|| E'\\t' || \"p\".\"proname\"\n"
    "\t\t\t\t|| E'\\t' || \"pg_catalog\".\"pg_get_function_identity_arguments\" (\"p\".\"oid\")\n"
    "\t\t\t\t|| E'\\t' || \"p\".\"prokind\"::text\n"
    "\tfrom\t\t\"pg_catalog\".\"pg_proc\" \"p\"\n"
    "\tjoin\t\t\"pg_catalog\".\"pg_namespace\" \"n\"\n"
    "\t\ton\t\"n\".\"oid\" = \"p\".\"pronamespace\"\n"
    "\twhere\t\t\"n\".\"nspname\" !~ '^pg_'\n"
    "\t\tand\t\"n\".\"nspname\" <> 'information_schema'\n"
    "\t\tand\tnot exists (\n"
    "\t\t\t\tselect\t\t\t1\n"
    "\t\t\t\t\tfrom\t\t\"pg_catalog\".\"pg_depend\" \"d\"\n"
    "\t\t\t\t\twhere\t\t\"d\".\"objid\" = \"p\".\"oid\"\n"
    "\t\t\t\t\t\tand\t\"d\".\"deptype\" = 'e'\n"
    "\t\t\t)\n";

// A view's or materialized view's definition is its "_RETURN" rule: a
// dependent rule of that kind stands for its relation, so that a view's own
// rule (which depends on the view) drops out with the identity check and a
// view on a view is known by its key. Domains are told apart from other types.
constexpr std::string_view kDependenciesSql =
    "\n"
    "select distinct\t\tcoalesce (\"rt\".\"type\", '')\n"
    "\t\t\t\t|| E'\\t' || coalesce (\"r\".\"schema\", '')\n"
    "\t\t\t\t|| E'\\t' || coalesce (\"r\".\"name\", '')\n"
    "\t\t\t\t|| E'\\t' || coalesce (\"ot\".\"type\", '')\n"
    "\t\t\t\t|| E'\\t' || coalesce (\"o\".\"schema\", '')\n"
    "\t\t\t\t|| E'\\t' || coalesce (\"o\".\"name\", '')\n"
    "\t\t\t\t|| E'\\t' || coalesce (\"o\".\"identity\", '')\n"
    "\tfrom\t\t\"pg_catalog\".\"pg_depend\" \"d\"\n"
    "\tleft join\t\"pg_catalog\".\"pg_rewrite\" \"w\"\n"
    "\t\ton\t\"d\".\"classid\" = 'pg_catalog.pg_rewrite'::\"pg_catalog\".\"regclass\"\n"
    "\t\tand\t\"w\".\"oid\" = \"d\".\"objid\"\n"
    "\t\tand\t\"w\".\"rulename\" = '_RETURN'\n"
    "\tcross join\tlateral (\n"
    "\t\t\t\tselect\t\t\tcase\n"
    "\t\t\t\t\t\t\t\twhen \"w\".\"oid\" is null then \"d\".\"classid\"\n"
    "\t\t\t\t\t\t\t\telse 'pg_catalog.pg_class'::\"pg_catalog\".\"regclass\"\n"
    "\t\t\t\t\t\t\tend as \"classid\",\n"
    "\t\t\t\t\t\t\tcoalesce (\"w\".\"ev_class\", \"d\".\"objid\") as \"objid\"\n"
    "\t\t\t) \"m\"\n"
    "\tcross join\tlateral \"pg_identify_object\" (\"d\".\"refclassid\", \"d\".\"refobjid\", 0) \"r\"\n"
    "\tcross join\tlateral \"pg_identify_object\" (\"m\".\"classid\", \"m\".\"objid\", 0) \"o\"\n"
    "\tcross join\tlateral (\n"
    "\t\t\t\tselect\t\t\tcase\n"
    "\t\t\t\t\t\t\t\twhen \"r\".\"type\" = 'type' and exists (\n"
    "\t\t\t\t\t\t\t\t\tselect\t\t\t1\n"
    "\t\t\t\t\t\t\t\t\t\tfrom\t\t\"pg_catalog\".\"pg_type\" \"t\"\n"
    "\t\t\t\t\t\t\t\t\t\twhere\t\t\"t\".\"oid\" = \"d\".\"refobjid\"\n"
    "\t\t\t\t\t\t\t\t\t\t\tand\t\"t\".\"typtype\" = 'd'\n"
    "\t\t\t\t\t\t\t\t) then 'domain'\n"
    "\t\t\t\t\t\t\t\telse \"r\".\"type\"\n"
    "\t\t\t\t\t\t\tend as \"type\"\n"
    "\t\t\t) \"rt\"\n"
    "\tcross join\tlateral (\n"
    "\t\t\t\tselect\t\t\tcase\n"
    "\t\t\t\t\t\t\t\twhen \"o\".\"type\" = 'type' and exists (\n"
    "\t\t\t\t\t\t\t\t\tselect\t\t\t1\n"
    "\t\t\t\t\t\t\t\t\t\tfrom\t\t\"pg_catalog\".\"pg_type\" \"t\"\n"
    "\t\t\t\t\t\t\t\t\t\twhere\t\t\"t\".\"oid\" = \"m\".\"objid\"\n"
    "\t\t\t\t\t\t\t\t\t\t\tand\t\"t\".\"typtype\" = 'd'\n"
    "\t\t\t\t\t\t\t\t) then 'domain'\n"
    "\t\t\t\t\t\t\t\telse \"o\".\"type\"\n"
    "\t\t\t\t\t\t\tend as \"type\"\n"
    "\t\t\t) \"ot\"\n"
    "\twhere\t\t\"d\".\"deptype\" = 'n'\n"
    // Only these catalogs hold the kinds kept below, and of relations only
    // views, indexes and sequences: ruled out before every dependency of a
    // large database is identified twice.
    "\t\tand\t\"d\".\"refclassid\" in (\n"
    "\t\t\t\t'pg_catalog.pg_class'::\"pg_catalog\".\"regclass\",\n"
    "\t\t\t\t'pg_catalog.pg_type'::\"pg_catalog\".\"regclass\",\n"
    "\t\t\t\t'pg_catalog.pg_collation'::\"pg_catalog\".\"regclass\",\n"
    "\t\t\t\t'pg_catalog.pg_ts_dict'::\"pg_catalog\".\"regclass\",\n"
    "\t\t\t\t'pg_catalog.pg_ts_config'::\"pg_catalog\".\"regclass\"\n"
    "\t\t\t)\n"
    "\t\tand\t(\n"
    "\t\t\t\t\"d\".\"refclassid\" <> 'pg_catalog.pg_class'::\"pg_catalog\".\"regclass\"\n"
    "\t\t\t\tor exists (\n"
    "\t\t\t\t\tselect\t\t\t1\n"
    "\t\t\t\t\t\tfrom\t\t\"pg_catalog\".\"pg_class\" \"c\"\n"
    "\t\t\t\t\t\twhere\t\t\"c\".\"oid\" = \"d\".\"refobjid\"\n"
    "\t\t\t\t\t\t\tand\t\"c\".\"relkind\" in ('v', 'm', 'i', 'I', 'S')\n"
    "\t\t\t\t)\n"
    "\t\t\t)\n"
    "\t\tand\t\"r\".\"schema\" is not null\n"
    "\t\tand\t\"r\".\"schema\" !~ '^pg_'\n"
    "\t\tand\t\"r\".\"schema\" <> 'information_schema'\n"
    "\t\tand\t\"r\".\"identity\" <> \"o\".\"identity\"\n"
    "\t\tand\t\"rt\".\"type\" in (\n"
    "\t\t\t\t'view',\n"
    "\t\t\t\t'materialized view',\n"
    "\t\t\t\t'index',\n"
    "\t\t\t\t'sequence',\n"
    "\t\t\t\t'type',\n"
    "\t\t\t\t'domain',\n"
    "\t\t\t\t'collation',\n"
    "\t\t\t\t'text search dictionary',\n"
    "\t\t\t\t'text search configuration'\n"
    "\t\t\t)\n";

// What depends on each routine, with the key of the file that holds the
// dependent: a trigger's table, the view or materialized view of a rewrite
// rule (a view's query is its "_RETURN" rule), the table of a column default
// or check, the domain of a domain check, or the dependent relation or
// routine itself.
constexpr std::string_view kRoutineDependentsSql =
    "\n"
    "select distinct\t\t\"rn\".\"nspname\"\n"
    "\t\t\t\t|| E'\\t' || \"p\".\"proname\"\n"
    "\t\t\t\t|| E'\\t' || \"p\".\"prokind\"::text\n"
    "\t\t\t\t|| E'\\t' || coalesce (\"o\".\"type\", '')\n"
    "\t\t\t\t|| E'\\t' || coalesce (\"o\".\"identity\", '')\n"
    "\t\t\t\t|| E'\\t' || coalesce (\"k\".\"kind\", '')\n"
    "\t\t\t\t|| E'\\t' || coalesce (\"k\".\"schema\", '')\n"
    "\t\t\t\t|| E'\\t' || coalesce (\"k\".\"name\", '')\n"
    "\tfrom\t\t\"pg_catalog\".\"pg_depend\" \"d\"\n"
    "\tjoin\t\t\"pg_catalog\".\"pg_proc\" \"p\"\n"
    "\t\ton\t\"d\".\"refclassid\" = 'pg_catalog.pg_proc'::regclass\n"
    "\t\tand\t\"p\".\"oid\" = \"d\".\"refobjid\"\n"
    "\tjoin\t\t\"pg_catalog\".\"pg_namespace\" \"rn\"\n"
    "\t\ton\t\"rn\".\"oid\" = \"p\".\"pronamespace\"\n"
    "\tcross join\tlateral \"pg_identify_object\" (\"d\".\"classid\", \"d\".\"objid\", 0) \"o\"\n"
    "\tleft join\tlateral (\n"
    "\t\t\t\tselect\t\t\t'trigger', \"n\".\"nspname\", \"c\".\"relname\"\n"
    "\t\t\t\t\tfrom\t\t\"pg_catalog\".\"pg_trigger\" \"t\"\n"
    "\t\t\t\t\tjoin\t\t\"pg_catalog\".\"pg_class\" \"c\" on \"c\".\"oid\" = \"t\".\"tgrelid\"\n"
    "\t\t\t\t\tjoin\t\t\"pg_catalog\".\"pg_namespace\" \"n\" on \"n\".\"oid\" = \"c\".\"relnamespace\"\n"
    "\t\t\t\t\twhere\t\t\"d\".\"classid\" = 'pg_catalog.pg_trigger'::regclass and \"t\".\"oid\" = \"d\".\"objid\"\n"
    "\t\t\tunion all\n"
    "\t\t\t\tselect\t\t\tcase\n"
    "\t\t\t\t\t\t\t\twhen \"w\".\"rulename\" <> '_RETURN' then 'rule'\n"
    "\t\t\t\t\t\t\t\twhen \"c\".\"relkind\" = 'm' then 'materialized view'\n"
    "\t\t\t\t\t\t\t\telse 'view'\n"
    "\t\t\t\t\t\t\tend, \"n\".\"nspname\", \"c\".\"relname\"\n"
    "\t\t\t\t\tfrom\t\t\"pg_catalog\".\"pg_rewrite\" \"w\"\n"
    "\t\t\t\t\tjoin\t\t\"pg_catalog\".\"pg_class\" \"c\" on \"c\".\"oid\" = \"w\".\"ev_class\"\n"
    "\t\t\t\t\tjoin\t\t\"pg_catalog\".\"pg_namespace\" \"n\" on \"n\".\"oid\" = \"c\".\"relnamespace\"\n"
    "\t\t\t\t\twhere\t\t\"d\".\"classid\" = 'pg_catalog.pg_rewrite'::regclass and \"w\".\"oid\" = \"d\".\"objid\"\n"
    "\t\t\tunion all\n"
    "\t\t\t\tselect\t\t\tcase \"f\".\"prokind\" when 'p' then 'procedure' when 'a' then 'aggregate' else 'function' end,\n"
    "\t\t\t\t\t\t\t\"n\".\"nspname\", \"f\".\"proname\"\n"
    "\t\t\t\t\tfrom\t\t\"pg_catalog\".\"pg_proc\" \"f\"\n"
    "\t\t\t\t\tjoin\t\t\"pg_catalog\".\"pg_namespace\" \"n\" on \"n\".\"oid\" = \"f\".\"pronamespace\"\n"
    "\t\t\t\t\twhere\t\t\"d\".\"classid\" = 'pg_catalog.pg_proc'::regclass and \"f\".\"oid\" = \"d\".\"objid\"\n"
    "\t\t\tunion all\n"
    "\t\t\t\tselect\t\t\tcase \"c\".\"relkind\"\n"
    "\t\t\t\t\t\t\t\twhen 'v' then 'view' when 'm' then 'materialized view' when 'i' then 'index'\n"
    "\t\t\t\t\t\t\t\twhen 'S' then 'sequence' when 'r' then 'table' when 'p' then 'table'\n"
    "\t\t\t\t\t\t\tend, \"n\".\"nspname\", \"c\".\"relname\"\n"
    "\t\t\t\t\tfrom\t\t\"pg_catalog\".\"pg_class\" \"c\"\n"
    "\t\t\t\t\tjoin\t\t\"pg_catalog\".\"pg_namespace\" \"n\" on \"n\".\"oid\" = \"c\".\"relnamespace\"\n"
    "\t\t\t\t\twhere\t\t\"d\".\"classid\" = 'pg_catalog.pg_class'::regclass and \"c\".\"oid\" = \"d\".\"objid\"\n"
    "\t\t\tunion all\n"
    "\t\t\t\tselect\t\t\t'table', \"n\".\"nspname\", \"c\".\"relname\"\n"
    "\t\t\t\t\tfrom\t\t\"pg_catalog\".\"pg_attrdef\" \"a\"\n"
    "\t\t\t\t\tjoin\t\t\"pg_catalog\".\"pg_class\" \"c\" on \"c\".\"oid\" = \"a\".\"adrelid\"\n"
    "\t\t\t\t\tjoin\t\t\"pg_catalog\".\"pg_namespace\" \"n\" on \"n\".\"oid\" = \"c\".\"relnamespace\"\n"
    "\t\t\t\t\twhere\t\t\"d\".\"classid\" = 'pg_catalog.pg_attrdef'::regclass and \"a\".\"oid\" = \"d\".\"objid\"\n"
    "\t\t\tunion all\n"
    "\t\t\t\tselect\t\t\tcase when \"k\".\"contypid\" <> 0 then 'domain' else 'table' end,\n"
    "\t\t\t\t\t\t\t\"n\".\"nspname\", coalesce (\"c\".\"relname\", \"y\".\"typname\")\n"
    "\t\t\t\t\tfrom\t\t\"pg_catalog\".\"pg_constraint\" \"k\"\n"
    "\t\t\t\t\tjoin\t\t\"pg_catalog\".\"pg_namespace\" \"n\" on \"n\".\"oid\" = \"k\".\"connamespace\"\n"
    "\t\t\t\t\tleft join\t\"pg_catalog\".\"pg_class\" \"c\" on \"c\".\"oid\" = \"k\".\"conrelid\"\n"
    "\t\t\t\t\tleft join\t\"pg_catalog\".\"pg_type\" \"y\" on \"y\".\"oid\" = \"k\".\"contypid\"\n"
    "\t\t\t\t\twhere\t\t\"d\".\"classid\" = 'pg_catalog.pg_constraint'::regclass and \"k\".\"oid\" = \"d\".\"objid\"\n"
    "\t\t\t) \"k\" (\"kind\", \"schema\", \"name\") on true\n"
    "\twhere\t\t\"d\".\"deptype\" = 'n'\n"
    "\t\tand\t\"rn\".\"nspname\" !~ '^pg_'\n"
    "\t\tand\t\"rn\".\"nspname\" <> 'information_schema'\n"
    "\t\tand\tnot (\"d\".\"classid\" = \"d\".\"refclassid\" and \"d\".\"objid\" = \"d\".\"refobjid\")\n"
    "\t\tand\tnot exists (\n"
    "\t\t\t\tselect\t\t\t1\n"
    "\t\t\t\t\tfrom\t\t\"pg_catalog\".\"pg_depend\" \"e\"\n"
    "\t\t\t\t\twhere\t\t\"e\".\"objid\" = \"p\".\"oid\"\n"
    "\t\t\t\t\t\tand\t\"e\".\"deptype\" = 'e'\n"
    "\t\t\t)\n";

constexpr std::string_view kConstraintsSql =
    "\n"
    "select\t\t\t\"n\".\"nspname\"\n"
    "\t\t\t\t|| E'\\t' || \"c\".\"relname\"\n"
    "\t\t\t\t|| E'\\t' || \"k\".\"contype\"::text\n"
    "\t\t\t\t|| E'\\t' || \"k\".\"conname\"\n"
    "\tfrom\t\t\"pg_catalog\".\"pg_constraint\" \"k\"\n"
    "\tjoin\t\t\"pg_catalog\".\"pg_class\" \"c\"\n"
    "\t\ton\t\"c\".\"oid\" = \"k\".\"conrelid\"\n"
    "\tjoin\t\t\"pg_catalog\".\"pg_namespace\" \"n\"\n"
    "\t\ton\t\"n\".\"oid\" = \"c\".\"relnamespace\"\n"
    "\twhere\t\t\"n\".\"nspname\" !~ '^pg_'\n"
    "\t\tand\t\"n\".\"nspname\" <> 'information_schema'\n"
    "\t\tand\t\"c\".\"relkind\" in ('r', 'p')\n"
    "\t\tand\t\"k\".\"contype\" in ('p', 'u', 'c', 'x')\n"
    "\torder by\t\"n\".\"nspname\", \"c\".\"relname\", \"k\".\"contype\", \"k\".\"conname\"\n";

// The rows joined by "\n", read line by line (a trailing "\r" dropped), each
// line split at every tab; lines with another number of fields are skipped.
template <class Each>
void for_each_row(const std::vector<std::string>& rows, std::size_t field_count, Each&& each) {
    std::string text;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) text += '\n';
        text += rows[i];
    }
    std::size_t start = 0;
    std::vector<std::string_view> fields;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        fields.clear();
        std::size_t from = 0;
        for (;;) {
            std::size_t tab = line.find('\t', from);
            fields.push_back(line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
            if (tab == std::string_view::npos) break;
            from = tab + 1;
        }
        if (fields.size() == field_count) each(fields);
        if (end == text.size()) break;
        start = end + 1;
    }
}

void hash_combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

std::size_t ObjectKeyHash::operator()(const ObjectKey& key) const {
    std::size_t seed = std::hash<std::string>{}(key.schema);
    hash_combine(seed, kind_index(key.kind));
    hash_combine(seed, std::hash<std::string>{}(key.name));
    return seed;
}

std::size_t TableNameHash::operator()(const TableName& name) const {
    std::size_t seed = std::hash<std::string>{}(name.first);
    hash_combine(seed, std::hash<std::string>{}(name.second));
    return seed;
}

std::optional<ObjectKey> identified_object_key(std::string_view type, std::string_view schema, std::string_view name) {
    if (schema.empty() || name.empty()) return std::nullopt;
    ObjectKind kind;
    if (type == "view") {
        kind = ObjectKind::View;
    } else if (type == "materialized view") {
        kind = ObjectKind::MaterializedView;
    } else if (type == "index") {
        kind = ObjectKind::Index;
    } else if (type == "sequence") {
        kind = ObjectKind::Sequence;
    } else if (type == "type" || type == "composite type") {
        kind = ObjectKind::Type;
    } else if (type == "domain") {
        kind = ObjectKind::Domain;
    } else if (type == "collation") {
        kind = ObjectKind::Collation;
    } else if (type == "text search dictionary") {
        kind = ObjectKind::TextSearchDictionary;
    } else if (type == "text search configuration") {
        kind = ObjectKind::TextSearchConfiguration;
    } else {
        return std::nullopt;
    }
    return object_key(schema, kind, name);
}

LiveRoutines live_routines_from_rows(const std::vector<std::string>& rows) {
    LiveRoutines routines;
    for_each_row(rows, 4, [&](const std::vector<std::string_view>& f) {
        ObjectKind kind;
        if (f[3] == "a") {
            kind = ObjectKind::Aggregate;
        } else if (f[3] == "f" || f[3] == "w") {
            kind = ObjectKind::Function;
        } else if (f[3] == "p") {
            kind = ObjectKind::Procedure;
        } else {
            return;
        }
        routines[object_key(f[0], kind, f[1])].emplace_back(f[2]);
    });
    return routines;
}

LiveDependencies live_dependencies_from_rows(const std::vector<std::string>& rows) {
    LiveDependencies dependencies;
    for_each_row(rows, 7, [&](const std::vector<std::string_view>& f) {
        auto referenced = identified_object_key(f[0], f[1], f[2]);
        if (!referenced) return;
        LiveDependent dependent;
        dependent.key = identified_object_key(f[3], f[4], f[5]);
        dependent.label = std::string(f[3]) + " " + std::string(f[6]);
        auto& list = dependencies[*referenced];
        for (const auto& existing : list) {
            if (existing == dependent) return;
        }
        list.push_back(std::move(dependent));
    });
    return dependencies;
}

void add_routine_dependents_from_rows(const std::vector<std::string>& rows, LiveDependencies& dependencies) {
    for_each_row(rows, 8, [&](const std::vector<std::string_view>& f) {
        ObjectKind kind;
        if (f[2] == "a") {
            kind = ObjectKind::Aggregate;
        } else if (f[2] == "f" || f[2] == "w") {
            kind = ObjectKind::Function;
        } else if (f[2] == "p") {
            kind = ObjectKind::Procedure;
        } else {
            return;
        }
        LiveDependent dependent;
        dependent.label = std::string(f[3]) + " " + std::string(f[4]);
        if (!f[6].empty() && !f[7].empty()) {
            for (ObjectKind k : all_object_kinds()) {
                if (object_kind_name(k) == f[5]) dependent.key = object_key(f[6], k, f[7]);
            }
        }
        auto& list = dependencies[object_key(f[0], kind, f[1])];
        for (const auto& existing : list) {
            if (existing == dependent) return;
        }
        list.push_back(std::move(dependent));
    });
}

LiveConstraints live_constraints_from_rows(const std::vector<std::string>& rows) {
    LiveConstraints constraints;
    for_each_row(rows, 4, [&](const std::vector<std::string_view>& f) {
        auto& names = constraints[TableName(f[0], f[1])];
        if (f[2] == "c") {
            names.check.emplace_back(f[3]);
        } else if (f[2] == "u") {
            names.unique.emplace_back(f[3]);
        } else if (f[2] == "x") {
            names.exclusion.emplace_back(f[3]);
        } else if (f[2] == "p") {
            names.primary_key = std::string(f[3]);
        }
    });
    return constraints;
}

LiveRoutines query_live_routines(DatabaseClient& client) {
    return live_routines_from_rows(query_strings(client, kRoutinesSql));
}

LiveDependencies query_live_dependencies(DatabaseClient& client) {
    LiveDependencies dependencies = live_dependencies_from_rows(query_strings(client, kDependenciesSql));
    add_routine_dependents_from_rows(query_strings(client, kRoutineDependentsSql), dependencies);
    return dependencies;
}

LiveConstraints query_live_constraints(DatabaseClient& client) {
    return live_constraints_from_rows(query_strings(client, kConstraintsSql));
}

LiveInventory query_live_inventory(DatabaseClient& client) {
    LiveInventory inventory;
    inventory.dependencies = query_live_dependencies(client);
    inventory.routines = query_live_routines(client);
    inventory.constraints = query_live_constraints(client);
    inventory.roles = query_cluster_roles(client);
    return inventory;
}

}  // namespace kelm
