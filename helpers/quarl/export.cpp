/*
 * Reads a PostgreSQL database's catalog and turns each user object into the text of its
 * definition, added to a Tree under its schema, kind and name. Each kind has a pair: a *_read
 * function that builds the catalog query or queries as a Read, and an export_* function that turns
 * the resulting Rows into create, owner, comment and grant statements through the shared Ctx.
 * export_database runs every read in one repeatable-read snapshot, spreads them over up to four
 * connections when the database is large, and then calls the export functions in a fixed order.
 */
#include "export.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include "export_common.hpp"

namespace quarl {

Read roles_read() {
    // Two queries: every role's oid and name, and, for each of five kind codes, the privileges
    // acldefault gives the role with oid 10, keeping only the rows where that role is the grantee.
    return queries_read({{R"(
            select r.oid, r.rolname
            from pg_catalog.pg_roles r)",
                          "roles"},
                         {R"(
            select v.code, g.privilege_type
            from (values ('r'), ('s'), ('f'), ('n'), ('T')) v(code)
                cross join lateral pg_catalog.aclexplode(pg_catalog.acldefault(v.code::"char", 10)) g
            where g.grantee = 10)",
                          "privileges"}});
}

void read_roles(Ctx& ctx, std::vector<Rows>& rows) {
    // rows holds one Rows per query, in the order queries_read was given them.
    const Rows& r = rows.at(0);
    int oid = r.column("oid"), name = r.column("rolname");
    for (int i = 0; i < r.size(); ++i) ctx.role_names[r.oid(i, oid)] = str(r.text(i, name));
    const Rows& p = rows.at(1);
    for (int i = 0; i < p.size(); ++i) {
        // full_privileges maps each kind code to its set of privilege names, folded to one case.
        ctx.full_privileges[str(p.text(i, 0))].insert(kelm::fold_ascii_case(str(p.text(i, 1))));
    }
}

Read schemas_read() {
    return query_read(
        fmt::format(R"(
            select n.nspname, n.nspowner, pg_catalog.obj_description(n.oid, 'pg_namespace') as comment,
                {acl} as acl
            from pg_catalog.pg_namespace n
            where {user_namespace}
                and {not_member})",
                    fmt::arg("acl", acl_json("n.nspacl", "pg_catalog.acldefault('n', n.nspowner)")),
                    fmt::arg("user_namespace", user_namespace),
                    fmt::arg("not_member", not_member("pg_namespace", "n.oid", "'e'"))),
        "schemas");
}

// Writes one file per schema: create schema if not exists with its owner, then its comment and its
// grants; excluded schemas are checked before any text is built.
void export_schemas(Ctx& ctx, std::vector<Rows>& rows) {
    const Rows& r = rows.at(0);
    int name = r.column("nspname"), owner = r.column("nspowner"), comment = r.column("comment"),
        acl = r.column("acl");
    for (int i = 0; i < r.size(); ++i) {
        std::string s = str(r.text(i, name));
        if (ctx.skip(s, ObjectKind::Schema, "")) continue;
        // roles gathers the roles that this object's text names and is passed with it to tree.add.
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
    // public is never listed, so --filter-extension-schemas never drops it.
    return query_read(
        fmt::format(R"(
            select distinct n.nspname
            from pg_catalog.pg_extension e
                join pg_catalog.pg_namespace n on n.oid = e.extnamespace
            where {user_namespace}
                and n.nspname <> 'public')",
                    fmt::arg("user_namespace", user_namespace)),
        "extension schemas");
}

std::set<std::string> extension_home_schemas(std::vector<Rows>& rows) {
    const Rows& r = rows.at(0);
    std::set<std::string> out;
    for (int i = 0; i < r.size(); ++i) out.insert(str(r.text(i, 0)));
    return out;
}

Read sequences_read() {
    return query_read(
        fmt::format(R"(
            select n.nspname, c.relname, c.relowner, c.relpersistence,
                pg_catalog.format_type(s.seqtypid, null) as type,
                s.seqstart, s.seqincrement, s.seqmin, s.seqmax, s.seqcache, s.seqcycle,
                pg_catalog.obj_description(c.oid, 'pg_class') as comment,
                {acl} as acl
            from pg_catalog.pg_sequence s
                join pg_catalog.pg_class c on c.oid = s.seqrelid
                join pg_catalog.pg_namespace n on n.oid = c.relnamespace
            where {user_namespace}
                and {not_member})",
                    fmt::arg("acl", acl_json("c.relacl", "pg_catalog.acldefault('s', c.relowner)")),
                    fmt::arg("user_namespace", user_namespace),
                    fmt::arg("not_member", not_member("pg_class", "c.oid"))),
        "sequences");
}

// Writes every sequence option explicitly, including the data type, so the text does not depend on
// the defaults of the server that replays it.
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

// Builds a select-list item that yields a JSON [schema, name] pair for the operator referenced by
// column col, or null when that oid is 0. Example: oper("oprcom") ends with "end as oprcom", the
// column export_operators reads.
std::string oper(const char* col) {
    return fmt::format(
        "case when o.{0} <> 0 then (select pg_catalog.json_build_array(xn.nspname, xo.oprname) from "
        "pg_catalog.pg_operator xo join pg_catalog.pg_namespace xn on xn.oid = xo.oprnamespace where xo.oid = "
        "o.{0}) end as {0}",
        col);
}

Read operators_read() {
    return query_read(
        fmt::format(R"(
            select n.nspname, o.oprname, o.oprowner,
                case when o.oprleft <> 0 then pg_catalog.format_type(o.oprleft, null) end as lefttype,
                case when o.oprright <> 0 then pg_catalog.format_type(o.oprright, null) end as righttype,
                o.oprcode::pg_catalog.regproc::text as fn,
                {oprcom},
                {oprnegate},
                case when o.oprrest <> 0 then o.oprrest::pg_catalog.regproc::text end as rest,
                case when o.oprjoin <> 0 then o.oprjoin::pg_catalog.regproc::text end as joinsel,
                o.oprcanhash, o.oprcanmerge,
                pg_catalog.obj_description(o.oid, 'pg_operator') as comment
            from pg_catalog.pg_operator o
                join pg_catalog.pg_namespace n on n.oid = o.oprnamespace
            where o.oprcode <> 0
                and {user_namespace}
                and {not_member})",
                    fmt::arg("oprcom", oper("oprcom")), fmt::arg("oprnegate", oper("oprnegate")),
                    fmt::arg("user_namespace", user_namespace),
                    fmt::arg("not_member", not_member("pg_operator", "o.oid"))),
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
        // Only the schema is quoted; the operator symbol is written as it is.
        std::string qn = quote_ident(s) + "." + n;
        // A missing operand is "none", which only appears in the signature: an operator with no
        // left operand over integer gets the signature "(none, integer)" and no leftarg clause.
        std::string l = r.null(i, left) ? "none" : str(r.text(i, left));
        std::string rt = r.null(i, right) ? "none" : str(r.text(i, right));
        std::string text = fmt::format("create operator {} (\n\tfunction = {}", qn, r.text(i, fn));
        if (!r.null(i, left)) text += ",\n\tleftarg = " + l;
        if (!r.null(i, right)) text += ",\n\trightarg = " + rt;
        for (auto [col, word] : {std::pair{com, "commutator"}, std::pair{neg, "negator"}}) {
            if (r.null(i, col)) continue;
            // The column holds the [schema, name] pair built by oper, written back as
            // operator(schema.name).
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
        // The argument types, joined by \x01, go to tree.add alongside the name, which
        // distinguishes operators that share a name but take different types.
        ctx.tree.add(s, ObjectKind::Operator, n, l + "\x01" + rt, text, roles);
    }
}

Read casts_read() {
    return query_read(
        fmt::format(R"(
            select pg_catalog.format_type(c.castsource, null) as source,
                pg_catalog.format_type(c.casttarget, null) as target,
                sn.nspname as source_schema, st.typname as source_name,
                tn.nspname as target_schema, tt.typname as target_name,
                fn.nspname as function_schema,
                case when c.castfunc <> 0 then c.castfunc::pg_catalog.regprocedure::text end as function,
                c.castcontext, c.castmethod,
                pg_catalog.obj_description(c.oid, 'pg_cast') as comment
            from pg_catalog.pg_cast c
                join pg_catalog.pg_type st on st.oid = c.castsource
                join pg_catalog.pg_namespace sn on sn.oid = st.typnamespace
                join pg_catalog.pg_type tt on tt.oid = c.casttarget
                join pg_catalog.pg_namespace tn on tn.oid = tt.typnamespace
                left join pg_catalog.pg_proc p on p.oid = c.castfunc
                left join pg_catalog.pg_namespace fn on fn.oid = p.pronamespace
            where c.oid >= 16384
                and {not_member})",
                    fmt::arg("not_member", not_member("pg_cast", "c.oid"))),
        "casts");
}

void export_casts(Ctx& ctx, std::vector<Rows>& rows) {
    const Rows& r = rows.at(0);
    int source = r.column("source"), target = r.column("target"), ss = r.column("source_schema"),
        sn = r.column("source_name"), ts = r.column("target_schema"), tn = r.column("target_name"),
        fs = r.column("function_schema"), fn = r.column("function"), context = r.column("castcontext"),
        method = r.column("castmethod"), comment = r.column("comment");
    // A schema counts as user-defined unless its name starts with "pg_" or it is
    // information_schema.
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
            // When every piece is built-in, the cast goes to the global directory.
            schema = std::string(global_directory);
        }
        // Omits the schema when the type is in pg_catalog or in the cast's own schema. Example: a
        // cast from pg_catalog.int4 to public.mytype lives in public and is named
        // "int4_as_mytype"; with the source in schema s2 it becomes "s2.t_as_mytype".
        auto label = [&](int nsp_col, int name_col) {
            std::string_view nsp = r.text(i, nsp_col);
            if (nsp == "pg_catalog" || nsp == schema) return str(r.text(i, name_col));
            return str(nsp) + "." + str(r.text(i, name_col));
        };
        std::string name = label(ss, sn) + "_as_" + label(ts, tn);
        if (ctx.skip(schema, ObjectKind::Cast, name)) continue;
        // spec, with format_type's spelling of both types, is the cast's signature in both the
        // text and the tree key.
        std::string spec = fmt::format("({} as {})", r.text(i, source), r.text(i, target));
        std::string text = "create cast " + spec;
        std::string_view m = r.text(i, method);
        // castmethod "f" names the function, "i" uses input/output conversion, and any other value
        // writes "without function".
        if (m == "f") {
            text += fmt::format("\n\twith function {}", r.text(i, fn));
        } else if (m == "i") {
            text += "\n\twith inout";
        } else {
            text += "\n\twithout function";
        }
        // Only "a" and "i" add a clause; any other context writes no "as" clause.
        std::string_view c = r.text(i, context);
        if (c == "a") text += "\n\tas assignment";
        if (c == "i") text += "\n\tas implicit";
        text += ";\n";
        text += comment_statement("cast " + spec, r, i, comment);
        // No roles are passed: the text names no owner or grantee.
        ctx.tree.add(schema, ObjectKind::Cast, name, spec, text);
    }
}

Read collations_read() {
    return query_read(
        fmt::format(R"(
            select n.nspname, co.collname, co.collowner, co.collprovider, co.collcollate, co.collctype,
                coalesce(pg_catalog.to_jsonb(co) ->> 'colliculocale',
                         pg_catalog.to_jsonb(co) ->> 'colllocale') as icu_locale,
                pg_catalog.to_jsonb(co) ->> 'collicurules' as icu_rules,
                co.collisdeterministic,
                pg_catalog.obj_description(co.oid, 'pg_collation') as comment
            from pg_catalog.pg_collation co
                join pg_catalog.pg_namespace n on n.oid = co.collnamespace
            where {user_namespace}
                and {not_member})",
                    fmt::arg("user_namespace", user_namespace),
                    fmt::arg("not_member", not_member("pg_collation", "co.oid"))),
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
        // Provider "i" is written as icu, "b" as builtin, and any other value as libc.
        std::string_view p = r.text(i, provider);
        std::string text = fmt::format("create collation {} (\n\tprovider = {}", qn,
                                       p == "i" ? "icu" : p == "b" ? "builtin" : "libc");
        // icu and builtin collations take their locale from icu_locale; libc ones take lc_collate
        // and lc_ctype.
        if (p == "i" || p == "b") {
            text += ",\n\tlocale = " + quote_literal(r.text(i, icu));
            if (!r.null(i, rules)) text += ",\n\trules = " + quote_literal(r.text(i, rules));
        } else {
            text += ",\n\tlc_collate = " + quote_literal(r.text(i, collate));
            text += ",\n\tlc_ctype = " + quote_literal(r.text(i, ctype));
        }
        // deterministic = false is written only when the flag is off.
        if (!r.flag(i, det)) text += ",\n\tdeterministic = false";
        text += "\n);\n";
        text += owner_statement("collation", qn, r.oid(i, owner), ctx, roles);
        text += comment_statement("collation " + qn, r, i, comment);
        ctx.tree.add(s, ObjectKind::Collation, n, "", text, roles);
    }
}

Read text_search_dictionaries_read() {
    return query_read(
        fmt::format(R"(
            select n.nspname, d.dictname, d.dictowner, tn.nspname as template_schema, t.tmplname,
                d.dictinitoption,
                pg_catalog.obj_description(d.oid, 'pg_ts_dict') as comment
            from pg_catalog.pg_ts_dict d
                join pg_catalog.pg_namespace n on n.oid = d.dictnamespace
                join pg_catalog.pg_ts_template t on t.oid = d.dicttemplate
                join pg_catalog.pg_namespace tn on tn.oid = t.tmplnamespace
            where {user_namespace}
                and {not_member})",
                    fmt::arg("user_namespace", user_namespace),
                    fmt::arg("not_member", not_member("pg_ts_dict", "d.oid"))),
        "text search dictionaries");
}

void export_text_search_dictionaries(Ctx& ctx, std::vector<Rows>& rows) {
    // Columns are read by position in the select list: 0 schema, 1 name, 2 owner, 3 and 4 the
    // template's schema and name, 5 the init options, 6 the comment.
    const Rows& d = rows.at(0);
    for (int i = 0; i < d.size(); ++i) {
        std::string s = str(d.text(i, 0)), n = str(d.text(i, 1));
        if (ctx.skip(s, ObjectKind::TextSearchDictionary, n)) continue;
        Roles roles;
        std::string qn = qualified_name(s, n);
        std::string text = fmt::format("create text search dictionary {} (\n\ttemplate = {}", qn,
                                       qualified_name(d.text(i, 3), d.text(i, 4)));
        // The stored option list is appended as it stands; a null or empty one adds nothing.
        if (!d.null(i, 5) && !d.text(i, 5).empty()) text += fmt::format(",\n\t{}", d.text(i, 5));
        text += "\n);\n";
        text += owner_statement("text search dictionary", qn, d.oid(i, 2), ctx, roles);
        text += comment_statement("text search dictionary " + qn, d, i, 6);
        ctx.tree.add(s, ObjectKind::TextSearchDictionary, n, "", text, roles);
    }
}

Read text_search_configurations_read() {
    return query_read(
        fmt::format(R"(
            select n.nspname, c.cfgname, c.cfgowner, pn.nspname as parser_schema, p.prsname,
                pg_catalog.obj_description(c.oid, 'pg_ts_config') as comment,
                (select pg_catalog.json_agg(pg_catalog.json_build_array(m.alias, m.dicts)
                                            order by m.alias collate "C")
                 from (select tt.alias,
                           pg_catalog.json_agg(pg_catalog.json_build_array(dn.nspname, dd.dictname)
                                               order by cm.mapseqno) as dicts
                       from pg_catalog.pg_ts_config_map cm
                           join pg_catalog.ts_token_type(c.cfgparser) tt on tt.tokid = cm.maptokentype
                           join pg_catalog.pg_ts_dict dd on dd.oid = cm.mapdict
                           join pg_catalog.pg_namespace dn on dn.oid = dd.dictnamespace
                       where cm.mapcfg = c.oid
                       group by tt.alias) m) as mappings
            from pg_catalog.pg_ts_config c
                join pg_catalog.pg_namespace n on n.oid = c.cfgnamespace
                join pg_catalog.pg_ts_parser p on p.oid = c.cfgparser
                join pg_catalog.pg_namespace pn on pn.oid = p.prsnamespace
            where {user_namespace}
                and {not_member})",
                    fmt::arg("user_namespace", user_namespace),
                    fmt::arg("not_member", not_member("pg_ts_config", "c.oid"))),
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
        // json_agg over no rows is null, so a configuration without mappings gets only its create
        // statement.
        if (!c.null(i, 6)) {
            for (const auto& m : json::parse(c.text(i, 6))) {
                std::string dicts;
                for (const auto& dd : m[1]) {
                    if (!dicts.empty()) dicts += ", ";
                    dicts += qualified_name(dd[0].get<std::string>(), dd[1].get<std::string>());
                }
                // Each token alias becomes its own alter statement after the create.
                text += fmt::format("alter text search configuration {}\n\tadd mapping for {} with {};\n", qn,
                                    quote_ident(m[0].get<std::string>()), dicts);
            }
        }
        text += owner_statement("text search configuration", qn, c.oid(i, 2), ctx, roles);
        text += comment_statement("text search configuration " + qn, c, i, 5);
        ctx.tree.add(s, ObjectKind::TextSearchConfiguration, n, "", text, roles);
    }
}

Read default_privileges_read() {
    // A default for every schema differs from the kind's built-in privileges;
    // one for a single schema only adds to it, so it starts from nothing (a
    // column's built-in privileges are none).
    return query_read(
        fmt::format(R"(
            select d.defaclrole, n.nspname, d.defaclobjtype,
                {acl} as acl
            from pg_catalog.pg_default_acl d
                left join pg_catalog.pg_namespace n on n.oid = d.defaclnamespace)",
                    fmt::arg("acl", acl_json("d.defaclacl", R"(
                case when d.defaclnamespace = 0
                    then pg_catalog.acldefault(case d.defaclobjtype when 'S' then 's' else d.defaclobjtype end,
                                               d.defaclrole)
                    else pg_catalog.acldefault('c', d.defaclrole)
                end)"))),
        "default privileges");
}

void export_default_privileges(Ctx& ctx, std::vector<Rows>& rows) {
    const Rows& r = rows.at(0);
    for (int i = 0; i < r.size(); ++i) {
        // defaclnamespace 0 finds no namespace in the left join, so a default for all schemas goes
        // to the global directory.
        std::string schema = r.null(i, 1) ? std::string(global_directory) : str(r.text(i, 1));
        // Defaults for pg_ schemas and information_schema are skipped.
        if (!r.null(i, 1) && (schema.rfind("pg_", 0) == 0 || schema == "information_schema")) continue;
        if (ctx.skip(schema, ObjectKind::DefaultPrivileges, "")) continue;
        Roles roles;
        unsigned role = r.oid(i, 0);
        std::string prefix = "alter default privileges for role " + ctx.role(role, roles) + " ";
        if (!r.null(i, 1)) prefix += "in schema " + quote_ident(schema) + " ";
        std::string_view t = r.text(i, 2);
        // "S" in pg_default_acl becomes "s", the code the query passes to acldefault for
        // sequences.
        std::string code = t == "S" ? "s" : str(t);
        // "r", "S", "f" and "T" pick their object class; every other code is written as schemas.
        std::string on = t == "r"   ? "on tables"
                         : t == "S" ? "on sequences"
                         : t == "f" ? "on functions"
                         : t == "T" ? "on types"
                                    : "on schemas";
        std::string text;
        acl_statements(text, r.text(i, 3), ctx, prefix, on, code, "", roles);
        // No statements from acl_statements means nothing to record for this role and type.
        if (text.empty()) continue;
        // The role name and the raw type code, joined by \x01, distinguish the entries of one
        // schema.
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
    // Splits on commas outside double quotes, dropping blanks around unquoted items. Example: "a
    // b", c gives [a b, c]; "x""y" gives x"y; an empty value gives no elements; a trailing comma
    // adds no empty element.
    std::vector<std::string> out;
    size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        std::string item;
        if (i < value.size() && value[i] == '"') {
            ++i;
            while (i < value.size()) {
                if (value[i] == '"') {
                    // Inside quotes a doubled quote stands for one quote character; a single quote
                    // ends the item.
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

// Names are compared after folding case; each element of these settings is written as its own
// literal.
bool list_setting(const std::string& name) {
    static const std::set<std::string> names = {"local_preload_libraries", "search_path",
                                                "session_preload_libraries", "shared_preload_libraries",
                                                "temp_tablespaces", "unix_socket_directories"};
    return names.count(kelm::fold_ascii_case(name)) > 0;
}

// Roles with oids below this are the built-in ones, which are never exported.
constexpr unsigned first_normal_oid = 16384;

Read cluster_objects_read() {
    return queries_read({{R"(
            select s.setrole, s.setdatabase <> 0 as this_database,
                pg_catalog.array_to_json(s.setconfig) as config,
                pg_catalog.current_database() as database
            from pg_catalog.pg_db_role_setting s
            where s.setrole <> 0
                and s.setdatabase in (0, (select d.oid
                                          from pg_catalog.pg_database d
                                          where d.datname = pg_catalog.current_database())))",
                          "role settings"},
                         {R"(
            select m.roleid, m.member, m.admin_option
            from pg_catalog.pg_auth_members m)",
                          "role memberships"},
                         {R"(
            select r.oid, r.rolname, r.rolsuper, r.rolinherit, r.rolcreaterole, r.rolcreatedb, r.rolcanlogin,
                r.rolreplication, r.rolbypassrls, r.rolconnlimit, r.rolvaliduntil,
                pg_catalog.shobj_description(r.oid, 'pg_authid') as comment
            from pg_catalog.pg_roles r
            where r.oid >= 16384)",
                          "roles"}});
}

void export_cluster_objects(Ctx& ctx, std::vector<Rows>& rows) {
    const std::string g(global_directory);
    const Rows& settings = rows.at(0);
    const Rows& members = rows.at(1);

    // Roles that exported objects name, and roles set up for this database.
    std::set<unsigned> named = ctx.tree.referenced_roles();
    for (int i = 0; i < settings.size(); ++i) {
        // A role with a setting made for this database is exported even when no object names it;
        // settings for all databases add no role.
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
    // Two separate walks from the same base: up through the roles each one belongs to, and down
    // through their members. Example: base {A}, A in group G, B also in G: G is exported, but B is
    // not, because the upward walk never turns down.
    for (auto* edges : {&up, &down}) {
        std::vector<unsigned> work(base.begin(), base.end());
        std::set<unsigned> seen = base;
        while (!work.empty()) {
            unsigned cur = work.back();
            work.pop_back();
            auto [b, e] = edges->equal_range(cur);
            for (auto it = b; it != e; ++it) {
                // A built-in role ends the walk and is not exported; seen keeps a role from being
                // visited twice.
                if (it->second < first_normal_oid || !seen.insert(it->second).second) continue;
                exported.insert(it->second);
                work.push_back(it->second);
            }
        }
    }
    // With no exported role, no roles, memberships or settings are written.
    if (exported.empty()) return;

    const Rows& roles = rows.at(2);
    for (int i = 0; i < roles.size(); ++i) {
        unsigned oid = roles.oid(i, 0);
        if (!exported.count(oid)) continue;
        std::string name = str(roles.text(i, 1));
        if (ctx.skip(g, ObjectKind::Role, name)) continue;
        std::string q = quote_ident(name);
        // Picks the option word from a boolean column; the words are written in a fixed order that
        // differs from the select list.
        auto opt = [&](int col, const char* yes, const char* no) { return roles.flag(i, col) ? yes : no; };
        std::string text =
            fmt::format("create role {}\n\twith {} {} {} {} {} {} {}", q, opt(2, "superuser", "nosuperuser"),
                        opt(5, "createdb", "nocreatedb"), opt(4, "createrole", "nocreaterole"),
                        opt(3, "inherit", "noinherit"), opt(6, "login", "nologin"),
                        opt(7, "replication", "noreplication"), opt(8, "bypassrls", "nobypassrls"));
        // A connection limit of -1 writes no clause.
        if (roles.number(i, 9) != -1) text += fmt::format(" connection limit {}", roles.text(i, 9));
        if (!roles.null(i, 10)) text += " valid until " + quote_literal(roles.text(i, 10));
        text += ";\n";
        text += comment_statement("role " + q, roles, i, 11);
        ctx.tree.add(g, ObjectKind::Role, name, "", text);
    }

    for (int i = 0; i < members.size(); ++i) {
        unsigned role = members.oid(i, 0), member = members.oid(i, 1);
        // A membership is written when the member is exported and the role is exported or
        // built-in; grants of role oid 10 are never written.
        if (!exported.count(member) || !(exported.count(role) || role < first_normal_oid) || role == 10) continue;
        const std::string& rn = ctx.role_name(role);
        const std::string& mn = ctx.role_name(member);
        // The role and member names, joined by \x01, keep each membership distinct.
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
        // Each entry is "name=value", split at the first "="; an entry without one is ignored.
        for (const auto& item : json::parse(settings.text(i, 2))) {
            std::string kv = item.get<std::string>();
            size_t eq = kv.find('=');
            if (eq == std::string::npos) continue;
            std::string name = kv.substr(0, eq), value = kv.substr(eq + 1);
            std::string values;
            // List settings get one literal per element: search_path stored as "$user", public
            // becomes the two literals '$user' and 'public' joined by ", ".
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
    "set local idle_in_transaction_session_timeout = 0; set local standard_conforming_strings = on; "
    // Compiling the catalog queries costs more than running them.
    "set local jit = off";

// Returns min(4, cores), counting unknown cores as 1, but only for databases with at least
// parallel_threshold relations. Example: 8 cores and 700 relations give 4, 2 cores give 2, 300
// relations give 1; below 2 the size query is not run.
int connection_count(Connection& conn) {
    unsigned cores = std::thread::hardware_concurrency();
    int wanted = std::min<int>(max_connections, cores == 0 ? 1 : static_cast<int>(cores));
    if (wanted < 2) return 1;
    Rows r = conn.query(R"(
            select pg_catalog.count(*)
            from pg_catalog.pg_class
            where oid >= 16384)",
                        "the database's size");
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
        // The leader exports its snapshot so the workers' transactions see the same data; its own
        // transaction stays open until the commit at the end.
        Rows snapshot = conn.query("select pg_catalog.pg_export_snapshot()", "the snapshot");
        pool.add_workers(connection,
                         "begin isolation level repeatable read read only; set transaction snapshot " +
                             quote_literal(snapshot.text(0, 0)) + "; " + session_settings,
                         parts - 1);
        // Reset to the workers actually added plus the leader, since the partitioned reads below
        // split their work by parts.
        parts = static_cast<int>(pool.workers()) + 1;
    }
    // The longest reads are queued first, so that the workers start on them
    // while the leader runs the short ones; the rows are used in a fixed
    // order whatever connection read them.
    auto submit_parts = [&](Read (*read)(int, int)) {
        std::vector<size_t> tickets;
        for (int part = 0; part < parts; ++part) tickets.push_back(pool.submit(read(part, parts)));
        return tickets;
    };
    std::vector<size_t> tables = submit_parts(tables_read), indexes = submit_parts(indexes_read),
                        views = submit_parts(views_read), foreign_keys = submit_parts(foreign_keys_read),
                        routines = submit_parts(routines_read);
    size_t roles = pool.submit(roles_read()), schemas = pool.submit(schemas_read()),
           types = pool.submit(types_read()), domains = pool.submit(domains_read()),
           sequences = pool.submit(sequences_read()), aggregates = pool.submit(aggregates_read()),
           operators = pool.submit(operators_read()), casts = pool.submit(casts_read()),
           collations = pool.submit(collations_read()),
           dictionaries = pool.submit(text_search_dictionaries_read()),
           configurations = pool.submit(text_search_configurations_read()),
           triggers = pool.submit(triggers_read()), policies = pool.submit(policies_read()),
           rules = pool.submit(rules_read(parts)), statistics = pool.submit(statistics_read()),
           default_privileges = pool.submit(default_privileges_read()),
           extension_schemas = pool.submit(extension_home_schemas_read()),
           cluster_objects = pool.submit(cluster_objects_read());
    auto build = [&](size_t ticket, void (*fn)(Ctx&, std::vector<Rows>&), Ctx& ctx) {
        // The rows of each ticket are taken once and handed to its export function.
        std::vector<Rows> rows = pool.take(ticket);
        fn(ctx, rows);
    };
    Ctx ctx{tree, options, {}, {}};
    // read_roles runs first: the later steps look up role names and kind privileges from what it
    // stores in ctx.
    build(roles, read_roles, ctx);
    build(schemas, export_schemas, ctx);
    build(types, export_types, ctx);
    build(domains, export_domains, ctx);
    build(sequences, export_sequences, ctx);
    for (size_t t : tables) build(t, export_tables, ctx);
    for (size_t t : routines) build(t, export_routines, ctx);
    for (size_t t : views) build(t, export_views, ctx);
    build(aggregates, export_aggregates, ctx);
    build(operators, export_operators, ctx);
    build(casts, export_casts, ctx);
    build(collations, export_collations, ctx);
    build(dictionaries, export_text_search_dictionaries, ctx);
    build(configurations, export_text_search_configurations, ctx);
    for (size_t t : indexes) build(t, export_indexes, ctx);
    for (size_t t : foreign_keys) build(t, export_foreign_keys, ctx);
    build(triggers, export_triggers, ctx);
    build(policies, export_policies, ctx);
    build(rules, export_rules, ctx);
    build(statistics, export_statistics, ctx);
    build(default_privileges, export_default_privileges, ctx);
    // The extension schema rows are taken whether or not the option is on.
    std::vector<Rows> extension_rows = pool.take(extension_schemas);
    if (options.filter_extension_schemas) {
        auto contents = tree.schema_contents();
        for (const auto& s : extension_home_schemas(extension_rows)) {
            auto it = contents.find(s);
            if (it == contents.end()) continue;
            // A schema is dropped only when its sole entry in the tree is its schema file; schemas
            // not in the tree, such as excluded ones, are passed over.
            bool only_schema_file = it->second.size() == 1 && *it->second.begin() == ObjectKind::Schema;
            if (only_schema_file) tree.drop_schema(s);
        }
    }
    // Runs after every other object is in the tree, because it starts from the roles the tree
    // references.
    build(cluster_objects, export_cluster_objects, ctx);
    // Ends the read-only transaction opened at the start.
    conn.exec("commit");
}

}  // namespace quarl
