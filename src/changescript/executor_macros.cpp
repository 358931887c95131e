#include "changescript/executor_macros.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "compare/table_analysis.hpp"
#include "db/query.hpp"
#include "model/error.hpp"
#include "model/text.hpp"
#include "sql/sql.hpp"

namespace kelm {

namespace {

// The placeholder column of the remapping expression, replaced per column.
constexpr std::string_view kPlaceholderColumn = "\"COLUMN\"";

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const auto hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The COMMENT ON TYPE statement of the repository file, to be run again after
// the type was recreated. Anything else in the file (owner, grants) is left
// alone; a file that does not parse has no comment to restore.
std::optional<std::string> enum_comment_statement(std::string_view definition) {
    try {
        const ParseResult parsed = parse_sql(definition);
        for (const PgQuery__RawStmt* raw : parsed.stmts()) {
            const PgQuery__Node* node = raw->stmt;
            if (node == nullptr || node->node_case != PG_QUERY__NODE__NODE_COMMENT_STMT) continue;
            if (node->comment_stmt->objtype != PG_QUERY__OBJECT_TYPE__OBJECT_TYPE) continue;
            const auto location = raw->stmt_location < 0 ? 0 : static_cast<std::size_t>(raw->stmt_location);
            const auto length = raw->stmt_len < 0 ? 0 : static_cast<std::size_t>(raw->stmt_len);
            return fmt::format("{};", statement_source_text(definition, location, length));
        }
    } catch (const Error&) {
    }
    return std::nullopt;
}

std::string render_enum_label_lines(const std::vector<std::string>& labels) {
    std::string out;
    for (const auto& label : labels) {
        if (!out.empty()) out += ",\n";
        out += "\t\t\t\t";
        out += quote_literal(label);
    }
    return out;
}

// The enum $1.$2 as the common table `e` that the queries about it start
// with; the query follows.
std::string about_enum(std::string_view query) {
    return fmt::format(R"(
with e as (
    select t.oid from pg_catalog.pg_type t join pg_catalog.pg_namespace tn on tn.oid = t.typnamespace
        where tn.nspname = $1 and t.typname = $2
){})",
                       query);
}

// The columns of the enum $1.$2 (schema, table, column). Inherited columns
// (partitions, inheritance children) are left out: altering the column where
// it is declared rewrites them too, and PostgreSQL refuses to alter an
// inherited column on its own.
constexpr std::string_view kDependentColumns = R"(
select cn.nspname, c.relname, a.attname
    from pg_catalog.pg_attribute a
    join pg_catalog.pg_class c on c.oid = a.attrelid and c.relkind in ('r', 'p')
    join pg_catalog.pg_namespace cn on cn.oid = c.relnamespace
    join pg_catalog.pg_type t on t.oid = a.atttypid
    join pg_catalog.pg_namespace tn on tn.oid = t.typnamespace
    where tn.nspname = $1 and t.typname = $2 and a.attnum > 0 and not a.attisdropped and a.attinhcount = 0
)";

// The column that owns the sequence $1.$2 (schema, table, column).
constexpr std::string_view kOwningColumn = R"(
select m.nspname, t.relname, a.attname
    from pg_catalog.pg_class s
    join pg_catalog.pg_namespace n on n.oid = s.relnamespace
    join pg_catalog.pg_depend d on d.objid = s.oid and d.deptype = 'a'
    join pg_catalog.pg_class t on t.oid = d.refobjid
    join pg_catalog.pg_namespace m on m.oid = t.relnamespace
    join pg_catalog.pg_attribute a on a.attrelid = d.refobjid and a.attnum = d.refobjsubid
    where n.nspname = $1 and s.relname = $2 and s.relkind = 'S'
)";

// Views over the enum's columns, column defaults, check constraints and
// index expressions or predicates that name the enum's labels: the column retype cannot carry them over (they
// compare against the old type), and they would keep the old type from being
// dropped. They are dropped before and rebuilt, remapped, afterwards.
struct LabelDependents {
    std::vector<std::string> drops;
    std::vector<std::string> restores;
};

// The queries below follow about_enum (the enum's schema and name are $1 and
// $2) and return one statement (or a few, one per line) per row. A catalog
// row depends on the enum itself when an expression of it holds one of the
// enum's labels.

// The replacement type belongs to whoever runs the script; it takes over the
// live type's owner and grants, as a rename would have kept them.
constexpr std::string_view kTypeOwnerAndGrants = R"(
select pg_catalog.format('alter type %I.%I owner to %I;', tn.nspname, t.typname, pg_catalog.pg_get_userbyid(t.typowner))
        || coalesce((
            select E'\n' || pg_catalog.string_agg(pg_catalog.format('grant usage on type %I.%I to %s%s;',
                    tn.nspname, t.typname,
                    case when g.grantee = 0 then 'public'
                         else pg_catalog.quote_ident(pg_catalog.pg_get_userbyid(g.grantee)) end,
                    case when g.is_grantable then ' with grant option' else '' end), E'\n')
                from pg_catalog.aclexplode(t.typacl) g
                where g.grantee <> t.typowner), '')
    from pg_catalog.pg_type t
    join pg_catalog.pg_namespace tn on tn.oid = t.typnamespace
    where t.oid = (select oid from e)
        and (pg_catalog.pg_get_userbyid(t.typowner) <> current_user or t.typacl is not null)
)";

// Views cannot outlive a retype of a column they read, so every view that
// reads an enum column or names a label is rebuilt as well. Column 1 drops
// the view, column 2 makes it again with its options, owner, comment and
// table grants.
constexpr std::string_view kViews = R"(
select pg_catalog.format('drop view %I.%I;', n.nspname, v.relname),
        pg_catalog.format('create view %I.%I%s as %s', n.nspname, v.relname,
            coalesce(' with (' || pg_catalog.array_to_string(v.reloptions, ', ') || ')', ''),
            pg_catalog.pg_get_viewdef(v.oid))
        || E'\n' || pg_catalog.format('alter view %I.%I owner to %I;', n.nspname, v.relname,
            pg_catalog.pg_get_userbyid(v.relowner))
        || coalesce(E'\n' || pg_catalog.format('comment on view %I.%I is %L;', n.nspname, v.relname,
            pg_catalog.obj_description(v.oid, 'pg_class')), '')
        || coalesce((
            select E'\n' || pg_catalog.string_agg(pg_catalog.format('grant %s on table %I.%I to %s%s;',
                    g.privilege_type, n.nspname, v.relname,
                    case when g.grantee = 0 then 'public'
                         else pg_catalog.quote_ident(pg_catalog.pg_get_userbyid(g.grantee)) end,
                    case when g.is_grantable then ' with grant option' else '' end), E'\n')
                from pg_catalog.aclexplode(v.relacl) g
                where g.grantee <> v.relowner), '')
    from pg_catalog.pg_class v
    join pg_catalog.pg_namespace n on n.oid = v.relnamespace
    where v.relkind = 'v'
        and exists (
            select 1 from pg_catalog.pg_rewrite r
                join pg_catalog.pg_depend dep
                    on dep.classid = 'pg_catalog.pg_rewrite'::pg_catalog.regclass and dep.objid = r.oid
                where r.ev_class = v.oid
                    and ((dep.refclassid = 'pg_catalog.pg_type'::pg_catalog.regclass
                            and dep.refobjid = (select oid from e))
                        or (dep.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass
                            and exists (
                                select 1 from pg_catalog.pg_attribute a
                                    where a.attrelid = dep.refobjid and a.attnum = dep.refobjsubid
                                        and a.atttypid = (select oid from e)))))
    order by n.nspname, v.relname
)";

// Column defaults: column 1 drops one, column 2 sets it again.
constexpr std::string_view kDefaults = R"(
select pg_catalog.format('alter table %I.%I alter column %I drop default;', n.nspname, c.relname, a.attname),
        pg_catalog.format('alter table %I.%I alter column %I set default %s;', n.nspname, c.relname, a.attname,
            pg_catalog.pg_get_expr(d.adbin, d.adrelid))
    from pg_catalog.pg_attrdef d
    join pg_catalog.pg_class c on c.oid = d.adrelid
    join pg_catalog.pg_namespace n on n.oid = c.relnamespace
    join pg_catalog.pg_attribute a on a.attrelid = d.adrelid and a.attnum = d.adnum
    where exists (
        select 1 from pg_catalog.pg_depend dep
            where dep.classid = 'pg_catalog.pg_attrdef'::pg_catalog.regclass and dep.objid = d.oid
                and dep.refclassid = 'pg_catalog.pg_type'::pg_catalog.regclass and dep.refobjid = (select oid from e))
    order by n.nspname, c.relname, a.attnum
)";

// Check constraints (inherited ones go with their parent's): column 1 drops
// one, column 2 adds it again with its comment.
constexpr std::string_view kChecks = R"(
select pg_catalog.format('alter table %I.%I drop constraint %I;', n.nspname, c.relname, k.conname),
        pg_catalog.format('alter table %I.%I add constraint %I %s;', n.nspname, c.relname, k.conname,
            pg_catalog.pg_get_constraintdef(k.oid))
        || coalesce(E'\n' || pg_catalog.format('comment on constraint %I on %I.%I is %L;', k.conname, n.nspname,
            c.relname, pg_catalog.obj_description(k.oid, 'pg_constraint')), '')
    from pg_catalog.pg_constraint k
    join pg_catalog.pg_class c on c.oid = k.conrelid
    join pg_catalog.pg_namespace n on n.oid = c.relnamespace
    where k.contype = 'c' and k.coninhcount = 0
        and exists (
            select 1 from pg_catalog.pg_depend dep
                where dep.classid = 'pg_catalog.pg_constraint'::pg_catalog.regclass and dep.objid = k.oid
                    and dep.refclassid = 'pg_catalog.pg_type'::pg_catalog.regclass
                    and dep.refobjid = (select oid from e))
    order by n.nspname, c.relname, k.conname
)";

// Indexes (those of constraints, and partitions' indexes attached to a
// parent's, are rebuilt by what owns them): column 1 drops one, column 2
// makes it again with its comment. A partitioned table's index reads back as
// "ON ONLY", which would leave the partitions without theirs.
constexpr std::string_view kIndexes = R"(
select pg_catalog.format('drop index %I.%I;', n.nspname, x.relname),
        case when x.relkind = 'I'
             then pg_catalog.regexp_replace(pg_catalog.pg_get_indexdef(i.indexrelid), ' ON ONLY ', ' ON ')
             else pg_catalog.pg_get_indexdef(i.indexrelid) end
        || ';' || coalesce(E'\n' || pg_catalog.format('comment on index %I.%I is %L;', n.nspname, x.relname,
            pg_catalog.obj_description(i.indexrelid, 'pg_class')), '')
    from pg_catalog.pg_index i
    join pg_catalog.pg_class x on x.oid = i.indexrelid
    join pg_catalog.pg_namespace n on n.oid = x.relnamespace
    where exists (
            select 1 from pg_catalog.pg_depend dep
                where dep.classid = 'pg_catalog.pg_class'::pg_catalog.regclass and dep.objid = i.indexrelid
                    and dep.refclassid = 'pg_catalog.pg_type'::pg_catalog.regclass
                    and dep.refobjid = (select oid from e))
        and not exists (
            select 1 from pg_catalog.pg_constraint k
                where k.conindid = i.indexrelid and k.contype in ('p', 'u', 'x'))
        and not exists (select 1 from pg_catalog.pg_inherits h where h.inhrelid = i.indexrelid)
    order by n.nspname, x.relname
)";

// What uses the enum, its array type or an enum column of a table that the
// replacement does not carry over: every direct user but the array type, the
// tables' columns it retypes, the views it rebuilds (their columns and
// rules), and the defaults, checks and indexes it rebuilds; and what the
// server would not retype a table's enum column under (as for column_retype),
// but the views. An object that also goes with what it uses (deptype a or i)
// is left to that.
constexpr std::string_view kSwapBlockers = R"(
, types as (
    select oid from e
    union all
    select t.typarray from pg_catalog.pg_type t where t.oid = (select oid from e) and t.typarray <> 0
), users as (
    select d.classid, d.objid, d.objsubid
        from pg_catalog.pg_depend d
        where d.refclassid = 'pg_catalog.pg_type'::pg_catalog.regclass and d.refobjid in (select oid from types)
            and d.deptype = 'n'
            and not (d.classid = 'pg_catalog.pg_type'::pg_catalog.regclass and d.objid in (select oid from types))
            and not (d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass and exists (
                select 1 from pg_catalog.pg_class c
                    where c.oid = d.objid
                        and (c.relkind in ('v', 'i', 'I') or (c.relkind in ('r', 'p') and d.objsubid > 0 and exists (
                            select 1 from pg_catalog.pg_attribute a
                                where a.attrelid = c.oid and a.attnum = d.objsubid
                                    and a.atttypid = (select oid from e))))))
            and not (d.classid = 'pg_catalog.pg_rewrite'::pg_catalog.regclass and exists (
                select 1 from pg_catalog.pg_rewrite r join pg_catalog.pg_class c on c.oid = r.ev_class
                    where r.oid = d.objid and c.relkind = 'v'))
            and d.classid <> 'pg_catalog.pg_attrdef'::pg_catalog.regclass
            and not (d.classid = 'pg_catalog.pg_constraint'::pg_catalog.regclass and exists (
                select 1 from pg_catalog.pg_constraint k where k.oid = d.objid and k.contype = 'c'))
    union
    select d.classid, d.objid, d.objsubid
        from pg_catalog.pg_depend d
        join pg_catalog.pg_attribute a on a.attrelid = d.refobjid and a.attnum = d.refobjsubid
        join pg_catalog.pg_class c on c.oid = a.attrelid and c.relkind in ('r', 'p')
        where d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass and a.atttypid = (select oid from e)
            and d.deptype = 'n'
            and d.classid in ('pg_catalog.pg_rewrite'::pg_catalog.regclass, 'pg_catalog.pg_trigger'::pg_catalog.regclass,
                'pg_catalog.pg_policy'::pg_catalog.regclass, 'pg_catalog.pg_proc'::pg_catalog.regclass,
                'pg_catalog.pg_attrdef'::pg_catalog.regclass)
            and not (d.classid = 'pg_catalog.pg_rewrite'::pg_catalog.regclass and exists (
                select 1 from pg_catalog.pg_rewrite r join pg_catalog.pg_class v on v.oid = r.ev_class
                    where r.oid = d.objid and v.relkind = 'v'))
            and not exists (
                select 1 from pg_catalog.pg_depend x
                    where x.classid = d.classid and x.objid = d.objid and x.refclassid = d.refclassid
                        and x.refobjid = d.refobjid and x.refobjsubid = d.refobjsubid and x.deptype in ('a', 'i'))
    union
    select 'pg_catalog.pg_partitioned_table'::pg_catalog.regclass, p.partrelid, 0
        from pg_catalog.pg_partitioned_table p
        join pg_catalog.pg_attribute a on a.attrelid = p.partrelid
        where a.atttypid = (select oid from e) and a.attnum = any (p.partattrs::pg_catalog.int2[])
)
select case u.classid
        when 'pg_catalog.pg_partitioned_table'::pg_catalog.regclass
        then 'the partition key of ' || pg_catalog.pg_describe_object('pg_catalog.pg_class'::pg_catalog.regclass, u.objid, 0)
        else pg_catalog.pg_describe_object(u.classid, u.objid, u.objsubid) end, rn.nspname, rc.relname, true, null
    from users u
    left join pg_catalog.pg_class rc on rc.oid = case u.classid
        when 'pg_catalog.pg_class'::pg_catalog.regclass then u.objid
        when 'pg_catalog.pg_partitioned_table'::pg_catalog.regclass then u.objid
        when 'pg_catalog.pg_rewrite'::pg_catalog.regclass then (select r.ev_class from pg_catalog.pg_rewrite r where r.oid = u.objid)
        when 'pg_catalog.pg_trigger'::pg_catalog.regclass then (select t.tgrelid from pg_catalog.pg_trigger t where t.oid = u.objid)
        when 'pg_catalog.pg_policy'::pg_catalog.regclass then (select y.polrelid from pg_catalog.pg_policy y where y.oid = u.objid)
        when 'pg_catalog.pg_attrdef'::pg_catalog.regclass then (select f.adrelid from pg_catalog.pg_attrdef f where f.oid = u.objid)
        when 'pg_catalog.pg_constraint'::pg_catalog.regclass then (select k.conrelid from pg_catalog.pg_constraint k where k.oid = u.objid)
        end
    left join pg_catalog.pg_namespace rn on rn.oid = rc.relnamespace
    order by 1
)";

LabelDependents label_dependents(std::string_view schema, std::string_view name, DatabaseClient& client) {
    const std::vector<std::string> params{std::string(schema), std::string(name)};
    LabelDependents out;
    // Each row's statements, as the catalog gives them, in the drops or the
    // restores: drops of views first, then of defaults, checks and indexes;
    // restores of the type's owner first, then in the same order, views last.
    std::vector<std::string> restored_views;
    for (const auto& row : query_rows(client, about_enum(kTypeOwnerAndGrants), 1, params)) {
        out.restores.push_back(std::string(trim_white_space(column_text(row, 0))));
    }
    const std::pair<std::string_view, std::vector<std::string>*> kinds[] = {
        {kViews, &restored_views}, {kDefaults, &out.restores}, {kChecks, &out.restores}, {kIndexes, &out.restores}};
    for (const auto& [query, restores] : kinds) {
        for (const auto& row : query_rows(client, about_enum(query), 2, params)) {
            out.drops.push_back(std::string(trim_white_space(column_text(row, 0))));
            restores->push_back(std::string(trim_white_space(column_text(row, 1))));
        }
    }
    out.restores.insert(out.restores.end(), restored_views.begin(), restored_views.end());
    return out;
}

bool is_identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           (static_cast<unsigned char>(c) & 0x80) != 0;
}

// The dotted type name at the start of `text` (after blanks), each part as an
// identifier: quoted ones unquoted, unquoted ones folded to lower case.
std::vector<std::string> leading_type_name(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t')) ++i;
    for (;;) {
        std::string part;
        if (i < text.size() && text[i] == '"') {
            for (++i; i < text.size(); ++i) {
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        part += '"';
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                part += text[i];
            }
        } else {
            for (; i < text.size() && is_identifier_char(text[i]); ++i) {
                const char c = text[i];
                part += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            }
        }
        if (part.empty()) break;
        parts.push_back(std::move(part));
        if (i >= text.size() || text[i] != '.') break;
        ++i;
    }
    return parts;
}

}  // namespace

std::string remap_enum_literals(std::string_view sql, std::string_view enum_schema, std::string_view enum_name,
                                const std::vector<EnumRemapping>& remaps) {
    std::string out;
    std::size_t copied = 0;
    try {
        const auto scanned = scan_sql(sql);
        const auto tokens = scanned.tokens();
        for (std::size_t t = 0; t + 1 < tokens.size(); ++t) {
            if (tokens[t]->token != PG_QUERY__TOKEN__SCONST || tokens[t + 1]->token != PG_QUERY__TOKEN__TYPECAST) {
                continue;
            }
            const auto start = static_cast<std::size_t>(tokens[t]->start);
            const auto end = static_cast<std::size_t>(tokens[t]->end);
            const std::string_view literal = sql.substr(start, end - start);
            if (literal.size() < 2 || !literal.starts_with('\'') || !literal.ends_with('\'')) continue;
            const auto type = leading_type_name(sql.substr(static_cast<std::size_t>(tokens[t + 1]->end)));
            if (type.empty() || type.back() != enum_name || (type.size() == 2 && type.front() != enum_schema) ||
                type.size() > 2) {
                continue;
            }
            std::string value;
            for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
                value += literal[i];
                if (literal[i] == '\'') ++i;
            }
            const auto remap = std::find_if(remaps.begin(), remaps.end(),
                                            [&](const EnumRemapping& r) { return r.old_value == value; });
            if (remap == remaps.end()) continue;
            out.append(sql.substr(copied, start - copied));
            out += quote_literal(remap->new_value);
            copied = end;
        }
    } catch (const Error&) {
        // Text the scanner cannot read is left for the server to judge.
        return std::string(sql);
    }
    out.append(sql.substr(copied));
    return out;
}

std::string statement_source_text(std::string_view sql, std::size_t location, std::size_t length) {
    const std::size_t start = std::min(location, sql.size());
    const std::size_t available = sql.size() - start;
    const std::size_t count = (length == 0 || length > available) ? available : length;
    const std::size_t end = start + count;
    if (start < sql.size() && is_continuation_byte(sql[start])) return {};
    if (end < sql.size() && is_continuation_byte(sql[end])) return {};
    return std::string(trim_white_space(sql.substr(start, count)));
}

std::string enum_remove_values_sql(const macro::EnumRemoveValues& command, const RepositoryIndex& index,
                                   DatabaseClient& client) {
    const std::string& schema = command.enum_type.schema;
    const std::string& name = command.enum_type.name;
    const std::string_view definition = repository_file_for(index, schema, name, ObjectKind::Type);
    const auto labels = enum_labels(definition);
    if (!labels) throw Error(fmt::format("enum_remove_values target {}.{} is not an enum", schema, name));

    // A database that does not have the enum yet has no values to remove:
    // the plan creates the type from the repository as it stands.
    const std::vector<std::string> params{schema, name};
    if (query_rows(client, about_enum("\nselect 1 from e"), 1, params).empty()) return {};

    std::vector<DependentColumn> columns;
    for (const auto& row : query_rows(client, kDependentColumns, 3, params)) {
        columns.push_back(DependentColumn{column_text(row, 0), column_text(row, 1), column_text(row, 2)});
    }
    const auto comment = enum_comment_statement(definition);
    const LabelDependents dependents = label_dependents(schema, name, client);

    std::string expression = "case";
    for (const auto& remap : command.remaps) {
        expression += fmt::format(" when {}::text = {} then {}", kPlaceholderColumn, quote_literal(remap.old_value),
                                  quote_literal(remap.new_value));
    }
    expression += fmt::format(" else {}::text end", kPlaceholderColumn);

    const std::string replacement = qualified_name(schema, fmt::format("{}__kelm_new", name));
    const std::string original = qualified_name(schema, name);

    std::vector<std::string> statements = dependents.drops;
    statements.push_back(
        fmt::format("create type {}\n\tas\t\tenum (\n{}\n\t\t\t);", replacement, render_enum_label_lines(*labels)));
    for (const auto& column : columns) {
        const std::string quoted = quote_ident(column.column);
        statements.push_back(fmt::format("alter table {0} alter column {1} type {2} using ({3})::{2};",
                                         qualified_name(column.schema, column.table), quoted, replacement,
                                         replace_all(expression, kPlaceholderColumn, quoted)));
    }
    statements.push_back(fmt::format("drop type {};", original));
    statements.push_back(fmt::format("alter type {} rename to {};", replacement, quote_ident(name)));
    for (const auto& restore : dependents.restores) {
        statements.push_back(remap_enum_literals(restore, schema, name, command.remaps));
    }
    if (comment) statements.push_back(*comment);

    std::string out;
    for (const auto& statement : statements) {
        if (!out.empty()) out += "\n";
        out += statement;
    }
    return out;
}

std::string enum_swap_blockers_query() { return about_enum(kSwapBlockers); }

std::string enum_add_value_sql(const macro::EnumAddValue& command, const RepositoryIndex& index,
                               DatabaseClient& client) {
    const std::string& schema = command.enum_type.schema;
    const std::string& name = command.enum_type.name;
    std::string placement;
    const auto wanted = enum_labels(repository_file_for(index, schema, name, ObjectKind::Type));
    const auto at = wanted ? std::find(wanted->begin(), wanted->end(), command.value) : std::vector<std::string>::const_iterator{};
    if (wanted && at != wanted->end()) {
        const std::vector<std::string> live = query_strings(
            client, fmt::format("select\t\t\t\"e\".\"enumlabel\"\n\tfrom\t\t\"pg_catalog\".\"pg_enum\" as \"e\"\n"
                                "\tjoin\t\t\"pg_catalog\".\"pg_type\" as \"t\" on \"t\".\"oid\" = \"e\".\"enumtypid\"\n"
                                "\tjoin\t\t\"pg_catalog\".\"pg_namespace\" as \"n\" on \"n\".\"oid\" = \"t\".\"typnamespace\"\n"
                                "\twhere\t\t\"n\".\"nspname\" = {} and \"t\".\"typname\" = {}\n"
                                "\torder by\t\"e\".\"enumsortorder\"",
                                quote_literal(schema), quote_literal(name)));
        auto is_live = [&](const std::string& label) { return std::find(live.begin(), live.end(), label) != live.end(); };
        auto next = std::find_if(at + 1, wanted->end(), is_live);
        if (next != wanted->end()) {
            placement = " before " + quote_literal(*next);
        } else {
            auto previous = std::find_if(std::make_reverse_iterator(at), wanted->rend(), is_live);
            if (previous != wanted->rend()) placement = " after " + quote_literal(*previous);
        }
    }
    return fmt::format("alter type {} add value {}{};", qualified_name(schema, name), quote_literal(command.value),
                       placement);
}

std::string sequence_sync_sql(const macro::SequenceSync& command, DatabaseClient& client) {
    const std::string& schema = command.sequence.schema;
    const std::string& name = command.sequence.name;
    const auto rows = query_rows(client, kOwningColumn, 3, {schema, name});
    if (rows.empty()) {
        // A sequence the plan makes (a serial column the repository adds)
        // does not exist yet: the plan runs after the change scripts.
        if (query_rows(client, "select 1 from pg_catalog.pg_class as c join pg_catalog.pg_namespace as n "
                               "on n.oid = c.relnamespace where n.nspname = $1 and c.relname = $2 and c.relkind = 'S'",
                       1, {schema, name})
                .empty()) {
            throw Error(fmt::format("sequence {}.{} does not exist when this line runs (a sequence the repository "
                                    "adds is created by the plan, after the change scripts)",
                                    schema, name));
        }
        throw Error(fmt::format("sequence {}.{} is not owned by a column; use sequence_set", schema, name));
    }
    const std::vector<std::string> pieces{column_text(rows.front(), 0), column_text(rows.front(), 1),
                                          column_text(rows.front(), 2)};
    return fmt::format(
        "\n"
        "select\t\t\t\"setval\" (\n"
        "\t\t\t\t{},\n"
        "\t\t\t\tcoalesce (\n"
        "\t\t\t\t\t(\n"
        "\t\t\t\t\t\tselect\t\t\t\"max\" ({})\n"
        "\t\t\t\t\t\t\tfrom\t\t{}\n"
        "\t\t\t\t\t),\n"
        "\t\t\t\t\t1\n"
        "\t\t\t\t)\n"
        "\t\t\t);\n",
        quote_literal(qualified_name(schema, name)), quote_ident(pieces[2]), qualified_name(pieces[0], pieces[1]));
}

}  // namespace kelm
