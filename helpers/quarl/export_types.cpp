/*
 * Rebuilds user-defined enum, composite and range types, and domains, as SQL text taken from the
 * PostgreSQL catalogs. types_read and domains_read each build one query. Nested subselects in that
 * query pack per-object detail into JSON: enum labels, composite attributes, range settings and
 * domain constraints. export_types and export_domains read the first Rows result and parse that
 * JSON. From it they write a create statement, then owner, comment and grant statements. Objects
 * rejected by ctx.skip are dropped, and each remaining text is added to ctx.tree with the roles it
 * names.
 */
#include <map>
#include <set>
#include <string>
#include <vector>

#include "export_common.hpp"

namespace quarl {

// The composite filter keeps only types whose pg_class row has relkind 'c', so the row types of
// tables and views are left out. Each JSON array has a fixed layout that export_types reads by
// index. An attribute is [name, type, collation or null, comment]. A range is [subtype, opclass,
// collation, canonical, subtype_diff, multirange]. An attribute's collation is filled only when it
// differs from its type's default. A range's opclass is filled only when it is not the default
// one.
Read types_read() {
    return query_read(
        fmt::format(R"(
            select n.nspname, t.typname, t.typtype, t.typowner,
                pg_catalog.obj_description(t.oid, 'pg_type') as comment,
                {acl} as acl,
                case when t.typtype = 'e' then
                    (select pg_catalog.json_agg(e.enumlabel order by e.enumsortorder)
                     from pg_catalog.pg_enum e
                     where e.enumtypid = t.oid)
                end as labels,
                case when t.typtype = 'c' then
                    (select pg_catalog.json_agg(pg_catalog.json_build_array(
                                a.attname,
                                pg_catalog.format_type(a.atttypid, a.atttypmod),
                                case when a.attcollation <> at.typcollation then
                                    (select pg_catalog.json_build_array(cn.nspname, co.collname)
                                     from pg_catalog.pg_collation co
                                         join pg_catalog.pg_namespace cn on cn.oid = co.collnamespace
                                     where co.oid = a.attcollation)
                                end,
                                pg_catalog.col_description(a.attrelid, a.attnum)) order by a.attnum)
                     from pg_catalog.pg_attribute a
                         join pg_catalog.pg_type at on at.oid = a.atttypid
                     where a.attrelid = t.typrelid
                         and a.attnum > 0
                         and not a.attisdropped)
                end as attributes,
                case when t.typtype = 'r' then
                    (select pg_catalog.json_build_array(
                                pg_catalog.format_type(rg.rngsubtype, null),
                                (select pg_catalog.json_build_array(on_.nspname, oc.opcname)
                                 from pg_catalog.pg_opclass oc
                                     join pg_catalog.pg_namespace on_ on on_.oid = oc.opcnamespace
                                 where oc.oid = rg.rngsubopc
                                     and not oc.opcdefault),
                                case when rg.rngcollation <> 0 and rg.rngcollation <> st.typcollation then
                                    (select pg_catalog.json_build_array(cn.nspname, co.collname)
                                     from pg_catalog.pg_collation co
                                         join pg_catalog.pg_namespace cn on cn.oid = co.collnamespace
                                     where co.oid = rg.rngcollation)
                                end,
                                case when rg.rngcanonical <> 0 then rg.rngcanonical::pg_catalog.regproc::text end,
                                case when rg.rngsubdiff <> 0 then rg.rngsubdiff::pg_catalog.regproc::text end,
                                (select pg_catalog.json_build_array(mn.nspname, mt.typname)
                                 from pg_catalog.pg_type mt
                                     join pg_catalog.pg_namespace mn on mn.oid = mt.typnamespace
                                 where mt.oid = rg.rngmultitypid))
                     from pg_catalog.pg_range rg
                         join pg_catalog.pg_type st on st.oid = rg.rngsubtype
                     where rg.rngtypid = t.oid)
                end as range
            from pg_catalog.pg_type t
                join pg_catalog.pg_namespace n on n.oid = t.typnamespace
            where {user_namespace}
                and (t.typtype in ('e', 'r')
                     or (t.typtype = 'c'
                         and (select c.relkind from pg_catalog.pg_class c where c.oid = t.typrelid) = 'c'))
                and {not_member})",
                    fmt::arg("acl", acl_json("t.typacl", "pg_catalog.acldefault('T', t.typowner)")),
                    fmt::arg("user_namespace", user_namespace),
                    fmt::arg("not_member", not_member("pg_type", "t.oid", "'e'"))),
        "types");
}

// Only rows.at(0) is read, and at throws std::out_of_range if the vector is empty.
void export_types(Ctx& ctx, std::vector<Rows>& rows) {
    const Rows& r = rows.at(0);
    // Column positions are looked up by name once, outside the loop.
    int nsp = r.column("nspname"), name = r.column("typname"), typtype = r.column("typtype"),
        owner = r.column("typowner"), comment = r.column("comment"), acl = r.column("acl"),
        labels = r.column("labels"), attributes = r.column("attributes"), range = r.column("range");
    for (int i = 0; i < r.size(); ++i) {
        std::string s = str(r.text(i, nsp)), n = str(r.text(i, name));
        if (ctx.skip(s, ObjectKind::Type, n)) continue;
        // The same roles object is passed to owner_statement and acl_statements and is then stored
        // with the text.
        Roles roles;
        std::string qn = qualified_name(s, n);
        std::string text;
        // The query admits only 'e', 'c' and 'r', so the final else handles ranges.
        char tt = r.text(i, typtype)[0];
        if (tt == 'e') {
            // json_agg over no rows gives SQL null, which is read as an empty list. That case
            // writes "create type qn as enum ();".
            json l = json::parse(r.null(i, labels) ? std::string_view("[]") : r.text(i, labels));
            text = fmt::format("create type {} as enum (", qn);
            // Labels "a" and "b" give "(\n\t'a',\n\t'b'\n);": the first label is preceded only by
            // "\n\t", and each later one by ",\n\t".
            for (size_t k = 0; k < l.size(); ++k) {
                text += k ? ",\n\t" : "\n\t";
                text += quote_literal(l[k].get<std::string>());
            }
            text += l.empty() ? ");\n" : "\n);\n";
        } else if (tt == 'c') {
            json a = json::parse(r.null(i, attributes) ? std::string_view("[]") : r.text(i, attributes));
            text = fmt::format("create type {} as (", qn);
            // Column comments are gathered apart from the definition and appended after the
            // closing ");", since the columns must exist before they can be commented.
            std::string comments;
            for (size_t k = 0; k < a.size(); ++k) {
                std::string an = a[k][0].get<std::string>();
                text += k ? ",\n\t" : "\n\t";
                // Collation and comment are passed through as JSON values, which may be null.
                text += quote_ident(an) + " " + a[k][1].get<std::string>() + collate_clause(a[k][2]);
                comments += comment_statement("column " + qn + "." + quote_ident(an), a[k][3]);
            }
            text += a.empty() ? ");\n" : "\n);\n";
            text += comments;
        } else {
            // The range array is indexed by position, g[0] through g[5], in the order the query
            // builds it.
            json g = json::parse(r.text(i, range));
            text = fmt::format("create type {} as range (\n\tsubtype = {}", qn, g[0].get<std::string>());
            if (!g[1].is_null()) {
                text += ",\n\tsubtype_opclass = " +
                        qualified_name(g[1][0].get<std::string>(), g[1][1].get<std::string>());
            }
            if (!g[2].is_null()) {
                text += ",\n\tcollation = " + qualified_name(g[2][0].get<std::string>(), g[2][1].get<std::string>());
            }
            // regproc text gives the function's name, schema-qualified where needed, so no quoting
            // is added here.
            if (!g[3].is_null()) text += ",\n\tcanonical = " + g[3].get<std::string>();
            if (!g[4].is_null()) text += ",\n\tsubtype_diff = " + g[4].get<std::string>();
            if (!g[5].is_null()) {
                // Only a name other than the one PostgreSQL derives is written.
                std::string mn = g[5][1].get<std::string>();
                // Range "floatrange" gives "floatmultirange", because only the first "range" is
                // replaced. "mytype" has no "range" and gives "mytype_multirange".
                std::string derived = n;
                if (auto p = derived.find("range"); p != std::string::npos) {
                    derived.replace(p, 5, "multirange");
                } else {
                    derived += "_multirange";
                }
                // The name is also written when the multirange sits in a different schema from the
                // range, even if its name matches the derived one.
                if (g[5][0].get<std::string>() != s || mn != derived) {
                    text += ",\n\tmultirange_type_name = " + qualified_name(g[5][0].get<std::string>(), mn);
                }
            }
            text += "\n);\n";
        }
        // Owner, comment and grant statements follow the create statement, because each refers to
        // the type by name.
        text += owner_statement("type", qn, r.oid(i, owner), ctx, roles);
        text += comment_statement("type " + qn, r, i, comment);
        // "T" is the ACL object kind the query also passes to acldefault, so the default
        // privileges are described with the same code.
        acl_statements(text, r.text(i, acl), ctx, "", "on type " + qn, "T", "", roles);
        ctx.tree.add(s, ObjectKind::Type, n, "", text, roles);
    }
}

// A domain's collation is reported only when it differs from the base type's. The default
// expression is deparsed by pg_get_expr. Constraints are ordered by name under collate "C", so
// their order does not depend on the database's collation. Each constraint is [name, definition,
// comment, validated].
Read domains_read() {
    return query_read(
        fmt::format(R"(
            select n.nspname, t.typname, t.typowner,
                pg_catalog.format_type(t.typbasetype, t.typtypmod) as base,
                case when t.typcollation <> bt.typcollation then
                    (select pg_catalog.json_build_array(cn.nspname, co.collname)
                     from pg_catalog.pg_collation co
                         join pg_catalog.pg_namespace cn on cn.oid = co.collnamespace
                     where co.oid = t.typcollation)
                end as collation,
                pg_catalog.pg_get_expr(t.typdefaultbin, 'pg_catalog.pg_type'::pg_catalog.regclass) as deflt,
                t.typnotnull,
                pg_catalog.obj_description(t.oid, 'pg_type') as comment,
                {acl} as acl,
                (select pg_catalog.json_agg(pg_catalog.json_build_array(
                            k.conname,
                            pg_catalog.pg_get_constraintdef(k.oid),
                            pg_catalog.obj_description(k.oid, 'pg_constraint'),
                            k.convalidated) order by k.conname collate "C")
                 from pg_catalog.pg_constraint k
                 where k.contypid = t.oid) as constraints
            from pg_catalog.pg_type t
                join pg_catalog.pg_namespace n on n.oid = t.typnamespace
                join pg_catalog.pg_type bt on bt.oid = t.typbasetype
            where t.typtype = 'd'
                and {user_namespace}
                and {not_member})",
                    fmt::arg("acl", acl_json("t.typacl", "pg_catalog.acldefault('T', t.typowner)")),
                    fmt::arg("user_namespace", user_namespace),
                    fmt::arg("not_member", not_member("pg_type", "t.oid", "'e'"))),
        "domains");
}

// Reads only rows.at(0). Each domain gives a create domain statement, then unvalidated
// constraints, owner, the domain comment, constraint comments and grants, in that order.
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
        // The first character of collate_clause's result is dropped so the clause can open its own
        // indented line.
        if (!r.null(i, coll)) text += "\n\t" + collate_clause(json::parse(r.text(i, coll))).substr(1);
        if (!r.null(i, deflt)) text += fmt::format("\n\tdefault {}", r.text(i, deflt));
        if (r.flag(i, notnull)) text += "\n\tnot null";
        std::string comments, not_valid;
        if (!r.null(i, cons)) {
            for (const auto& c : json::parse(r.text(i, cons))) {
                std::string cn = quote_ident(c[0].get<std::string>());
                // Validated constraints go inline in create domain. Unvalidated ones are added
                // afterwards by alter domain, which can add a constraint without checking it.
                if (c[3].get<bool>()) {
                    text += fmt::format("\n\tconstraint {} {}", cn, c[1].get<std::string>());
                } else {
                    not_valid += fmt::format("alter domain {} add constraint {} {};\n", qn, cn, c[1].get<std::string>());
                }
                // Comments are gathered for every constraint, whether written inline or not. They
                // are appended after the domain comment, once all constraints exist.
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

}  // namespace quarl
