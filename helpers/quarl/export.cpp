#include "export.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lock_batches.hpp"
#include "reads.hpp"
#include "sql_text.hpp"
#include "table_properties.hpp"

namespace quarl {
namespace {

using json = nlohmann::json;
using Roles = std::vector<unsigned>;

// Objects of the system schemas never appear.
constexpr const char* user_namespace = "n.nspname !~ '^pg_' and n.nspname <> 'information_schema'";

// Objects that belong to an extension (deptype 'e') or are an internal part of
// another object (deptype 'i': identity sequences, constraint indexes, range
// constructors) are not objects of their own.
std::string not_member(const char* catalog, const std::string& oid, const char* deptypes = "'e', 'i'") {
    return fmt::format(
        "not exists (select 1 from pg_catalog.pg_depend x where x.classid = 'pg_catalog.{}'::pg_catalog.regclass "
        "and x.objid = {} and x.deptype in ({}))",
        catalog, oid, deptypes);
}

// The privileges an object has beyond (add) and below (revoke) its built-in
// default, as a JSON array of [grantee oid, privilege, grantable, add].
std::string acl_json(const std::string& acl, const std::string& deflt) {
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

std::string str(std::string_view v) { return std::string(v); }

Read queries_read(std::vector<std::pair<std::string, const char*>> queries) {
    return [queries = std::move(queries)](Connection& conn) {
        std::vector<Rows> out;
        for (const auto& [sql, what] : queries) out.push_back(conn.query(sql, what));
        return out;
    };
}

Read query_read(std::string sql, const char* what) { return queries_read({{std::move(sql), what}}); }

Read lock_batches_read(std::string select_list, std::string from_where, std::string key, const char* what) {
    return [=](Connection& conn) { return query_in_lock_batches(conn, select_list, from_where, key, what); };
}

// Oids arrive in JSON as strings, numbers as numbers.
unsigned json_oid(const json& v) {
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

std::string lower_ascii(std::string s) {
    for (auto& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// GRANT and REVOKE statements for the differences from the default.
// `prefix` goes before each statement (alter default privileges ...),
// `on` names the object ("on table ..."), `full` is the set that "all" stands
// for, `column` (quoted) turns the statements into column privileges.
void acl_statements(std::string& out, std::string_view acl_text, const Ctx& ctx, const std::string& prefix,
                    const std::string& on, const std::string& full_code, const std::string& column, Roles& roles) {
    if (acl_text.empty() || acl_text == "[]") return;
    json arr = json::parse(acl_text);
    std::map<std::pair<std::string, bool>, std::pair<std::string, std::set<std::string>>> grants;
    std::map<std::string, std::pair<std::string, std::set<std::string>>> revokes;
    for (const auto& e : arr) {
        unsigned oid = json_oid(e[0]);
        std::string priv = lower_ascii(e[1].get<std::string>());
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

std::string comment_statement(const std::string& on, const Rows& rows, int row, int col) {
    if (rows.null(row, col)) return {};
    return fmt::format("comment on {} is {};\n", on, quote_literal(rows.text(row, col)));
}

std::string comment_statement(const std::string& on, const json& value) {
    if (value.is_null()) return {};
    return fmt::format("comment on {} is {};\n", on, quote_literal(value.get<std::string>()));
}

std::string owner_statement(const std::string& what, const std::string& target, unsigned owner, const Ctx& ctx,
                            Roles& roles) {
    return fmt::format("alter {} {} owner to {};\n", what, target, ctx.role(owner, roles));
}

// Columns and attributes that carry another collation than their type's.
std::string collate_clause(const json& coll) {
    if (coll.is_null()) return {};
    return " collate " + qualified_name(coll[0].get<std::string>(), coll[1].get<std::string>());
}

std::string json_text(const json& v) { return v.is_null() ? std::string() : v.get<std::string>(); }


// ---------------------------------------------------------------------------

Read roles_read() {
    return queries_read({{"select r.oid, r.rolname from pg_catalog.pg_roles r", "roles"},
                         {"select v.code, g.privilege_type from (values ('r'), ('s'), ('f'), ('n'), ('T')) v(code) "
                          "cross join lateral pg_catalog.aclexplode(pg_catalog.acldefault(v.code::\"char\", 10)) g "
                          "where g.grantee = 10",
                          "privileges"}});
}

void read_roles(Ctx& ctx, std::vector<Rows>& rows) {
    const Rows& r = rows.at(0);
    int oid = r.column("oid"), name = r.column("rolname");
    for (int i = 0; i < r.size(); ++i) ctx.role_names[r.oid(i, oid)] = str(r.text(i, name));
    const Rows& p = rows.at(1);
    for (int i = 0; i < p.size(); ++i) {
        ctx.full_privileges[str(p.text(i, 0))].insert(lower_ascii(str(p.text(i, 1))));
    }
}

Read schemas_read() {
    return query_read(
        "select n.nspname, n.nspowner, pg_catalog.obj_description(n.oid, 'pg_namespace') as comment, " +
            acl_json("n.nspacl", "pg_catalog.acldefault('n', n.nspowner)") +
            " as acl from pg_catalog.pg_namespace n where " +
            user_namespace + " and " + not_member("pg_namespace", "n.oid", "'e'"),
        "schemas");
}

void export_schemas(Ctx& ctx, std::vector<Rows>& rows) {
    const Rows& r = rows.at(0);
    int name = r.column("nspname"), owner = r.column("nspowner"), comment = r.column("comment"),
        acl = r.column("acl");
    for (int i = 0; i < r.size(); ++i) {
        std::string s = str(r.text(i, name));
        if (ctx.skip(s, ObjectKind::Schema, "")) continue;
        Roles roles;
        std::string q = quote_ident(s);
        std::string text = fmt::format("create schema if not exists {} authorization {};\n", q,
                                       ctx.role(r.oid(i, owner), roles));
        text += comment_statement("schema " + q, r, i, comment);
        acl_statements(text, r.text(i, acl), ctx, "", "on schema " + q, "n", "", roles);
        ctx.tree.add(s, ObjectKind::Schema, "", "", text, roles);
    }
}

// Schemas that only hold an extension's objects (the extension was installed
// into them), for --filter-extension-schemas.
Read extension_home_schemas_read() {
    return query_read(
        "select distinct n.nspname from pg_catalog.pg_extension e join pg_catalog.pg_namespace n on n.oid = "
        "e.extnamespace where " +
            std::string(user_namespace) + " and n.nspname <> 'public'",
        "extension schemas");
}

std::set<std::string> extension_home_schemas(std::vector<Rows>& rows) {
    const Rows& r = rows.at(0);
    std::set<std::string> out;
    for (int i = 0; i < r.size(); ++i) out.insert(str(r.text(i, 0)));
    return out;
}

Read types_read() {
    return query_read(
        "select n.nspname, t.typname, t.typtype, t.typowner, pg_catalog.obj_description(t.oid, 'pg_type') as "
        "comment, " +
            acl_json("t.typacl", "pg_catalog.acldefault('T', t.typowner)") +
            " as acl, "
            "case when t.typtype = 'e' then (select pg_catalog.json_agg(e.enumlabel order by e.enumsortorder) from "
            "pg_catalog.pg_enum e where e.enumtypid = t.oid) end as labels, "
            "case when t.typtype = 'c' then (select pg_catalog.json_agg(pg_catalog.json_build_array(a.attname, "
            "pg_catalog.format_type(a.atttypid, a.atttypmod), "
            "case when a.attcollation <> at.typcollation then (select pg_catalog.json_build_array(cn.nspname, "
            "co.collname) from pg_catalog.pg_collation co join pg_catalog.pg_namespace cn on cn.oid = "
            "co.collnamespace where co.oid = a.attcollation) end, "
            "pg_catalog.col_description(a.attrelid, a.attnum)) order by a.attnum) from pg_catalog.pg_attribute a "
            "join pg_catalog.pg_type at on at.oid = a.atttypid where a.attrelid = t.typrelid and a.attnum > 0 and "
            "not a.attisdropped) end as attributes, "
            "case when t.typtype = 'r' then (select pg_catalog.json_build_array("
            "pg_catalog.format_type(rg.rngsubtype, null), "
            "(select pg_catalog.json_build_array(on_.nspname, oc.opcname) from pg_catalog.pg_opclass oc join "
            "pg_catalog.pg_namespace on_ on on_.oid = oc.opcnamespace where oc.oid = rg.rngsubopc and not "
            "oc.opcdefault), "
            "case when rg.rngcollation <> 0 and rg.rngcollation <> st.typcollation then (select "
            "pg_catalog.json_build_array(cn.nspname, co.collname) from pg_catalog.pg_collation co join "
            "pg_catalog.pg_namespace cn on cn.oid = co.collnamespace where co.oid = rg.rngcollation) end, "
            "case when rg.rngcanonical <> 0 then rg.rngcanonical::pg_catalog.regproc::text end, "
            "case when rg.rngsubdiff <> 0 then rg.rngsubdiff::pg_catalog.regproc::text end, "
            "(select pg_catalog.json_build_array(mn.nspname, mt.typname) from pg_catalog.pg_type mt join "
            "pg_catalog.pg_namespace mn on mn.oid = mt.typnamespace where mt.oid = rg.rngmultitypid)) "
            "from pg_catalog.pg_range rg join pg_catalog.pg_type st on st.oid = rg.rngsubtype where rg.rngtypid = "
            "t.oid) end as range "
            "from pg_catalog.pg_type t join pg_catalog.pg_namespace n on n.oid = t.typnamespace "
            "where " +
            user_namespace +
            " and (t.typtype in ('e', 'r') or (t.typtype = 'c' and (select c.relkind from pg_catalog.pg_class c "
            "where c.oid = t.typrelid) = 'c')) and " +
            not_member("pg_type", "t.oid", "'e'"),
        "types");
}

void export_types(Ctx& ctx, std::vector<Rows>& rows) {
    const Rows& r = rows.at(0);
    int nsp = r.column("nspname"), name = r.column("typname"), typtype = r.column("typtype"),
        owner = r.column("typowner"), comment = r.column("comment"), acl = r.column("acl"),
        labels = r.column("labels"), attributes = r.column("attributes"), range = r.column("range");
    for (int i = 0; i < r.size(); ++i) {
        std::string s = str(r.text(i, nsp)), n = str(r.text(i, name));
        if (ctx.skip(s, ObjectKind::Type, n)) continue;
        Roles roles;
        std::string qn = qualified_name(s, n);
        std::string text;
        char tt = r.text(i, typtype)[0];
        if (tt == 'e') {
            json l = json::parse(r.null(i, labels) ? std::string_view("[]") : r.text(i, labels));
            text = fmt::format("create type {} as enum (", qn);
            for (size_t k = 0; k < l.size(); ++k) {
                text += k ? ",\n\t" : "\n\t";
                text += quote_literal(l[k].get<std::string>());
            }
            text += l.empty() ? ");\n" : "\n);\n";
        } else if (tt == 'c') {
            json a = json::parse(r.null(i, attributes) ? std::string_view("[]") : r.text(i, attributes));
            text = fmt::format("create type {} as (", qn);
            std::string comments;
            for (size_t k = 0; k < a.size(); ++k) {
                std::string an = a[k][0].get<std::string>();
                text += k ? ",\n\t" : "\n\t";
                text += quote_ident(an) + " " + a[k][1].get<std::string>() + collate_clause(a[k][2]);
                comments += comment_statement("column " + qn + "." + quote_ident(an), a[k][3]);
            }
            text += a.empty() ? ");\n" : "\n);\n";
            text += comments;
        } else {
            json g = json::parse(r.text(i, range));
            text = fmt::format("create type {} as range (\n\tsubtype = {}", qn, g[0].get<std::string>());
            if (!g[1].is_null()) {
                text += ",\n\tsubtype_opclass = " +
                        qualified_name(g[1][0].get<std::string>(), g[1][1].get<std::string>());
            }
            if (!g[2].is_null()) {
                text += ",\n\tcollation = " + qualified_name(g[2][0].get<std::string>(), g[2][1].get<std::string>());
            }
            if (!g[3].is_null()) text += ",\n\tcanonical = " + g[3].get<std::string>();
            if (!g[4].is_null()) text += ",\n\tsubtype_diff = " + g[4].get<std::string>();
            if (!g[5].is_null()) {
                // Only a name other than the one PostgreSQL derives is written.
                std::string mn = g[5][1].get<std::string>();
                std::string derived = n;
                if (auto p = derived.find("range"); p != std::string::npos) {
                    derived.replace(p, 5, "multirange");
                } else {
                    derived += "_multirange";
                }
                if (g[5][0].get<std::string>() != s || mn != derived) {
                    text += ",\n\tmultirange_type_name = " + qualified_name(g[5][0].get<std::string>(), mn);
                }
            }
            text += "\n);\n";
        }
        text += owner_statement("type", qn, r.oid(i, owner), ctx, roles);
        text += comment_statement("type " + qn, r, i, comment);
        acl_statements(text, r.text(i, acl), ctx, "", "on type " + qn, "T", "", roles);
        ctx.tree.add(s, ObjectKind::Type, n, "", text, roles);
    }
}

Read domains_read() {
    return query_read(
        "select n.nspname, t.typname, t.typowner, pg_catalog.format_type(t.typbasetype, t.typtypmod) as base, "
        "case when t.typcollation <> bt.typcollation then (select pg_catalog.json_build_array(cn.nspname, "
        "co.collname) from pg_catalog.pg_collation co join pg_catalog.pg_namespace cn on cn.oid = co.collnamespace "
        "where co.oid = t.typcollation) end as collation, "
        "pg_catalog.pg_get_expr(t.typdefaultbin, 'pg_catalog.pg_type'::pg_catalog.regclass) as deflt, "
        "t.typnotnull, pg_catalog.obj_description(t.oid, 'pg_type') as comment, " +
            acl_json("t.typacl", "pg_catalog.acldefault('T', t.typowner)") +
            " as acl, "
            "(select pg_catalog.json_agg(pg_catalog.json_build_array(k.conname, pg_catalog.pg_get_constraintdef(k.oid), "
            "pg_catalog.obj_description(k.oid, 'pg_constraint'), k.convalidated) order by k.conname collate "
            "\"C\") from pg_catalog.pg_constraint k where k.contypid = t.oid) as constraints "
            "from pg_catalog.pg_type t join pg_catalog.pg_namespace n on n.oid = t.typnamespace join "
            "pg_catalog.pg_type bt on bt.oid = t.typbasetype where t.typtype = 'd' and " +
            user_namespace + " and " + not_member("pg_type", "t.oid", "'e'"),
        "domains");
}

void export_domains(Ctx& ctx, std::vector<Rows>& rows) {
    const Rows& r = rows.at(0);
    int nsp = r.column("nspname"), name = r.column("typname"), owner = r.column("typowner"), base = r.column("base"),
        coll = r.column("collation"), deflt = r.column("deflt"), notnull = r.column("typnotnull"),
        comment = r.column("comment"), acl = r.column("acl"), cons = r.column("constraints");
    for (int i = 0; i < r.size(); ++i) {
        std::string s = str(r.text(i, nsp)), n = str(r.text(i, name));
        if (ctx.skip(s, ObjectKind::Domain, n)) continue;
        Roles roles;
        std::string qn = qualified_name(s, n);
        std::string text = fmt::format("create domain {} as {}", qn, r.text(i, base));
        if (!r.null(i, coll)) text += "\n\t" + collate_clause(json::parse(r.text(i, coll))).substr(1);
        if (!r.null(i, deflt)) text += fmt::format("\n\tdefault {}", r.text(i, deflt));
        if (r.flag(i, notnull)) text += "\n\tnot null";
        std::string comments, not_valid;
        if (!r.null(i, cons)) {
            for (const auto& c : json::parse(r.text(i, cons))) {
                std::string cn = quote_ident(c[0].get<std::string>());
                if (c[3].get<bool>()) {
                    text += fmt::format("\n\tconstraint {} {}", cn, c[1].get<std::string>());
                } else {
                    not_valid += fmt::format("alter domain {} add constraint {} {};\n", qn, cn, c[1].get<std::string>());
                }
                comments += comment_statement(fmt::format("constraint {} on domain {}", cn, qn), c[2]);
            }
        }
        text += ";\n";
        text += not_valid;
        text += owner_statement("domain", qn, r.oid(i, owner), ctx, roles);
        text += comment_statement("domain " + qn, r, i, comment);
        text += comments;
        acl_statements(text, r.text(i, acl), ctx, "", "on domain " + qn, "T", "", roles);
        ctx.tree.add(s, ObjectKind::Domain, n, "", text, roles);
    }
}

Read sequences_read() {
    return query_read(
        "select n.nspname, c.relname, c.relowner, c.relpersistence, pg_catalog.format_type(s.seqtypid, null) as "
        "type, s.seqstart, s.seqincrement, s.seqmin, s.seqmax, s.seqcache, s.seqcycle, "
        "pg_catalog.obj_description(c.oid, 'pg_class') as comment, " +
            acl_json("c.relacl", "pg_catalog.acldefault('s', c.relowner)") +
            " as acl from pg_catalog.pg_sequence s join pg_catalog.pg_class c on c.oid = s.seqrelid join "
            "pg_catalog.pg_namespace n on n.oid = c.relnamespace where " +
            user_namespace + " and " + not_member("pg_class", "c.oid"),
        "sequences");
}

void export_sequences(Ctx& ctx, std::vector<Rows>& rows) {
    const Rows& r = rows.at(0);
    int nsp = r.column("nspname"), name = r.column("relname"), owner = r.column("relowner"),
        persistence = r.column("relpersistence"), type = r.column("type"), start = r.column("seqstart"),
        inc = r.column("seqincrement"), min = r.column("seqmin"), max = r.column("seqmax"),
        cache = r.column("seqcache"), cycle = r.column("seqcycle"), comment = r.column("comment"),
        acl = r.column("acl");
    for (int i = 0; i < r.size(); ++i) {
        std::string s = str(r.text(i, nsp)), n = str(r.text(i, name));
        if (ctx.skip(s, ObjectKind::Sequence, n)) continue;
        Roles roles;
        std::string qn = qualified_name(s, n);
        std::string text = fmt::format(
            "create {}sequence {}\n\tas {}\n\tincrement by {}\n\tminvalue {}\n\tmaxvalue {}\n\tstart with "
            "{}\n\tcache {}\n\t{};\n",
            r.text(i, persistence) == "u" ? "unlogged " : "", qn, r.text(i, type), r.text(i, inc), r.text(i, min),
            r.text(i, max), r.text(i, start), r.text(i, cache), r.flag(i, cycle) ? "cycle" : "no cycle");
        text += owner_statement("sequence", qn, r.oid(i, owner), ctx, roles);
        text += comment_statement("sequence " + qn, r, i, comment);
        acl_statements(text, r.text(i, acl), ctx, "", "on sequence " + qn, "s", "", roles);
        ctx.tree.add(s, ObjectKind::Sequence, n, "", text, roles);
    }
}

// Identity options that differ from what PostgreSQL chooses by itself.
std::string identity_options(const json& seq, const std::string& type) {
    if (seq.is_null()) return {};
    auto num = [](const json& v) { return v.is_string() ? std::stoll(v.get<std::string>()) : v.get<long long>(); };
    long long start = num(seq[0]), inc = num(seq[1]), min = num(seq[2]), max = num(seq[3]), cache = num(seq[4]);
    bool cycle = seq[5].get<bool>();
    long long tmax = type == "smallint" ? 32767LL : type == "integer" ? 2147483647LL : 9223372036854775807LL;
    long long tmin = type == "smallint" ? -32768LL : type == "integer" ? -2147483648LL : (-9223372036854775807LL - 1);
    long long dmin = inc > 0 ? 1 : tmin, dmax = inc > 0 ? tmax : -1, dstart = inc > 0 ? min : max;
    std::vector<std::string> opts;
    if (inc != 1) opts.push_back(fmt::format("increment by {}", inc));
    if (min != dmin) opts.push_back(fmt::format("minvalue {}", min));
    if (max != dmax) opts.push_back(fmt::format("maxvalue {}", max));
    if (start != dstart) opts.push_back(fmt::format("start with {}", start));
    if (cache != 1) opts.push_back(fmt::format("cache {}", cache));
    if (cycle) opts.push_back("cycle");
    if (opts.empty()) return {};
    std::string out = " (";
    for (size_t k = 0; k < opts.size(); ++k) out += (k ? " " : "") + opts[k];
    return out + ")";
}

std::string reloptions_clause(const Rows& r, int row, int col, const std::string& skip = "") {
    if (r.null(row, col)) return {};
    json opts = json::parse(r.text(row, col));
    std::string out;
    for (const auto& o : opts) {
        std::string kv = o.get<std::string>();
        size_t eq = kv.find('=');
        std::string key = kv.substr(0, eq), value = eq == std::string::npos ? "" : kv.substr(eq + 1);
        if (key == skip) continue;
        if (!out.empty()) out += ", ";
        out += quote_ident(key) + "=" + quote_literal(value);
    }
    return out.empty() ? out : " with (" + out + ")";
}

std::string option_value(const Rows& r, int row, int col, const std::string& key) {
    if (r.null(row, col)) return {};
    for (const auto& o : json::parse(r.text(row, col))) {
        std::string kv = o.get<std::string>();
        if (kv.rfind(key + "=", 0) == 0) return kv.substr(key.size() + 1);
    }
    return {};
}

// Comments and privileges of the columns of a relation.
const char* column_extras_sql =
    "(select pg_catalog.json_agg(pg_catalog.json_build_array(a.attname, pg_catalog.col_description(a.attrelid, "
    "a.attnum), case when a.attacl is null then null else (select pg_catalog.json_agg("
    "pg_catalog.json_build_array(g.grantee, g.privilege_type, g.is_grantable, true)) from "
    "pg_catalog.aclexplode(a.attacl) g) end) order by a.attnum) from pg_catalog.pg_attribute a where a.attrelid = "
    "c.oid and a.attnum > 0 and not a.attisdropped and (a.attacl is not null or exists (select 1 from "
    "pg_catalog.pg_description d where d.objoid = c.oid and d.classoid = 'pg_catalog.pg_class'::pg_catalog.regclass "
    "and d.objsubid = a.attnum)))";

void column_extras(std::string& comments, std::string& grants, const Rows& r, int row, int col,
                   const std::string& qn, const Ctx& ctx, Roles& roles) {
    if (r.null(row, col)) return;
    for (const auto& c : json::parse(r.text(row, col))) {
        std::string cn = quote_ident(c[0].get<std::string>());
        comments += comment_statement("column " + qn + "." + cn, c[1]);
        if (!c[2].is_null()) acl_statements(grants, c[2].dump(), ctx, "", "on table " + qn, "c", cn, roles);
    }
}

// The tables query is the longest of the export: it runs as `parts` queries
// over disjoint shares of the tables, one per connection.
Read tables_read(int part, int parts) {
    std::string share =
        parts > 1 ? fmt::format(" and c.oid::pg_catalog.int8 % {} = {}", parts, part) : std::string();
    return query_read(
        "select n.nspname, c.relname, c.relkind, c.relpersistence, c.relowner, c.relrowsecurity, "
        "c.relforcerowsecurity, c.relispartition, pg_catalog.array_to_json(c.reloptions) as options, "
        "pg_catalog.obj_description(c.oid, 'pg_class') as comment, " +
            acl_json("c.relacl", "pg_catalog.acldefault('r', c.relowner)") +
            " as acl, "
            "case when c.relkind = 'p' then pg_catalog.pg_get_partkeydef(c.oid) end as partkey, "
            "case when c.relispartition then pg_catalog.pg_get_expr(c.relpartbound, c.oid) end as partbound, "
            "(select pg_catalog.json_agg(pg_catalog.json_build_array(pn.nspname, p.relname) order by i.inhseqno) "
            "from pg_catalog.pg_inherits i join pg_catalog.pg_class p on p.oid = i.inhparent join "
            "pg_catalog.pg_namespace pn on pn.oid = p.relnamespace where i.inhrelid = c.oid) as parents, "
            "(select pg_catalog.json_agg(pg_catalog.json_build_array(a.attname, "
            "pg_catalog.format_type(a.atttypid, a.atttypmod), a.attnotnull, pg_catalog.pg_get_expr(d.adbin, "
            "d.adrelid), a.attidentity, a.attgenerated, "
            "case when a.attcollation <> (select t.typcollation from pg_catalog.pg_type t where t.oid = "
            "a.atttypid) then (select pg_catalog.json_build_array(cn.nspname, "
            "co.collname) from pg_catalog.pg_collation co join pg_catalog.pg_namespace cn on cn.oid = "
            "co.collnamespace where co.oid = a.attcollation) end, a.attislocal, "
            "case when a.attidentity <> '' then (select pg_catalog.json_build_array(s.seqstart, s.seqincrement, "
            "s.seqmin, s.seqmax, s.seqcache, s.seqcycle) from pg_catalog.pg_depend dp join pg_catalog.pg_sequence "
            "s on s.seqrelid = dp.objid where dp.classid = 'pg_catalog.pg_class'::pg_catalog.regclass and "
            "dp.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass and dp.refobjid = a.attrelid and "
            "dp.refobjsubid = a.attnum and dp.deptype = 'i') end) order by a.attnum) "
            "from pg_catalog.pg_attribute a left join "
            "pg_catalog.pg_attrdef d on d.adrelid = a.attrelid and d.adnum = a.attnum where a.attrelid = c.oid and "
            "a.attnum > 0 and not a.attisdropped) as columns, " +
            column_extras_sql +
            " as column_extras, "
            "(select pg_catalog.json_agg(pg_catalog.json_build_array(k.conname, "
            "pg_catalog.pg_get_constraintdef(k.oid), pg_catalog.obj_description(k.oid, 'pg_constraint'), "
            "k.convalidated) order by "
            "k.conname collate \"C\") from pg_catalog.pg_constraint k where k.conrelid = c.oid and k.contype in "
            "('p', 'u', 'c', 'x') and k.conislocal and k.conparentid = 0) as constraints, "
            "(select pg_catalog.json_agg(pg_catalog.json_build_array(sn.nspname, s.relname, a.attname) order by "
            "sn.nspname collate \"C\", s.relname collate \"C\") from pg_catalog.pg_depend dp join "
            "pg_catalog.pg_class s on s.oid = dp.objid and s.relkind = 'S' join pg_catalog.pg_namespace sn on "
            "sn.oid = s.relnamespace join pg_catalog.pg_attribute a on a.attrelid = dp.refobjid and a.attnum = "
            "dp.refobjsubid where dp.classid = 'pg_catalog.pg_class'::pg_catalog.regclass and dp.refclassid = "
            "'pg_catalog.pg_class'::pg_catalog.regclass and dp.refobjid = c.oid and dp.refobjsubid > 0 and "
            "dp.deptype = 'a') as owned_sequences, c.relreplident, " +
            column_properties_sql + " as column_properties, " + constraint_index_marks_sql +
            " as index_marks "
            "from pg_catalog.pg_class c join pg_catalog.pg_namespace n on n.oid = c.relnamespace where c.relkind in "
            "('r', 'p') and " +
            user_namespace + " and " + not_member("pg_class", "c.oid", "'e'") + share,
        "tables");
}

void export_tables(Ctx& ctx, std::vector<Rows>& rows) {
    const Rows& r = rows.at(0);
    int nsp = r.column("nspname"), name = r.column("relname"), persistence = r.column("relpersistence"),
        owner = r.column("relowner"), rls = r.column("relrowsecurity"), force_rls = r.column("relforcerowsecurity"),
        is_partition = r.column("relispartition"), options = r.column("options"), comment = r.column("comment"),
        acl = r.column("acl"), partkey = r.column("partkey"), partbound = r.column("partbound"),
        parents = r.column("parents"), columns = r.column("columns"), extras = r.column("column_extras"),
        constraints = r.column("constraints"), owned = r.column("owned_sequences"),
        replident = r.column("relreplident"), properties = r.column("column_properties"),
        index_marks = r.column("index_marks");
    for (int i = 0; i < r.size(); ++i) {
        std::string s = str(r.text(i, nsp)), n = str(r.text(i, name));
        if (ctx.skip(s, ObjectKind::Table, n)) continue;
        Roles roles;
        std::string qn = qualified_name(s, n);
        bool partition = r.flag(i, is_partition);
        json par = r.null(i, parents) ? json::array() : json::parse(r.text(i, parents));
        std::vector<std::string> elements;
        if (!r.null(i, columns)) {
            for (const auto& c : json::parse(r.text(i, columns))) {
                if (!c[7].get<bool>()) continue;  // inherited, not declared here
                std::string type = c[1].get<std::string>();
                std::string e = quote_ident(c[0].get<std::string>()) + " " + type +
                                compression_clause(r.text(i, properties), c[0].get<std::string>()) +
                                collate_clause(c[6]);
                if (c[2].get<bool>()) e += " not null";
                std::string identity = json_text(c[4]), generated = json_text(c[5]);
                if (generated == "s") {
                    e += " generated always as (" + json_text(c[3]) + ") stored";
                } else if (!identity.empty()) {
                    e += identity == "a" ? " generated always as identity" : " generated by default as identity";
                    e += identity_options(c[8], type);
                } else if (!c[3].is_null()) {
                    e += " default " + c[3].get<std::string>();
                }
                elements.push_back(std::move(e));
            }
        }
        std::string comments, not_valid;
        if (!r.null(i, constraints)) {
            for (const auto& k : json::parse(r.text(i, constraints))) {
                std::string cn = quote_ident(k[0].get<std::string>());
                if (k[3].get<bool>()) {
                    elements.push_back(fmt::format("constraint {} {}", cn, k[1].get<std::string>()));
                } else {
                    // Inside CREATE TABLE a check is always valid; only ALTER
                    // TABLE keeps it unvalidated.
                    not_valid += fmt::format("alter table\t\t{}\n\tadd constraint\t{} {};\n", qn, cn,
                                             k[1].get<std::string>());
                }
                comments += comment_statement(fmt::format("constraint {} on {}", cn, qn), k[2]);
            }
        }
        std::string text = fmt::format("create {}table {}", r.text(i, persistence) == "u" ? "unlogged " : "", qn);
        if (partition && !par.empty()) {
            text += " partition of " + qualified_name(par[0][0].get<std::string>(), par[0][1].get<std::string>());
        }
        if (!elements.empty() || !partition) {
            text += " (\n";
            for (size_t k = 0; k < elements.size(); ++k) {
                text += "\t" + elements[k] + (k + 1 < elements.size() ? ",\n" : "\n");
            }
            text += ")";
        }
        if (partition) text += fmt::format(" {}", r.text(i, partbound));
        if (!partition && !par.empty()) {
            text += " inherits (";
            for (size_t k = 0; k < par.size(); ++k) {
                text += (k ? ", " : "") + qualified_name(par[k][0].get<std::string>(), par[k][1].get<std::string>());
            }
            text += ")";
        }
        if (!r.null(i, partkey)) text += fmt::format(" partition by {}", r.text(i, partkey));
        text += reloptions_clause(r, i, options);
        text += ";\n";
        text += not_valid;
        text += table_property_statements(qn, r.text(i, properties), r.text(i, replident), r.text(i, index_marks));
        std::string column_comments, column_grants;
        column_extras(column_comments, column_grants, r, i, extras, qn, ctx, roles);
        text += comment_statement("table " + qn, r, i, comment);
        text += column_comments;
        text += comments;
        text += owner_statement("table", qn, r.oid(i, owner), ctx, roles);
        acl_statements(text, r.text(i, acl), ctx, "", "on table " + qn, "r", "", roles);
        text += column_grants;
        if (!r.null(i, owned)) {
            for (const auto& o : json::parse(r.text(i, owned))) {
                text += fmt::format("alter sequence {} owned by {}.{};\n",
                                    qualified_name(o[0].get<std::string>(), o[1].get<std::string>()), qn,
                                    quote_ident(o[2].get<std::string>()));
            }
        }
        if (r.flag(i, rls)) text += fmt::format("alter table {} enable row level security;\n", qn);
        if (r.flag(i, force_rls)) text += fmt::format("alter table {} force row level security;\n", qn);
        ctx.tree.add(s, ObjectKind::Table, n, "", text, roles);
    }
}

void export_view_rows(Ctx& ctx, const Rows& r);

Read views_read() {
    return lock_batches_read(
        "n.nspname, c.relname, c.relkind, c.relowner, pg_catalog.pg_get_viewdef(c.oid) as def, "
        "pg_catalog.array_to_json(c.reloptions) as options, pg_catalog.obj_description(c.oid, 'pg_class') as "
        "comment, " +
            acl_json("c.relacl", "pg_catalog.acldefault('r', c.relowner)") + " as acl, " + column_extras_sql +
            " as column_extras",
        "pg_catalog.pg_class c join pg_catalog.pg_namespace n on n.oid = "
        "c.relnamespace where c.relkind in ('v', 'm') and " +
            std::string(user_namespace) + " and " + not_member("pg_class", "c.oid", "'e'"),
        "c.oid", "views");
}

void export_views(Ctx& ctx, std::vector<Rows>& rows) {
    for (const auto& r : rows) export_view_rows(ctx, r);
}

void export_view_rows(Ctx& ctx, const Rows& r) {
    int nsp = r.column("nspname"), name = r.column("relname"), kind = r.column("relkind"),
        owner = r.column("relowner"), def = r.column("def"), options = r.column("options"),
        comment = r.column("comment"), acl = r.column("acl"), extras = r.column("column_extras");
    for (int i = 0; i < r.size(); ++i) {
        bool mat = r.text(i, kind) == "m";
        ObjectKind k = mat ? ObjectKind::MaterializedView : ObjectKind::View;
        std::string s = str(r.text(i, nsp)), n = str(r.text(i, name));
        if (ctx.skip(s, k, n)) continue;
        Roles roles;
        std::string qn = qualified_name(s, n);
        std::string body = rtrim(r.text(i, def));
        if (!body.empty() && body.back() == ';') body.pop_back();
        std::string text;
        if (mat) {
            text = fmt::format("create materialized view {}{} as\n{};\n", qn, reloptions_clause(r, i, options), body);
        } else {
            std::string check = option_value(r, i, options, "check_option");
            text = fmt::format("create view {}{} as\n{}{};\n", qn, reloptions_clause(r, i, options, "check_option"),
                               body, check.empty() ? "" : "\n  with " + check + " check option");
        }
        std::string column_comments, column_grants;
        column_extras(column_comments, column_grants, r, i, extras, qn, ctx, roles);
        text += comment_statement((mat ? "materialized view " : "view ") + qn, r, i, comment);
        text += column_comments;
        text += owner_statement(mat ? "materialized view" : "view", qn, r.oid(i, owner), ctx, roles);
        acl_statements(text, r.text(i, acl), ctx, "", "on table " + qn, "r", "", roles);
        text += column_grants;
        ctx.tree.add(s, k, n, "", text, roles);
    }
}

void export_routine_rows(Ctx& ctx, const Rows& r);

Read routines_read() {
    // A body in standard SQL (begin atomic) is deparsed like a view.
    return lock_batches_read(
        "n.nspname, p.proname, p.prokind, p.proowner, pg_catalog.pg_get_functiondef(p.oid) as def, "
        "pg_catalog.pg_get_function_identity_arguments(p.oid) as ident, pg_catalog.obj_description(p.oid, "
        "'pg_proc') as comment, " +
            acl_json("p.proacl", "pg_catalog.acldefault('f', p.proowner)") + " as acl",
        "pg_catalog.pg_proc p join pg_catalog.pg_namespace n on n.oid = p.pronamespace where "
        "p.prokind in ('f', 'p', 'w') and " +
            std::string(user_namespace) + " and " + not_member("pg_proc", "p.oid"),
        "p.oid", "functions");
}

void export_routines(Ctx& ctx, std::vector<Rows>& rows) {
    for (const auto& r : rows) export_routine_rows(ctx, r);
}

void export_routine_rows(Ctx& ctx, const Rows& r) {
    int nsp = r.column("nspname"), name = r.column("proname"), kind = r.column("prokind"),
        owner = r.column("proowner"), def = r.column("def"), ident = r.column("ident"), comment = r.column("comment"),
        acl = r.column("acl");
    for (int i = 0; i < r.size(); ++i) {
        bool proc = r.text(i, kind) == "p";
        ObjectKind k = proc ? ObjectKind::Procedure : ObjectKind::Function;
        std::string s = str(r.text(i, nsp)), n = str(r.text(i, name));
        if (ctx.skip(s, k, n)) continue;
        Roles roles;
        std::string word = proc ? "procedure" : "function";
        std::string sig = fmt::format("{}({})", qualified_name(s, n), r.text(i, ident));
        std::string body = rtrim(r.text(i, def));
        // The server writes "CREATE OR REPLACE"; the tree holds plain creates.
        static const std::string replace = "CREATE OR REPLACE ";
        if (body.rfind(replace, 0) == 0) body = "create " + body.substr(replace.size());
        std::string text = body + ";\n";
        text += owner_statement(word, sig, r.oid(i, owner), ctx, roles);
        text += comment_statement(word + " " + sig, r, i, comment);
        acl_statements(text, r.text(i, acl), ctx, "", "on " + word + " " + sig, "f", "", roles);
        ctx.tree.add(s, k, n, str(r.text(i, ident)), text, roles);
    }
}

Read aggregates_read() {
    return query_read(
        "select n.nspname, p.proname, p.proowner, p.proparallel, pg_catalog.pg_get_function_arguments(p.oid) as "
        "args, pg_catalog.pg_get_function_identity_arguments(p.oid) as ident, pg_catalog.obj_description(p.oid, "
        "'pg_proc') as comment, " +
            acl_json("p.proacl", "pg_catalog.acldefault('f', p.proowner)") +
            " as acl, a.aggkind, a.aggtransfn::pg_catalog.regproc::text as sfunc, "
            "pg_catalog.format_type(a.aggtranstype, null) as stype, a.aggtransspace, "
            "case when a.aggfinalfn <> 0 then a.aggfinalfn::pg_catalog.regproc::text end as finalfunc, "
            "a.aggfinalextra, a.aggfinalmodify, "
            "case when a.aggcombinefn <> 0 then a.aggcombinefn::pg_catalog.regproc::text end as combinefunc, "
            "case when a.aggserialfn <> 0 then a.aggserialfn::pg_catalog.regproc::text end as serialfunc, "
            "case when a.aggdeserialfn <> 0 then a.aggdeserialfn::pg_catalog.regproc::text end as deserialfunc, "
            "a.agginitval, "
            "case when a.aggmtransfn <> 0 then a.aggmtransfn::pg_catalog.regproc::text end as msfunc, "
            "case when a.aggminvtransfn <> 0 then a.aggminvtransfn::pg_catalog.regproc::text end as minvfunc, "
            "case when a.aggmtranstype <> 0 then pg_catalog.format_type(a.aggmtranstype, null) end as mstype, "
            "a.aggmtransspace, "
            "case when a.aggmfinalfn <> 0 then a.aggmfinalfn::pg_catalog.regproc::text end as mfinalfunc, "
            "a.aggmfinalextra, a.aggmfinalmodify, a.aggminitval, "
            "case when a.aggsortop <> 0 then (select pg_catalog.json_build_array(on_.nspname, o.oprname) from "
            "pg_catalog.pg_operator o join pg_catalog.pg_namespace on_ on on_.oid = o.oprnamespace where o.oid = "
            "a.aggsortop) end as sortop "
            "from pg_catalog.pg_proc p join pg_catalog.pg_aggregate a on a.aggfnoid = p.oid join "
            "pg_catalog.pg_namespace n on n.oid = p.pronamespace where " +
            user_namespace + " and " + not_member("pg_proc", "p.oid"),
        "aggregates");
}

void export_aggregates(Ctx& ctx, std::vector<Rows>& rows) {
    const Rows& r = rows.at(0);
    auto col = [&](const char* c) { return r.column(c); };
    int nsp = col("nspname"), name = col("proname"), owner = col("proowner"), parallel = col("proparallel"),
        args = col("args"), ident = col("ident"), comment = col("comment"), acl = col("acl"), kind = col("aggkind"),
        sfunc = col("sfunc"), stype = col("stype"), sspace = col("aggtransspace"), finalfunc = col("finalfunc"),
        finalextra = col("aggfinalextra"), finalmodify = col("aggfinalmodify"), combine = col("combinefunc"),
        serial = col("serialfunc"), deserial = col("deserialfunc"), initval = col("agginitval"),
        msfunc = col("msfunc"), minvfunc = col("minvfunc"), mstype = col("mstype"), msspace = col("aggmtransspace"),
        mfinal = col("mfinalfunc"), mfinalextra = col("aggmfinalextra"), mfinalmodify = col("aggmfinalmodify"),
        minitval = col("aggminitval"), sortop = col("sortop");
    auto modify_word = [](std::string_view m) {
        return m == "r" ? "read_only" : m == "s" ? "shareable" : "read_write";
    };
    for (int i = 0; i < r.size(); ++i) {
        std::string s = str(r.text(i, nsp)), n = str(r.text(i, name));
        if (ctx.skip(s, ObjectKind::Aggregate, n)) continue;
        Roles roles;
        std::string argtext = str(r.text(i, args)), identtext = str(r.text(i, ident));
        std::string qn = qualified_name(s, n);
        std::string sig = fmt::format("{}({})", qn, identtext.empty() ? "*" : identtext);
        bool ordered = r.text(i, kind) != "n";
        std::vector<std::string> items;
        items.push_back("sfunc = " + str(r.text(i, sfunc)));
        items.push_back("stype = " + str(r.text(i, stype)));
        if (r.number(i, sspace) != 0) items.push_back(fmt::format("sspace = {}", r.text(i, sspace)));
        if (!r.null(i, finalfunc)) items.push_back("finalfunc = " + str(r.text(i, finalfunc)));
        if (r.flag(i, finalextra)) items.push_back("finalfunc_extra");
        if (r.text(i, finalmodify) != (ordered ? "w" : "r")) {
            items.push_back(std::string("finalfunc_modify = ") + modify_word(r.text(i, finalmodify)));
        }
        if (!r.null(i, combine)) items.push_back("combinefunc = " + str(r.text(i, combine)));
        if (!r.null(i, serial)) items.push_back("serialfunc = " + str(r.text(i, serial)));
        if (!r.null(i, deserial)) items.push_back("deserialfunc = " + str(r.text(i, deserial)));
        if (!r.null(i, initval)) items.push_back("initcond = " + quote_literal(r.text(i, initval)));
        if (!r.null(i, msfunc)) {
            items.push_back("msfunc = " + str(r.text(i, msfunc)));
            if (!r.null(i, minvfunc)) items.push_back("minvfunc = " + str(r.text(i, minvfunc)));
            if (!r.null(i, mstype)) items.push_back("mstype = " + str(r.text(i, mstype)));
            if (r.number(i, msspace) != 0) items.push_back(fmt::format("msspace = {}", r.text(i, msspace)));
            if (!r.null(i, mfinal)) items.push_back("mfinalfunc = " + str(r.text(i, mfinal)));
            if (r.flag(i, mfinalextra)) items.push_back("mfinalfunc_extra");
            if (r.text(i, mfinalmodify) != "r") {
                items.push_back(std::string("mfinalfunc_modify = ") + modify_word(r.text(i, mfinalmodify)));
            }
            if (!r.null(i, minitval)) items.push_back("minitcond = " + quote_literal(r.text(i, minitval)));
        }
        if (!r.null(i, sortop)) {
            json so = json::parse(r.text(i, sortop));
            items.push_back(fmt::format("sortop = operator({}.{})", quote_ident(so[0].get<std::string>()),
                                        so[1].get<std::string>()));
        }
        if (r.text(i, kind) == "h") items.push_back("hypothetical");
        std::string_view par = r.text(i, parallel);
        if (par == "s") items.push_back("parallel = safe");
        if (par == "r") items.push_back("parallel = restricted");
        std::string text = fmt::format("create aggregate {}({}) (", qn, argtext.empty() ? "*" : argtext);
        for (size_t k = 0; k < items.size(); ++k) text += (k ? ",\n\t" : "\n\t") + items[k];
        text += "\n);\n";
        text += owner_statement("aggregate", sig, r.oid(i, owner), ctx, roles);
        text += comment_statement("aggregate " + sig, r, i, comment);
        acl_statements(text, r.text(i, acl), ctx, "", "on function " + sig, "f", "", roles);
        ctx.tree.add(s, ObjectKind::Aggregate, n, identtext, text, roles);
    }
}

std::string oper(const char* col) {
    return fmt::format(
        "case when o.{0} <> 0 then (select pg_catalog.json_build_array(xn.nspname, xo.oprname) from "
        "pg_catalog.pg_operator xo join pg_catalog.pg_namespace xn on xn.oid = xo.oprnamespace where xo.oid = "
        "o.{0}) end as {0}",
        col);
}

Read operators_read() {
    return query_read(
        "select n.nspname, o.oprname, o.oprowner, case when o.oprleft <> 0 then pg_catalog.format_type(o.oprleft, "
        "null) end as lefttype, case when o.oprright <> 0 then pg_catalog.format_type(o.oprright, null) end as "
        "righttype, o.oprcode::pg_catalog.regproc::text as fn, " +
            oper("oprcom") + ", " + oper("oprnegate") +
            ", case when o.oprrest <> 0 then o.oprrest::pg_catalog.regproc::text end as rest, "
            "case when o.oprjoin <> 0 then o.oprjoin::pg_catalog.regproc::text end as joinsel, o.oprcanhash, "
            "o.oprcanmerge, pg_catalog.obj_description(o.oid, 'pg_operator') as comment "
            "from pg_catalog.pg_operator o join pg_catalog.pg_namespace n on n.oid = o.oprnamespace where o.oprcode "
            "<> 0 and " +
            user_namespace + " and " + not_member("pg_operator", "o.oid"),
        "operators");
}

void export_operators(Ctx& ctx, std::vector<Rows>& rows) {
    const Rows& r = rows.at(0);
    int nsp = r.column("nspname"), name = r.column("oprname"), owner = r.column("oprowner"),
        left = r.column("lefttype"), right = r.column("righttype"), fn = r.column("fn"), com = r.column("oprcom"),
        neg = r.column("oprnegate"), rest = r.column("rest"), joinsel = r.column("joinsel"),
        hashes = r.column("oprcanhash"), merges = r.column("oprcanmerge"), comment = r.column("comment");
    for (int i = 0; i < r.size(); ++i) {
        std::string s = str(r.text(i, nsp)), n = str(r.text(i, name));
        if (ctx.skip(s, ObjectKind::Operator, n)) continue;
        Roles roles;
        std::string qn = quote_ident(s) + "." + n;
        std::string l = r.null(i, left) ? "none" : str(r.text(i, left));
        std::string rt = r.null(i, right) ? "none" : str(r.text(i, right));
        std::string text = fmt::format("create operator {} (\n\tfunction = {}", qn, r.text(i, fn));
        if (!r.null(i, left)) text += ",\n\tleftarg = " + l;
        if (!r.null(i, right)) text += ",\n\trightarg = " + rt;
        for (auto [col, word] : {std::pair{com, "commutator"}, std::pair{neg, "negator"}}) {
            if (r.null(i, col)) continue;
            json o = json::parse(r.text(i, col));
            text += fmt::format(",\n\t{} = operator({}.{})", word, quote_ident(o[0].get<std::string>()),
                                o[1].get<std::string>());
        }
        if (!r.null(i, rest)) text += ",\n\trestrict = " + str(r.text(i, rest));
        if (!r.null(i, joinsel)) text += ",\n\tjoin = " + str(r.text(i, joinsel));
        if (r.flag(i, hashes)) text += ",\n\thashes";
        if (r.flag(i, merges)) text += ",\n\tmerges";
        text += "\n);\n";
        std::string sig = fmt::format("{} ({}, {})", qn, l, rt);
        text += owner_statement("operator", sig, r.oid(i, owner), ctx, roles);
        text += comment_statement("operator " + sig, r, i, comment);
        ctx.tree.add(s, ObjectKind::Operator, n, l + "\x01" + rt, text, roles);
    }
}

Read casts_read() {
    return query_read(
        "select pg_catalog.format_type(c.castsource, null) as source, pg_catalog.format_type(c.casttarget, null) "
        "as target, sn.nspname as source_schema, st.typname as source_name, tn.nspname as target_schema, "
        "tt.typname as target_name, fn.nspname as function_schema, "
        "case when c.castfunc <> 0 then c.castfunc::pg_catalog.regprocedure::text end as function, "
        "c.castcontext, c.castmethod, pg_catalog.obj_description(c.oid, 'pg_cast') as comment "
        "from pg_catalog.pg_cast c join pg_catalog.pg_type st on st.oid = c.castsource join "
        "pg_catalog.pg_namespace sn on sn.oid = st.typnamespace join pg_catalog.pg_type tt on tt.oid = "
        "c.casttarget join pg_catalog.pg_namespace tn on tn.oid = tt.typnamespace left join pg_catalog.pg_proc p "
        "on p.oid = c.castfunc left join pg_catalog.pg_namespace fn on fn.oid = p.pronamespace "
        "where c.oid >= 16384 and " +
            not_member("pg_cast", "c.oid"),
        "casts");
}

void export_casts(Ctx& ctx, std::vector<Rows>& rows) {
    const Rows& r = rows.at(0);
    int source = r.column("source"), target = r.column("target"), ss = r.column("source_schema"),
        sn = r.column("source_name"), ts = r.column("target_schema"), tn = r.column("target_name"),
        fs = r.column("function_schema"), fn = r.column("function"), context = r.column("castcontext"),
        method = r.column("castmethod"), comment = r.column("comment");
    auto user = [](std::string_view schema) {
        return !(schema.substr(0, 3) == "pg_" || schema == "information_schema");
    };
    for (int i = 0; i < r.size(); ++i) {
        // A cast lives with the first user-defined piece of it: its target
        // type, else its source type, else its function.
        std::string schema;
        if (user(r.text(i, ts))) {
            schema = str(r.text(i, ts));
        } else if (user(r.text(i, ss))) {
            schema = str(r.text(i, ss));
        } else if (!r.null(i, fs) && user(r.text(i, fs))) {
            schema = str(r.text(i, fs));
        } else {
            schema = std::string(global_directory);
        }
        auto label = [&](int nsp_col, int name_col) {
            std::string_view nsp = r.text(i, nsp_col);
            if (nsp == "pg_catalog" || nsp == schema) return str(r.text(i, name_col));
            return str(nsp) + "." + str(r.text(i, name_col));
        };
        std::string name = label(ss, sn) + "_as_" + label(ts, tn);
        if (ctx.skip(schema, ObjectKind::Cast, name)) continue;
        std::string spec = fmt::format("({} as {})", r.text(i, source), r.text(i, target));
        std::string text = "create cast " + spec;
        std::string_view m = r.text(i, method);
        if (m == "f") {
            text += fmt::format("\n\twith function {}", r.text(i, fn));
        } else if (m == "i") {
            text += "\n\twith inout";
        } else {
            text += "\n\twithout function";
        }
        std::string_view c = r.text(i, context);
        if (c == "a") text += "\n\tas assignment";
        if (c == "i") text += "\n\tas implicit";
        text += ";\n";
        text += comment_statement("cast " + spec, r, i, comment);
        ctx.tree.add(schema, ObjectKind::Cast, name, spec, text);
    }
}

Read collations_read() {
    return query_read(
        "select n.nspname, co.collname, co.collowner, co.collprovider, co.collcollate, co.collctype, "
        "coalesce(pg_catalog.to_jsonb(co) ->> 'colliculocale', pg_catalog.to_jsonb(co) ->> "
        "'colllocale') as icu_locale, pg_catalog.to_jsonb(co) ->> 'collicurules' as icu_rules, "
        "co.collisdeterministic, pg_catalog.obj_description(co.oid, 'pg_collation') as comment "
        "from pg_catalog.pg_collation co join pg_catalog.pg_namespace n on n.oid = co.collnamespace where " +
            std::string(user_namespace) + " and " + not_member("pg_collation", "co.oid"),
        "collations");
}

void export_collations(Ctx& ctx, std::vector<Rows>& rows) {
    const Rows& r = rows.at(0);
    int nsp = r.column("nspname"), name = r.column("collname"), owner = r.column("collowner"),
        provider = r.column("collprovider"), collate = r.column("collcollate"), ctype = r.column("collctype"),
        icu = r.column("icu_locale"), rules = r.column("icu_rules"), det = r.column("collisdeterministic"),
        comment = r.column("comment");
    for (int i = 0; i < r.size(); ++i) {
        std::string s = str(r.text(i, nsp)), n = str(r.text(i, name));
        if (ctx.skip(s, ObjectKind::Collation, n)) continue;
        Roles roles;
        std::string qn = qualified_name(s, n);
        std::string_view p = r.text(i, provider);
        std::string text = fmt::format("create collation {} (\n\tprovider = {}", qn,
                                       p == "i" ? "icu" : p == "b" ? "builtin" : "libc");
        if (p == "i" || p == "b") {
            text += ",\n\tlocale = " + quote_literal(r.text(i, icu));
            if (!r.null(i, rules)) text += ",\n\trules = " + quote_literal(r.text(i, rules));
        } else {
            text += ",\n\tlc_collate = " + quote_literal(r.text(i, collate));
            text += ",\n\tlc_ctype = " + quote_literal(r.text(i, ctype));
        }
        if (!r.flag(i, det)) text += ",\n\tdeterministic = false";
        text += "\n);\n";
        text += owner_statement("collation", qn, r.oid(i, owner), ctx, roles);
        text += comment_statement("collation " + qn, r, i, comment);
        ctx.tree.add(s, ObjectKind::Collation, n, "", text, roles);
    }
}

Read text_search_dictionaries_read() {
    return query_read(
        "select n.nspname, d.dictname, d.dictowner, tn.nspname as template_schema, t.tmplname, d.dictinitoption, "
        "pg_catalog.obj_description(d.oid, 'pg_ts_dict') as comment from pg_catalog.pg_ts_dict d join "
        "pg_catalog.pg_namespace n on n.oid = d.dictnamespace join pg_catalog.pg_ts_template t on t.oid = "
        "d.dicttemplate join pg_catalog.pg_namespace tn on tn.oid = t.tmplnamespace where " +
            std::string(user_namespace) + " and " + not_member("pg_ts_dict", "d.oid"),
        "text search dictionaries");
}

void export_text_search_dictionaries(Ctx& ctx, std::vector<Rows>& rows) {
    const Rows& d = rows.at(0);
    for (int i = 0; i < d.size(); ++i) {
        std::string s = str(d.text(i, 0)), n = str(d.text(i, 1));
        if (ctx.skip(s, ObjectKind::TextSearchDictionary, n)) continue;
        Roles roles;
        std::string qn = qualified_name(s, n);
        std::string text = fmt::format("create text search dictionary {} (\n\ttemplate = {}", qn,
                                       qualified_name(d.text(i, 3), d.text(i, 4)));
        if (!d.null(i, 5) && !d.text(i, 5).empty()) text += fmt::format(",\n\t{}", d.text(i, 5));
        text += "\n);\n";
        text += owner_statement("text search dictionary", qn, d.oid(i, 2), ctx, roles);
        text += comment_statement("text search dictionary " + qn, d, i, 6);
        ctx.tree.add(s, ObjectKind::TextSearchDictionary, n, "", text, roles);
    }
}

Read text_search_configurations_read() {
    return query_read(
        "select n.nspname, c.cfgname, c.cfgowner, pn.nspname as parser_schema, p.prsname, "
        "pg_catalog.obj_description(c.oid, 'pg_ts_config') as comment, "
        "(select pg_catalog.json_agg(pg_catalog.json_build_array(m.alias, m.dicts) order by m.alias collate "
        "\"C\") from (select tt.alias, pg_catalog.json_agg(pg_catalog.json_build_array(dn.nspname, dd.dictname) "
        "order by cm.mapseqno) as dicts from pg_catalog.pg_ts_config_map cm join pg_catalog.ts_token_type(c.cfgparser) "
        "tt on tt.tokid = cm.maptokentype join pg_catalog.pg_ts_dict dd on dd.oid = cm.mapdict join "
        "pg_catalog.pg_namespace dn on dn.oid = dd.dictnamespace where cm.mapcfg = c.oid group by tt.alias) m) "
        "as mappings from pg_catalog.pg_ts_config c join pg_catalog.pg_namespace n on n.oid = c.cfgnamespace "
        "join pg_catalog.pg_ts_parser p on p.oid = c.cfgparser join pg_catalog.pg_namespace pn on pn.oid = "
        "p.prsnamespace where " +
            std::string(user_namespace) + " and " + not_member("pg_ts_config", "c.oid"),
        "text search configurations");
}

void export_text_search_configurations(Ctx& ctx, std::vector<Rows>& rows) {
    const Rows& c = rows.at(0);
    for (int i = 0; i < c.size(); ++i) {
        std::string s = str(c.text(i, 0)), n = str(c.text(i, 1));
        if (ctx.skip(s, ObjectKind::TextSearchConfiguration, n)) continue;
        Roles roles;
        std::string qn = qualified_name(s, n);
        std::string text = fmt::format("create text search configuration {} (\n\tparser = {}\n);\n", qn,
                                       qualified_name(c.text(i, 3), c.text(i, 4)));
        if (!c.null(i, 6)) {
            for (const auto& m : json::parse(c.text(i, 6))) {
                std::string dicts;
                for (const auto& dd : m[1]) {
                    if (!dicts.empty()) dicts += ", ";
                    dicts += qualified_name(dd[0].get<std::string>(), dd[1].get<std::string>());
                }
                text += fmt::format("alter text search configuration {}\n\tadd mapping for {} with {};\n", qn,
                                    quote_ident(m[0].get<std::string>()), dicts);
            }
        }
        text += owner_statement("text search configuration", qn, c.oid(i, 2), ctx, roles);
        text += comment_statement("text search configuration " + qn, c, i, 5);
        ctx.tree.add(s, ObjectKind::TextSearchConfiguration, n, "", text, roles);
    }
}

// Tables, views and materialized views whose dependent objects are exported.
std::string exported_relation(const char* alias) {
    return fmt::format("{0}.relkind in ('r', 'p', 'v', 'm') and {1}", alias,
                       not_member("pg_class", std::string(alias) + ".oid", "'e'"));
}

Read indexes_read() {
    return query_read(
        "select n.nspname, ic.relname, pg_catalog.pg_get_indexdef(i.indexrelid) as def, "
        "pg_catalog.obj_description(i.indexrelid, 'pg_class') as comment, c.relname as table_name, "
        "i.indisreplident, i.indisclustered, c.relkind from pg_catalog.pg_index i join "
        "pg_catalog.pg_class ic on ic.oid = i.indexrelid join pg_catalog.pg_class c on c.oid = i.indrelid join "
        "pg_catalog.pg_namespace n on n.oid = ic.relnamespace where not ic.relispartition and " +
            std::string(user_namespace) + " and " + exported_relation("c") + " and " +
            not_member("pg_class", "ic.oid"),
        "indexes");
}

void export_indexes(Ctx& ctx, std::vector<Rows>& rows) {
    const Rows& r = rows.at(0);
    for (int i = 0; i < r.size(); ++i) {
        std::string s = str(r.text(i, 0)), n = str(r.text(i, 1));
        if (ctx.skip(s, ObjectKind::Index, n)) continue;
        std::string text = str(r.text(i, 2)) + ";\n";
        // A table's own file runs before its indexes exist, so the marks a
        // standalone index carries for its table are set from here.
        if (r.text(i, 7) == "r" || r.text(i, 7) == "p") {
            text += index_mark_statements(qualified_name(s, str(r.text(i, 4))), n, r.flag(i, 5), r.flag(i, 6));
        }
        text += comment_statement("index " + qualified_name(s, n), r, i, 3);
        ctx.tree.add(s, ObjectKind::Index, n, "", text);
    }
}

Read foreign_keys_read() {
    return query_read(
        "select n.nspname, c.relname, k.conname, pg_catalog.pg_get_constraintdef(k.oid) as def, "
        "pg_catalog.obj_description(k.oid, 'pg_constraint') as comment from pg_catalog.pg_constraint k join "
        "pg_catalog.pg_class c on c.oid = k.conrelid join pg_catalog.pg_namespace n on n.oid = c.relnamespace "
        "where k.contype = 'f' and k.conparentid = 0 and " +
            std::string(user_namespace) + " and " + exported_relation("c"),
        "foreign keys");
}

void export_foreign_keys(Ctx& ctx, std::vector<Rows>& rows) {
    const Rows& r = rows.at(0);
    struct Fk {
        std::string name, def, comment;
    };
    std::map<std::pair<std::string, std::string>, std::vector<Fk>> by_table;
    for (int i = 0; i < r.size(); ++i) {
        std::string s = str(r.text(i, 0)), t = str(r.text(i, 1));
        if (ctx.skip(s, ObjectKind::ForeignKey, t)) continue;
        std::string qn = qualified_name(s, t);
        by_table[{s, t}].push_back({str(r.text(i, 2)), str(r.text(i, 3)),
                                    comment_statement(fmt::format("constraint {} on {}", quote_ident(r.text(i, 2)), qn),
                                                      r, i, 4)});
    }
    for (auto& [key, fks] : by_table) {
        std::sort(fks.begin(), fks.end(), [](const Fk& a, const Fk& b) { return a.name < b.name; });
        std::string text = "alter table\t\t" + qualified_name(key.first, key.second) + "\n";
        std::string comments;
        for (size_t k = 0; k < fks.size(); ++k) {
            text += fmt::format("\tadd constraint\t{} {}{}\n", quote_ident(fks[k].name), fks[k].def,
                                k + 1 < fks.size() ? "," : ";");
            comments += fks[k].comment;
        }
        ctx.tree.add(key.first, ObjectKind::ForeignKey, key.second, "", text + comments);
    }
}

Read triggers_read() {
    return query_read(
        "select n.nspname, c.relname, t.tgname, pg_catalog.pg_get_triggerdef(t.oid) as def, t.tgenabled, "
        "pg_catalog.obj_description(t.oid, 'pg_trigger') as comment from pg_catalog.pg_trigger t join "
        "pg_catalog.pg_class c on c.oid = t.tgrelid join pg_catalog.pg_namespace n on n.oid = c.relnamespace "
        "where not t.tgisinternal and t.tgparentid = 0 and " +
            std::string(user_namespace) + " and " + exported_relation("c"),
        "triggers");
}

void export_triggers(Ctx& ctx, std::vector<Rows>& rows) {
    const Rows& r = rows.at(0);
    for (int i = 0; i < r.size(); ++i) {
        std::string s = str(r.text(i, 0)), t = str(r.text(i, 1)), name = str(r.text(i, 2));
        if (ctx.skip(s, ObjectKind::Trigger, t)) continue;
        std::string qn = qualified_name(s, t), qt = quote_ident(name);
        std::string text = str(r.text(i, 3)) + ";\n";
        std::string_view enabled = r.text(i, 4);
        if (enabled == "D") text += fmt::format("alter table {} disable trigger {};\n", qn, qt);
        if (enabled == "R") text += fmt::format("alter table {} enable replica trigger {};\n", qn, qt);
        if (enabled == "A") text += fmt::format("alter table {} enable always trigger {};\n", qn, qt);
        text += comment_statement(fmt::format("trigger {} on {}", qt, qn), r, i, 5);
        ctx.tree.add(s, ObjectKind::Trigger, t, name, text);
    }
}

Read policies_read() {
    return query_read(
        "select n.nspname, c.relname, p.polname, p.polcmd, p.polpermissive, pg_catalog.array_to_json(p.polroles) "
        "as roles, pg_catalog.pg_get_expr(p.polqual, p.polrelid) as qual, pg_catalog.pg_get_expr(p.polwithcheck, "
        "p.polrelid) as withcheck, pg_catalog.obj_description(p.oid, 'pg_policy') as comment from "
        "pg_catalog.pg_policy p join pg_catalog.pg_class c on c.oid = p.polrelid join pg_catalog.pg_namespace n on "
        "n.oid = c.relnamespace where " +
            std::string(user_namespace) + " and " + exported_relation("c"),
        "policies");
}

void export_policies(Ctx& ctx, std::vector<Rows>& rows) {
    const Rows& r = rows.at(0);
    for (int i = 0; i < r.size(); ++i) {
        std::string s = str(r.text(i, 0)), t = str(r.text(i, 1)), name = str(r.text(i, 2));
        if (ctx.skip(s, ObjectKind::Policy, t)) continue;
        Roles roles;
        std::string qn = qualified_name(s, t), qp = quote_ident(name);
        std::string_view cmd = r.text(i, 3);
        std::string text = fmt::format(
            "create policy {} on {}\n\tas {}\n\tfor {}", qp, qn, r.flag(i, 4) ? "permissive" : "restrictive",
            cmd == "r" ? "select" : cmd == "a" ? "insert" : cmd == "w" ? "update" : cmd == "d" ? "delete" : "all");
        std::vector<std::pair<std::string, std::string>> names;
        for (const auto& o : json::parse(r.text(i, 5))) {
            unsigned oid = json_oid(o);
            if (oid == 0) {
                names.emplace_back("", "public");
            } else {
                names.emplace_back("\x01" + ctx.role_name(oid), ctx.role(oid, roles));
            }
        }
        std::sort(names.begin(), names.end());
        text += "\n\tto ";
        for (size_t k = 0; k < names.size(); ++k) text += (k ? ", " : "") + names[k].second;
        if (!r.null(i, 6)) text += fmt::format("\n\tusing ({})", r.text(i, 6));
        if (!r.null(i, 7)) text += fmt::format("\n\twith check ({})", r.text(i, 7));
        text += ";\n";
        text += comment_statement(fmt::format("policy {} on {}", qp, qn), r, i, 8);
        ctx.tree.add(s, ObjectKind::Policy, t, name, text, roles);
    }
}

Read rules_read() {
    return lock_batches_read(
        "n.nspname, c.relname, w.rulename, pg_catalog.pg_get_ruledef(w.oid) as def, w.ev_enabled, "
        "pg_catalog.obj_description(w.oid, 'pg_rewrite') as comment",
        "pg_catalog.pg_rewrite w join "
        "pg_catalog.pg_class c on c.oid = w.ev_class join pg_catalog.pg_namespace n on n.oid = c.relnamespace "
        "where w.rulename <> '_RETURN' and " +
            std::string(user_namespace) + " and " + exported_relation("c"),
        "w.oid", "rules");
}

void export_rules(Ctx& ctx, std::vector<Rows>& rows) {
    for (const auto& r : rows) {
            for (int i = 0; i < r.size(); ++i) {
                std::string s = str(r.text(i, 0)), t = str(r.text(i, 1)), name = str(r.text(i, 2));
                if (ctx.skip(s, ObjectKind::Rule, t)) continue;
                std::string qn = qualified_name(s, t), qr = quote_ident(name);
                std::string text = rtrim(r.text(i, 3));
                if (text.empty() || text.back() != ';') text += ";";
                text += "\n";
                std::string_view enabled = r.text(i, 4);
                if (enabled == "D") text += fmt::format("alter table {} disable rule {};\n", qn, qr);
                if (enabled == "R") text += fmt::format("alter table {} enable replica rule {};\n", qn, qr);
                if (enabled == "A") text += fmt::format("alter table {} enable always rule {};\n", qn, qr);
                text += comment_statement(fmt::format("rule {} on {}", qr, qn), r, i, 5);
                ctx.tree.add(s, ObjectKind::Rule, t, name, text);
            }
    }
}

Read statistics_read() {
    return query_read(
        "select n.nspname, s.stxname, s.stxowner, pg_catalog.pg_get_statisticsobjdef(s.oid) as def, "
        "pg_catalog.to_jsonb(s) ->> 'stxstattarget' as target, pg_catalog.obj_description(s.oid, "
        "'pg_statistic_ext') as comment from pg_catalog.pg_statistic_ext s join pg_catalog.pg_namespace n on "
        "n.oid = s.stxnamespace join pg_catalog.pg_class c on c.oid = s.stxrelid where " +
            std::string(user_namespace) + " and " + exported_relation("c") + " and " +
            not_member("pg_statistic_ext", "s.oid"),
        "statistics");
}

void export_statistics(Ctx& ctx, std::vector<Rows>& rows) {
    const Rows& r = rows.at(0);
    for (int i = 0; i < r.size(); ++i) {
        std::string s = str(r.text(i, 0)), n = str(r.text(i, 1));
        if (ctx.skip(s, ObjectKind::Statistics, n)) continue;
        Roles roles;
        std::string qn = qualified_name(s, n);
        std::string text = str(r.text(i, 3)) + ";\n";
        if (!r.null(i, 4) && r.text(i, 4) != "-1") {
            text += fmt::format("alter statistics {} set statistics {};\n", qn, r.text(i, 4));
        }
        text += owner_statement("statistics", qn, r.oid(i, 2), ctx, roles);
        text += comment_statement("statistics " + qn, r, i, 5);
        ctx.tree.add(s, ObjectKind::Statistics, n, "", text, roles);
    }
}

Read default_privileges_read() {
    return query_read(
        "select d.defaclrole, n.nspname, d.defaclobjtype, " +
            acl_json("d.defaclacl",
                     "case when d.defaclnamespace = 0 then pg_catalog.acldefault(case d.defaclobjtype when 'S' then "
                     "'s' else d.defaclobjtype end, d.defaclrole) else pg_catalog.acldefault('c', d.defaclrole) end") +
            " as acl from pg_catalog.pg_default_acl d left join pg_catalog.pg_namespace n on n.oid = "
            "d.defaclnamespace",
        "default privileges");
}

void export_default_privileges(Ctx& ctx, std::vector<Rows>& rows) {
    const Rows& r = rows.at(0);
    for (int i = 0; i < r.size(); ++i) {
        std::string schema = r.null(i, 1) ? std::string(global_directory) : str(r.text(i, 1));
        if (!r.null(i, 1) && (schema.rfind("pg_", 0) == 0 || schema == "information_schema")) continue;
        if (ctx.skip(schema, ObjectKind::DefaultPrivileges, "")) continue;
        Roles roles;
        unsigned role = r.oid(i, 0);
        std::string prefix = "alter default privileges for role " + ctx.role(role, roles) + " ";
        if (!r.null(i, 1)) prefix += "in schema " + quote_ident(schema) + " ";
        std::string_view t = r.text(i, 2);
        std::string code = t == "S" ? "s" : str(t);
        std::string on = t == "r"   ? "on tables"
                         : t == "S" ? "on sequences"
                         : t == "f" ? "on functions"
                         : t == "T" ? "on types"
                                    : "on schemas";
        std::string text;
        acl_statements(text, r.text(i, 3), ctx, prefix, on, code, "", roles);
        if (text.empty()) continue;
        ctx.tree.add(schema, ObjectKind::DefaultPrivileges, "", fmt::format("{}\x01{}", ctx.role_name(role), t), text,
                     roles);
    }
}

// ---------------------------------------------------------------------------
// Cluster-wide objects: the roles that the exported objects name, with the
// roles they belong to and the roles that belong to them.

// Splits a list-valued setting ("a", b) into its elements, as the server
// stores them.
std::vector<std::string> split_list_setting(const std::string& value) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        std::string item;
        if (i < value.size() && value[i] == '"') {
            ++i;
            while (i < value.size()) {
                if (value[i] == '"') {
                    if (i + 1 < value.size() && value[i + 1] == '"') {
                        item += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                item += value[i++];
            }
        } else {
            while (i < value.size() && value[i] != ',') item += value[i++];
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
        }
        out.push_back(item);
        while (i < value.size() && value[i] != ',') ++i;
        if (i < value.size()) ++i;
    }
    return out;
}

bool list_setting(const std::string& name) {
    static const std::set<std::string> names = {"local_preload_libraries", "search_path",
                                                "session_preload_libraries", "shared_preload_libraries",
                                                "temp_tablespaces", "unix_socket_directories"};
    return names.count(lower_ascii(name)) > 0;
}

constexpr unsigned first_normal_oid = 16384;

Read cluster_objects_read() {
    return queries_read({{
        "select s.setrole, s.setdatabase <> 0 as this_database, pg_catalog.array_to_json(s.setconfig) as config, "
        "pg_catalog.current_database() as database from pg_catalog.pg_db_role_setting s where s.setrole <> 0 and "
        "s.setdatabase in (0, (select d.oid from pg_catalog.pg_database d where d.datname = "
        "pg_catalog.current_database()))",
        "role settings"},
                         {"select m.roleid, m.member, m.admin_option from pg_catalog.pg_auth_members m",
                          "role memberships"},
                         {"select r.oid, r.rolname, r.rolsuper, r.rolinherit, r.rolcreaterole, r.rolcreatedb, r.rolcanlogin, "
        "r.rolreplication, r.rolbypassrls, r.rolconnlimit, r.rolvaliduntil, pg_catalog.shobj_description(r.oid, "
        "'pg_authid') as comment from pg_catalog.pg_roles r where r.oid >= 16384", "roles"}});
}

void export_cluster_objects(Ctx& ctx, std::vector<Rows>& rows) {
    const std::string g(global_directory);
    const Rows& settings = rows.at(0);
    const Rows& members = rows.at(1);

    // Roles that exported objects name, and roles set up for this database.
    std::set<unsigned> named = ctx.tree.referenced_roles();
    for (int i = 0; i < settings.size(); ++i) {
        if (settings.flag(i, 1)) named.insert(settings.oid(i, 0));
    }
    std::set<unsigned> base;
    for (unsigned oid : named) {
        if (oid >= first_normal_oid) base.insert(oid);
    }
    std::multimap<unsigned, unsigned> up, down;  // member -> role, role -> member
    for (int i = 0; i < members.size(); ++i) {
        up.emplace(members.oid(i, 1), members.oid(i, 0));
        down.emplace(members.oid(i, 0), members.oid(i, 1));
    }
    std::set<unsigned> exported = base;
    for (auto* edges : {&up, &down}) {
        std::vector<unsigned> work(base.begin(), base.end());
        std::set<unsigned> seen = base;
        while (!work.empty()) {
            unsigned cur = work.back();
            work.pop_back();
            auto [b, e] = edges->equal_range(cur);
            for (auto it = b; it != e; ++it) {
                if (it->second < first_normal_oid || !seen.insert(it->second).second) continue;
                exported.insert(it->second);
                work.push_back(it->second);
            }
        }
    }
    if (exported.empty()) return;

    const Rows& roles = rows.at(2);
    for (int i = 0; i < roles.size(); ++i) {
        unsigned oid = roles.oid(i, 0);
        if (!exported.count(oid)) continue;
        std::string name = str(roles.text(i, 1));
        if (ctx.skip(g, ObjectKind::Role, name)) continue;
        std::string q = quote_ident(name);
        auto opt = [&](int col, const char* yes, const char* no) { return roles.flag(i, col) ? yes : no; };
        std::string text =
            fmt::format("create role {}\n\twith {} {} {} {} {} {} {}", q, opt(2, "superuser", "nosuperuser"),
                        opt(5, "createdb", "nocreatedb"), opt(4, "createrole", "nocreaterole"),
                        opt(3, "inherit", "noinherit"), opt(6, "login", "nologin"),
                        opt(7, "replication", "noreplication"), opt(8, "bypassrls", "nobypassrls"));
        if (roles.number(i, 9) != -1) text += fmt::format(" connection limit {}", roles.text(i, 9));
        if (!roles.null(i, 10)) text += " valid until " + quote_literal(roles.text(i, 10));
        text += ";\n";
        text += comment_statement("role " + q, roles, i, 11);
        ctx.tree.add(g, ObjectKind::Role, name, "", text);
    }

    for (int i = 0; i < members.size(); ++i) {
        unsigned role = members.oid(i, 0), member = members.oid(i, 1);
        if (!exported.count(member) || !(exported.count(role) || role < first_normal_oid) || role == 10) continue;
        const std::string& rn = ctx.role_name(role);
        const std::string& mn = ctx.role_name(member);
        ctx.tree.add(g, ObjectKind::RoleMemberships, "", rn + "\x01" + mn,
                     fmt::format("grant {} to {}{};\n", quote_ident(rn), quote_ident(mn),
                                 members.flag(i, 2) ? " with admin option" : ""));
    }

    for (int i = 0; i < settings.size(); ++i) {
        unsigned role = settings.oid(i, 0);
        if (!exported.count(role)) continue;
        bool here = settings.flag(i, 1);
        std::string target = quote_ident(ctx.role_name(role));
        if (here) target += " in database " + quote_ident(settings.text(i, 3));
        for (const auto& item : json::parse(settings.text(i, 2))) {
            std::string kv = item.get<std::string>();
            size_t eq = kv.find('=');
            if (eq == std::string::npos) continue;
            std::string name = kv.substr(0, eq), value = kv.substr(eq + 1);
            std::string values;
            if (list_setting(name)) {
                for (const auto& v : split_list_setting(value)) values += (values.empty() ? "" : ", ") + quote_literal(v);
            } else {
                values = quote_literal(value);
            }
            ctx.tree.add(g, ObjectKind::Settings, "",
                         fmt::format("{}\x01{}\x01{}", ctx.role_name(role), here ? 1 : 0, name),
                         fmt::format("alter role {} set {} to {};\n", target, quote_ident(name), values));
        }
    }
}

}  // namespace

namespace {

// Below this many relations of its own (tables, indexes, views, ...) a
// database is read in a few tens of milliseconds, and more connections gain
// next to nothing.
constexpr long long parallel_threshold = 500;
constexpr int max_connections = 4;

// Session settings of every connection of the export; names and expressions
// deparsed without a search path are qualified whenever they are not in
// pg_catalog.
constexpr const char* session_settings =
    "set local search_path = ''; set local quote_all_identifiers = on; set local timezone = 'UTC'; "
    "set local datestyle = 'ISO, YMD'; set local intervalstyle = 'postgres'; set local extra_float_digits = 3; "
    "set local bytea_output = 'hex'; set local statement_timeout = 0; set local lock_timeout = 0; "
    "set local idle_in_transaction_session_timeout = 0; "
    // Compiling the catalog queries costs more than running them.
    "set local jit = off";

int connection_count(Connection& conn) {
    unsigned cores = std::thread::hardware_concurrency();
    int wanted = std::min<int>(max_connections, cores == 0 ? 1 : static_cast<int>(cores));
    if (wanted < 2) return 1;
    Rows r = conn.query("select pg_catalog.count(*) from pg_catalog.pg_class where oid >= 16384", "the database's size");
    return r.number(0, 0) >= parallel_threshold ? wanted : 1;
}

}  // namespace

void export_database(Connection& conn, const ConnectionOptions& connection, const ExportOptions& options,
                     Tree& tree) {
    // One snapshot for every query, on every connection.
    conn.exec(std::string("begin isolation level repeatable read read only; ") + session_settings);
    ReadPool pool(conn);
    int parts = connection_count(conn);
    if (parts > 1) {
        Rows snapshot = conn.query("select pg_catalog.pg_export_snapshot()", "the snapshot");
        pool.add_workers(connection,
                         "begin isolation level repeatable read read only; set transaction snapshot " +
                             quote_literal(snapshot.text(0, 0)) + "; " + session_settings,
                         parts - 1);
        parts = static_cast<int>(pool.workers()) + 1;
    }
    // The longest reads are queued first, so that the workers start on them
    // while the leader runs the short ones; the rows are used in a fixed
    // order whatever connection read them.
    std::vector<size_t> tables;
    for (int part = 0; part < parts; ++part) tables.push_back(pool.submit(tables_read(part, parts)));
    size_t indexes = pool.submit(indexes_read()), foreign_keys = pool.submit(foreign_keys_read()),
           views = pool.submit(views_read()), routines = pool.submit(routines_read()),
           roles = pool.submit(roles_read()), schemas = pool.submit(schemas_read()),
           types = pool.submit(types_read()), domains = pool.submit(domains_read()),
           sequences = pool.submit(sequences_read()), aggregates = pool.submit(aggregates_read()),
           operators = pool.submit(operators_read()), casts = pool.submit(casts_read()),
           collations = pool.submit(collations_read()),
           dictionaries = pool.submit(text_search_dictionaries_read()),
           configurations = pool.submit(text_search_configurations_read()),
           triggers = pool.submit(triggers_read()), policies = pool.submit(policies_read()),
           rules = pool.submit(rules_read()), statistics = pool.submit(statistics_read()),
           default_privileges = pool.submit(default_privileges_read()),
           extension_schemas = pool.submit(extension_home_schemas_read()),
           cluster_objects = pool.submit(cluster_objects_read());
    auto build = [&](size_t ticket, void (*fn)(Ctx&, std::vector<Rows>&), Ctx& ctx) {
        std::vector<Rows> rows = pool.take(ticket);
        fn(ctx, rows);
    };
    Ctx ctx{tree, options, {}, {}};
    build(roles, read_roles, ctx);
    build(schemas, export_schemas, ctx);
    build(types, export_types, ctx);
    build(domains, export_domains, ctx);
    build(sequences, export_sequences, ctx);
    for (size_t t : tables) build(t, export_tables, ctx);
    build(routines, export_routines, ctx);
    build(views, export_views, ctx);
    build(aggregates, export_aggregates, ctx);
    build(operators, export_operators, ctx);
    build(casts, export_casts, ctx);
    build(collations, export_collations, ctx);
    build(dictionaries, export_text_search_dictionaries, ctx);
    build(configurations, export_text_search_configurations, ctx);
    build(indexes, export_indexes, ctx);
    build(foreign_keys, export_foreign_keys, ctx);
    build(triggers, export_triggers, ctx);
    build(policies, export_policies, ctx);
    build(rules, export_rules, ctx);
    build(statistics, export_statistics, ctx);
    build(default_privileges, export_default_privileges, ctx);
    std::vector<Rows> extension_rows = pool.take(extension_schemas);
    if (options.filter_extension_schemas) {
        auto contents = tree.schema_contents();
        for (const auto& s : extension_home_schemas(extension_rows)) {
            auto it = contents.find(s);
            if (it == contents.end()) continue;
            bool only_schema_file = it->second.size() == 1 && *it->second.begin() == ObjectKind::Schema;
            if (only_schema_file) tree.drop_schema(s);
        }
    }
    build(cluster_objects, export_cluster_objects, ctx);
    conn.exec("commit");
}

}  // namespace quarl
