#pragma once
// What the kind families of the export share: the context the rows are
// turned into files with, and the SQL and text pieces they all use.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "export.hpp"
#include "lock_batches.hpp"
#include "model/text.hpp"
#include "reads.hpp"
#include "sql_text.hpp"

namespace quarl {
using json = nlohmann::json;
using Roles = std::vector<unsigned>;

// Objects of the system schemas never appear.
constexpr const char* user_namespace = "n.nspname !~ '^pg_' and n.nspname <> 'information_schema'";

// Objects that belong to an extension (deptype 'e') or are an internal part of
// another object (deptype 'i': identity sequences, constraint indexes, range
// constructors) are not objects of their own.
inline std::string not_member(const char* catalog, const std::string& oid, const char* deptypes = "'e', 'i'") {
    return fmt::format(
        "not exists (select 1 from pg_catalog.pg_depend x where x.classid = 'pg_catalog.{}'::pg_catalog.regclass "
        "and x.objid = {} and x.deptype in ({}))",
        catalog, oid, deptypes);
}

// The privileges an object has beyond (add) and below (revoke) its built-in
// default, as a JSON array of [grantee oid, privilege, grantable, add].
inline std::string acl_json(const std::string& acl, const std::string& deflt) {
    return fmt::format(
        "case when {0} is null then '[]'::pg_catalog.json else (select "
        "coalesce(pg_catalog.json_agg(pg_catalog.json_build_array(a.grantee, a.privilege_type, "
        "a.is_grantable, a.add)), '[]') from ("
        "(select g.grantee, g.privilege_type, g.is_grantable, true as add from pg_catalog.aclexplode({0}) g "
        "except select g.grantee, g.privilege_type, g.is_grantable, true from pg_catalog.aclexplode({1}) g) "
        "union all "
        "(select g.grantee, g.privilege_type, g.is_grantable, false from pg_catalog.aclexplode({1}) g "
        "except select g.grantee, g.privilege_type, g.is_grantable, false from pg_catalog.aclexplode({0}) g)) a) end",
        acl, deflt);
}

inline std::string str(std::string_view v) { return std::string(v); }

inline Read queries_read(std::vector<std::pair<std::string, const char*>> queries) {
    return [queries = std::move(queries)](Connection& conn) {
        std::vector<Rows> out;
        for (const auto& [sql, what] : queries) out.push_back(conn.query(sql, what));
        return out;
    };
}

inline Read query_read(std::string sql, const char* what) { return queries_read({{std::move(sql), what}}); }

// `parts`: the export's connections, any of which may be reading in lock
// batches at the same time.
inline Read lock_batches_read(std::string select_list, std::string from_where, std::string key, const char* what,
                              int parts) {
    return [=](Connection& conn) { return query_in_lock_batches(conn, select_list, from_where, key, what, parts); };
}

// Oids arrive in JSON as strings, numbers as numbers.
inline unsigned json_oid(const json& v) {
    return v.is_string() ? static_cast<unsigned>(std::stoul(v.get<std::string>())) : v.get<unsigned>();
}

struct Ctx {
    Tree& tree;
    ExportOptions options;
    std::unordered_map<unsigned, std::string> role_names;
    std::map<std::string, std::set<std::string>> full_privileges;  // acldefault code -> owner's privileges

    const std::string& role_name(unsigned oid) const {
        auto it = role_names.find(oid);
        if (it == role_names.end()) throw Failure(fmt::format("reading roles: no role with oid {}", oid));
        return it->second;
    }
    std::string role(unsigned oid, Roles& roles) const {
        roles.push_back(oid);
        return quote_ident(role_name(oid));
    }
    bool skip(const std::string& schema, ObjectKind kind, const std::string& name) const {
        return tree.excluded(schema, kind, name);
    }
};

// GRANT and REVOKE statements for the differences from the default.
// `prefix` goes before each statement (alter default privileges ...),
// `on` names the object ("on table ..."), `full` is the set that "all" stands
// for, `column` (quoted) turns the statements into column privileges.
inline void acl_statements(std::string& out, std::string_view acl_text, const Ctx& ctx, const std::string& prefix,
                    const std::string& on, const std::string& full_code, const std::string& column, Roles& roles) {
    if (acl_text.empty() || acl_text == "[]") return;
    json arr = json::parse(acl_text);
    std::map<std::pair<std::string, bool>, std::pair<std::string, std::set<std::string>>> grants;
    std::map<std::string, std::pair<std::string, std::set<std::string>>> revokes;
    for (const auto& e : arr) {
        unsigned oid = json_oid(e[0]);
        std::string priv = kelm::fold_ascii_case(e[1].get<std::string>());
        bool grantable = e[2].get<bool>();
        bool add = e[3].get<bool>();
        std::string sort, text;
        if (oid == 0) {
            text = "public";
        } else {
            sort = "\x01" + ctx.role_name(oid);
            text = ctx.role(oid, roles);
        }
        if (add) {
            auto& g = grants[{sort, grantable}];
            g.first = text;
            g.second.insert(priv);
        } else {
            auto& r = revokes[sort];
            r.first = text;
            r.second.insert(priv);
        }
    }
    const std::set<std::string>* full = nullptr;
    if (auto it = ctx.full_privileges.find(full_code); it != ctx.full_privileges.end()) full = &it->second;
    auto privs = [&](const std::set<std::string>& set) {
        if (column.empty() && full && full->size() > 1 && set == *full) return std::string("all");
        std::string s;
        for (const auto& p : set) {
            if (!s.empty()) s += ", ";
            s += p;
            if (!column.empty()) s += " (" + column + ")";
        }
        return s;
    };
    for (const auto& [sort, r] : revokes) {
        out += fmt::format("{}revoke {} {} from {};\n", prefix, privs(r.second), on, r.first);
    }
    for (const auto& [key, g] : grants) {
        out += fmt::format("{}grant {} {} to {}{};\n", prefix, privs(g.second), on, g.first,
                           key.second ? " with grant option" : "");
    }
}

// The statement that sets a trigger's or rule's firing (pg_trigger.tgenabled,
// pg_rewrite.ev_enabled) when it is not the default "O"; `what` is "trigger"
// or "rule", `table` and `name` quoted.
inline std::string firing_statement(const char* what, const std::string& table, const std::string& name,
                                    std::string_view enabled) {
    const char* how = enabled == "D"   ? "disable"
                      : enabled == "R" ? "enable replica"
                      : enabled == "A" ? "enable always"
                                       : nullptr;
    return how ? fmt::format("alter table {} {} {} {};\n", table, how, what, name) : std::string();
}

inline std::string comment_statement(const std::string& on, const Rows& rows, int row, int col) {
    if (rows.null(row, col)) return {};
    return fmt::format("comment on {} is {};\n", on, quote_literal(rows.text(row, col)));
}

inline std::string comment_statement(const std::string& on, const json& value) {
    if (value.is_null()) return {};
    return fmt::format("comment on {} is {};\n", on, quote_literal(value.get<std::string>()));
}

inline std::string owner_statement(const std::string& what, const std::string& target, unsigned owner, const Ctx& ctx,
                            Roles& roles) {
    return fmt::format("alter {} {} owner to {};\n", what, target, ctx.role(owner, roles));
}

// Columns and attributes that carry another collation than their type's.
inline std::string collate_clause(const json& coll) {
    if (coll.is_null()) return {};
    return " collate " + qualified_name(coll[0].get<std::string>(), coll[1].get<std::string>());
}

inline std::string json_text(const json& v) { return v.is_null() ? std::string() : v.get<std::string>(); }


// ---------------------------------------------------------------------------

// " with (...)" for a relation's options as the catalog keeps them
// ("key=value" texts), leaving `skip` out; empty when there are none.
inline std::string reloptions_clause(const json& opts, const std::string& skip = "") {
    std::string out;
    if (!opts.is_array()) return out;
    for (const auto& o : opts) {
        std::string kv = o.get<std::string>();
        size_t eq = kv.find('=');
        std::string key = kv.substr(0, eq), value = eq == std::string::npos ? "" : kv.substr(eq + 1);
        if (key == skip) continue;
        if (!out.empty()) out += ", ";
        // The TOAST table's own parameters, read with their namespace.
        out += key.starts_with("toast.") ? "toast." + quote_ident(key.substr(6)) : quote_ident(key);
        out += "=" + quote_literal(value);
    }
    return out.empty() ? out : " with (" + out + ")";
}

inline std::string reloptions_clause(const Rows& r, int row, int col, const std::string& skip = "") {
    if (r.null(row, col)) return {};
    return reloptions_clause(json::parse(r.text(row, col)), skip);
}

inline std::string option_value(const Rows& r, int row, int col, const std::string& key) {
    if (r.null(row, col)) return {};
    for (const auto& o : json::parse(r.text(row, col))) {
        std::string kv = o.get<std::string>();
        if (kv.rfind(key + "=", 0) == 0) return kv.substr(key.size() + 1);
    }
    return {};
}

// Comments and privileges of the columns of a relation.
inline const char* column_extras_sql = R"(
            (select pg_catalog.json_agg(pg_catalog.json_build_array(
                        a.attname,
                        pg_catalog.col_description(a.attrelid, a.attnum),
                        case when a.attacl is null then null else
                            (select pg_catalog.json_agg(pg_catalog.json_build_array(
                                        g.grantee, g.privilege_type, g.is_grantable, true))
                             from pg_catalog.aclexplode(a.attacl) g)
                        end) order by a.attnum)
             from pg_catalog.pg_attribute a
             where a.attrelid = c.oid
                 and a.attnum > 0
                 and not a.attisdropped
                 and (a.attacl is not null
                      or exists (
                          select 1
                          from pg_catalog.pg_description d
                          where d.objoid = c.oid
                              and d.classoid = 'pg_catalog.pg_class'::pg_catalog.regclass
                              and d.objsubid = a.attnum))))";

inline void column_extras(std::string& comments, std::string& grants, const Rows& r, int row, int col,
                   const std::string& qn, const Ctx& ctx, Roles& roles) {
    if (r.null(row, col)) return;
    for (const auto& c : json::parse(r.text(row, col))) {
        std::string cn = quote_ident(c[0].get<std::string>());
        comments += comment_statement("column " + qn + "." + cn, c[1]);
        if (!c[2].is_null()) acl_statements(grants, c[2].dump(), ctx, "", "on table " + qn, "c", cn, roles);
    }
}

// Tables, views and materialized views whose dependent objects are exported.
inline std::string exported_relation(const char* alias) {
    return fmt::format("{0}.relkind in ('r', 'p', 'v', 'm') and {1}", alias,
                       not_member("pg_class", std::string(alias) + ".oid", "'e'"));
}

// Each kind: the read of its rows, and what is made of them.
Read roles_read();
void read_roles(Ctx& ctx, std::vector<Rows>& rows);
Read schemas_read();
void export_schemas(Ctx& ctx, std::vector<Rows>& rows);
Read extension_home_schemas_read();
std::set<std::string> extension_home_schemas(std::vector<Rows>& rows);
Read types_read();
void export_types(Ctx& ctx, std::vector<Rows>& rows);
Read domains_read();
void export_domains(Ctx& ctx, std::vector<Rows>& rows);
Read sequences_read();
void export_sequences(Ctx& ctx, std::vector<Rows>& rows);
// The longest reads run as `parts` queries over disjoint shares of their
// objects, one per connection: `share` is the condition for one part (empty
// when there is one), on the oid that decides which part an object is in.
std::string share(const char* oid, int part, int parts);
Read tables_read(int part, int parts);
void export_tables(Ctx& ctx, std::vector<Rows>& rows);
Read views_read(int part, int parts);
void export_views(Ctx& ctx, std::vector<Rows>& rows);
Read routines_read(int part, int parts);
void export_routines(Ctx& ctx, std::vector<Rows>& rows);
Read aggregates_read();
void export_aggregates(Ctx& ctx, std::vector<Rows>& rows);
Read operators_read();
void export_operators(Ctx& ctx, std::vector<Rows>& rows);
Read casts_read();
void export_casts(Ctx& ctx, std::vector<Rows>& rows);
Read collations_read();
void export_collations(Ctx& ctx, std::vector<Rows>& rows);
Read text_search_dictionaries_read();
void export_text_search_dictionaries(Ctx& ctx, std::vector<Rows>& rows);
Read text_search_configurations_read();
void export_text_search_configurations(Ctx& ctx, std::vector<Rows>& rows);
Read indexes_read(int part, int parts);
void export_indexes(Ctx& ctx, std::vector<Rows>& rows);
// Shared out by table, so that each table's foreign keys are read together.
Read foreign_keys_read(int part, int parts);
void export_foreign_keys(Ctx& ctx, std::vector<Rows>& rows);
Read triggers_read();
void export_triggers(Ctx& ctx, std::vector<Rows>& rows);
Read policies_read();
void export_policies(Ctx& ctx, std::vector<Rows>& rows);
Read rules_read(int parts);
void export_rules(Ctx& ctx, std::vector<Rows>& rows);
Read statistics_read();
void export_statistics(Ctx& ctx, std::vector<Rows>& rows);
Read default_privileges_read();
void export_default_privileges(Ctx& ctx, std::vector<Rows>& rows);
Read cluster_objects_read();
void export_cluster_objects(Ctx& ctx, std::vector<Rows>& rows);

}  // namespace quarl
