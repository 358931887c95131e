/*
 * Rebuilds views, materialized views and rewrite rules as SQL text. views_read and rules_read
 * build queries through lock_batches_read, and export_views and export_rules walk every Rows
 * batch. Each view's deparsed query is wrapped in create view or create materialized view with its
 * options. Column defaults, comments, owner and grants follow. Rules get their definition, their
 * enable state and a comment. Each object's text, minus those ctx.skip rejects, goes to ctx.tree.
 */
#include <map>
#include <set>
#include <string>
#include <vector>

#include "export_common.hpp"
#include "table_properties.hpp"

namespace quarl {

// Declared here so export_views can call it before its definition.
void export_view_rows(Ctx& ctx, const Rows& r);

namespace {

// A view's columns may have defaults of their own (what an insert through
// the view takes), set apart from its query.
constexpr const char* view_column_defaults_sql = R"(
            (select pg_catalog.json_agg(pg_catalog.json_build_array(
                        a.attname, pg_catalog.pg_get_expr(d.adbin, d.adrelid)) order by a.attnum)
             from pg_catalog.pg_attrdef d
                 join pg_catalog.pg_attribute a on a.attrelid = d.adrelid and a.attnum = d.adnum
             where d.adrelid = c.oid
                 and not a.attisdropped))";

}  // namespace

// share limits the rows to slice part of parts, and parts is also passed to lock_batches_read.
// column_properties is computed only for materialized views, the only kind that writes
// column_property_statements.
Read views_read(int part, int parts) {
    return lock_batches_read(
        fmt::format(R"(
            n.nspname, c.relname, c.relkind, c.relowner, c.relispopulated, pg_catalog.pg_get_viewdef(c.oid) as def,
            pg_catalog.array_to_json(c.reloptions) as options,
            pg_catalog.obj_description(c.oid, 'pg_class') as comment,
            {acl} as acl,
            {column_extras} as column_extras,
            {column_defaults} as column_defaults,
            case when c.relkind = 'm' then {column_properties} end as column_properties)",
                    fmt::arg("acl", acl_json("c.relacl", "pg_catalog.acldefault('r', c.relowner)")),
                    fmt::arg("column_extras", column_extras_sql),
                    fmt::arg("column_defaults", view_column_defaults_sql),
                    fmt::arg("column_properties", column_properties_sql)),
        fmt::format(R"(
            pg_catalog.pg_class c
                join pg_catalog.pg_namespace n on n.oid = c.relnamespace
            where c.relkind in ('v', 'm')
                and {user_namespace}
                and {not_member}{share})",
                    fmt::arg("user_namespace", user_namespace),
                    fmt::arg("not_member", not_member("pg_class", "c.oid", "'e'")),
                    fmt::arg("share", share("c.oid", part, parts))),
        "c.oid", "views", parts);
}

void export_views(Ctx& ctx, std::vector<Rows>& rows) {
    for (const auto& r : rows) export_view_rows(ctx, r);
}

void export_view_rows(Ctx& ctx, const Rows& r) {
    int nsp = r.column("nspname"), name = r.column("relname"), kind = r.column("relkind"),
        owner = r.column("relowner"), def = r.column("def"), options = r.column("options"),
        comment = r.column("comment"), acl = r.column("acl"), extras = r.column("column_extras"),
        defaults = r.column("column_defaults"), properties = r.column("column_properties"),
        populated = r.column("relispopulated");
    for (int i = 0; i < r.size(); ++i) {
        // relkind is 'm' for a materialized view; the query admits only 'v' otherwise.
        bool mat = r.text(i, kind) == "m";
        ObjectKind k = mat ? ObjectKind::MaterializedView : ObjectKind::View;
        std::string s = str(r.text(i, nsp)), n = str(r.text(i, name));
        if (ctx.skip(s, k, n)) continue;
        Roles roles;
        std::string qn = qualified_name(s, n);
        // Trailing whitespace and then a single trailing ';' are removed, so a check option or
        // "with no data" can follow the query. For example "SELECT 1;\n" becomes "SELECT 1".
        std::string body = rtrim(r.text(i, def));
        if (!body.empty() && body.back() == ';') body.pop_back();
        std::string text;
        if (mat) {
            // One made or refreshed WITH NO DATA cannot be queried until it
            // is refreshed: that is part of what it is.
            text = fmt::format("create materialized view {}{} as\n{}{};\n", qn, reloptions_clause(r, i, options), body,
                               r.text(i, populated) == "f" ? "\nwith no data" : "");
            text += column_property_statements("materialized view", qn, r.text(i, properties));
        } else {
            // A check_option value such as "local" becomes "with local check option" after the
            // query.
            std::string check = option_value(r, i, options, "check_option");
            text = fmt::format("create view {}{} as\n{}{};\n", qn, reloptions_clause(r, i, options, "check_option"),
                               body, check.empty() ? "" : "\n  with " + check + " check option");
        }
        // Defaults are set after creation with one alter statement per column.
        if (!r.null(i, defaults)) {
            for (const auto& d : json::parse(r.text(i, defaults))) {
                text += fmt::format("alter view {} alter column {} set default {};\n", qn,
                                    quote_ident(d[0].get<std::string>()), d[1].get<std::string>());
            }
        }
        std::string column_comments, column_grants;
        // column_extras fills two separate buffers. Column comments follow the view comment, and
        // column grants follow the view's own grants.
        column_extras(column_comments, column_grants, r, i, extras, qn, ctx, roles);
        text += comment_statement((mat ? "materialized view " : "view ") + qn, r, i, comment);
        text += column_comments;
        text += owner_statement(mat ? "materialized view" : "view", qn, r.oid(i, owner), ctx, roles);
        // "r" matches the acldefault kind used in views_read.
        acl_statements(text, r.text(i, acl), ctx, "", "on table " + qn, "r", "", roles);
        text += column_grants;
        ctx.tree.add(s, k, n, "", text, roles);
    }
}

// '_RETURN' is the rule that carries a view's query, which create view already writes, so it is
// excluded.
Read rules_read(int parts) {
    return lock_batches_read(
        R"(
            n.nspname, c.relname, w.rulename, pg_catalog.pg_get_ruledef(w.oid) as def, w.ev_enabled,
            pg_catalog.obj_description(w.oid, 'pg_rewrite') as comment)",
        fmt::format(R"(
            pg_catalog.pg_rewrite w
                join pg_catalog.pg_class c on c.oid = w.ev_class
                join pg_catalog.pg_namespace n on n.oid = c.relnamespace
            where w.rulename <> '_RETURN'
                and {user_namespace}
                and {exported_relation})",
                    fmt::arg("user_namespace", user_namespace), fmt::arg("exported_relation", exported_relation("c"))),
        "w.oid", "rules", parts);
}

// Columns are read by position in select-list order: 0 schema, 1 table, 2 rule name, 3 definition,
// 4 ev_enabled, 5 comment.
void export_rules(Ctx& ctx, std::vector<Rows>& rows) {
    for (const auto& r : rows) {
        for (int i = 0; i < r.size(); ++i) {
            std::string s = str(r.text(i, 0)), t = str(r.text(i, 1)), name = str(r.text(i, 2));
            // Skipping is decided on the table's name, so a rule follows its table's filter.
            if (ctx.skip(s, ObjectKind::Rule, t)) continue;
            std::string qn = qualified_name(s, t), qr = quote_ident(name);
            std::string text = rtrim(r.text(i, 3));
            // A ';' is added only when the deparsed text lacks one, so the statement never ends in
            // two.
            if (text.empty() || text.back() != ';') text += ";";
            text += "\n";
            // ev_enabled is turned into whatever statement sets the rule's firing state.
            text += firing_statement("rule", qn, qr, r.text(i, 4));
            text += comment_statement(fmt::format("rule {} on {}", qr, qn), r, i, 5);
            // The rule is filed under its table's name, with the rule name as the sub-name.
            ctx.tree.add(s, ObjectKind::Rule, t, name, text);
        }
    }
}

}  // namespace quarl
