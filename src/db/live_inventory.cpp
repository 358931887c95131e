/*
 * Reads from a live database what the rest of kelm compares against: which user objects depend on
 * which views, indexes, sequences, types, collations, text search objects and routines, the
 * overloads of each routine, each table's constraint names, each view's columns, and the cluster's
 * roles. Each query_* function runs fixed SQL on the caller's DatabaseClient through query_rows
 * and hands the rows to a matching *_from_rows function, which checks the row width and folds the
 * rows into maps keyed by ObjectKey or TableName. Dependencies come from two queries that fill one
 * map, so add_routine_dependents_from_rows must run after live_dependencies_from_rows.
 * query_live_inventory runs all of them in turn on the same connection.
 */
#include "db/live_inventory.hpp"

#include <functional>

#include <fmt/format.h>

#include "db/query.hpp"
#include "model/error.hpp"

namespace kelm {
namespace {

// The key of the file that holds each catalog object (classid, objid) of a
// user's, as names the catalog keeps them (pg_identify_object quotes the
// names that need it): a trigger's, rule's or policy's table, the view or
// materialized view of a rewrite rule, the table of a column default or a
// constraint (the table's foreign keys for a foreign key), the domain of a
// domain check, or the relation, routine, type, collation or text search
// object itself. A common table `files` (classid, objid, kind, schema, name),
// joined by catalog and OID: what initdb made never holds a user's object
// nor depends on one, so OIDs below the first one a user's object can get
// are left out. Planned once, however many times a query joins it.
constexpr std::string_view kFilesCte = R"(files (classid, objid, kind, schema, name) as materialized (
    select 'pg_catalog.pg_trigger'::pg_catalog.regclass::oid, t.oid, 'trigger', n.nspname, c.relname
        from pg_catalog.pg_trigger t
        join pg_catalog.pg_class c on c.oid = t.tgrelid
        join pg_catalog.pg_namespace n on n.oid = c.relnamespace
        where t.oid >= 16384
    union all
    select 'pg_catalog.pg_rewrite'::pg_catalog.regclass::oid, w.oid, case
                when w.rulename <> '_RETURN' then 'rule'
                when c.relkind = 'm' then 'materialized view'
                else 'view'
            end, n.nspname, c.relname
        from pg_catalog.pg_rewrite w
        join pg_catalog.pg_class c on c.oid = w.ev_class
        join pg_catalog.pg_namespace n on n.oid = c.relnamespace
        where w.oid >= 16384
    union all
    select 'pg_catalog.pg_policy'::pg_catalog.regclass::oid, y.oid, 'policy', n.nspname, c.relname
        from pg_catalog.pg_policy y
        join pg_catalog.pg_class c on c.oid = y.polrelid
        join pg_catalog.pg_namespace n on n.oid = c.relnamespace
        where y.oid >= 16384
    union all
    select 'pg_catalog.pg_proc'::pg_catalog.regclass::oid, f.oid,
            case f.prokind when 'p' then 'procedure' when 'a' then 'aggregate' else 'function' end,
            n.nspname, f.proname
        from pg_catalog.pg_proc f
        join pg_catalog.pg_namespace n on n.oid = f.pronamespace
        where f.oid >= 16384
    union all
    select 'pg_catalog.pg_class'::pg_catalog.regclass::oid, c.oid, case c.relkind
                when 'v' then 'view' when 'm' then 'materialized view' when 'i' then 'index'
                when 'I' then 'index' when 'S' then 'sequence' when 'r' then 'table' when 'p' then 'table'
                when 'c' then 'type'
            end, n.nspname, c.relname
        from pg_catalog.pg_class c
        join pg_catalog.pg_namespace n on n.oid = c.relnamespace
        where c.oid >= 16384
    union all
    select 'pg_catalog.pg_attrdef'::pg_catalog.regclass::oid, a.oid, 'table', n.nspname, c.relname
        from pg_catalog.pg_attrdef a
        join pg_catalog.pg_class c on c.oid = a.adrelid
        join pg_catalog.pg_namespace n on n.oid = c.relnamespace
        where a.oid >= 16384
    union all
    select 'pg_catalog.pg_constraint'::pg_catalog.regclass::oid, k.oid, case
                when k.contypid <> 0 then 'domain'
                when k.contype = 'f' then 'foreign key'
                else 'table'
            end, n.nspname, coalesce(c.relname, y.typname)
        from pg_catalog.pg_constraint k
        join pg_catalog.pg_namespace n on n.oid = k.connamespace
        left join pg_catalog.pg_class c on c.oid = k.conrelid
        left join pg_catalog.pg_type y on y.oid = k.contypid
        where k.oid >= 16384
    union all
    -- A relation's row type stands for its relation: what returns or holds
    -- a view's rows depends on the view.
    select 'pg_catalog.pg_type'::pg_catalog.regclass::oid, y.oid, case
                when y.typtype = 'd' then 'domain'
                when r.relkind = 'v' then 'view'
                when r.relkind = 'm' then 'materialized view'
                when r.relkind in ('r', 'p') then 'table'
                else 'type'
            end, n.nspname, y.typname
        from pg_catalog.pg_type y
        join pg_catalog.pg_namespace n on n.oid = y.typnamespace
        left join pg_catalog.pg_class r on r.oid = y.typrelid
        where y.oid >= 16384
    union all
    select 'pg_catalog.pg_collation'::pg_catalog.regclass::oid, x.oid, 'collation', n.nspname, x.collname
        from pg_catalog.pg_collation x
        join pg_catalog.pg_namespace n on n.oid = x.collnamespace
        where x.oid >= 16384
    union all
    select 'pg_catalog.pg_ts_dict'::pg_catalog.regclass::oid, x.oid, 'text search dictionary', n.nspname,
            x.dictname
        from pg_catalog.pg_ts_dict x
        join pg_catalog.pg_namespace n on n.oid = x.dictnamespace
        where x.oid >= 16384
    union all
    select 'pg_catalog.pg_ts_config'::pg_catalog.regclass::oid, x.oid, 'text search configuration', n.nspname,
            x.cfgname
        from pg_catalog.pg_ts_config x
        join pg_catalog.pg_namespace n on n.oid = x.cfgnamespace
        where x.oid >= 16384
))";

// Four columns per row: schema, routine name, identity argument list and prokind. A routine that
// belongs to an extension (an 'e' dependency) is left out here, as routine_dependents_sql leaves
// it out too. There is no ORDER BY, so the overloads under one key come in whatever order the
// server returns them.
constexpr std::string_view kRoutinesSql = R"(
select n.nspname, p.proname, pg_catalog.pg_get_function_identity_arguments(p.oid), p.prokind::text
    from pg_catalog.pg_proc p
    join pg_catalog.pg_namespace n on n.oid = p.pronamespace
    where n.nspname !~ '^pg_'
        and n.nspname <> 'information_schema'
        and not exists (
            select 1 from pg_catalog.pg_depend d where d.objid = p.oid and d.deptype = 'e'
        )
)";

// Whether the dependent `{alias}.classid`/`{alias}.objid` is a partition's
// copy of its parent's index or trigger: it goes with the parent, which
// depends on the same objects and is what a plan drops or re-creates.
std::string partition_clone(std::string_view alias) {
    // Returns a boolean SQL expression with every {0} replaced by `alias`; callers put it after
    // "and not". For partition_clone("d") it tests d.classid and d.objid: an index clone is an
    // index or partitioned index with relispartition set, and a trigger clone has a nonzero
    // tgparentid.
    return fmt::format(R"((
            ({0}.classid = 'pg_catalog.pg_class'::pg_catalog.regclass and exists (
                select 1 from pg_catalog.pg_class ci
                    where ci.oid = {0}.objid and ci.relkind in ('i', 'I') and ci.relispartition))
            or ({0}.classid = 'pg_catalog.pg_trigger'::pg_catalog.regclass and exists (
                select 1 from pg_catalog.pg_trigger ti where ti.oid = {0}.objid and ti.tgparentid <> 0))
        ))",
                       alias);
}

// A view's or materialized view's definition is its "_RETURN" rule: a
// dependent rule of that kind stands for its relation, so that a view's own
// rule (which depends on the view) drops out with the identity check and a
// view on a view is known by its key. Domains are told apart from other types.
const std::string& dependencies_sql() {
    // Built on the first call and kept in a function-local static, whose initialisation C++ runs
    // only once even across threads. Columns 0-2 are the referenced object's files key, 3-4 the
    // dependent's type and identity, and 5-7 the dependent's files key. The lateral m maps a
    // "_RETURN" rule to (pg_class, ev_class). For example, a view v2 reading v1 has a pg_depend
    // row whose objid is v2's rule; m turns it into v2 itself, so it is identified as a view and
    // keyed by v2's file. The left join on k keeps dependents that have no file, with nulls in
    // 5-7.
    static const std::string sql = fmt::format(R"(
with {}
select distinct kr.kind, kr.schema, kr.name, ot.type, o.identity, k.kind, k.schema, k.name
    from pg_catalog.pg_depend d
    left join pg_catalog.pg_rewrite w
        on d.classid = 'pg_catalog.pg_rewrite'::pg_catalog.regclass
        and w.oid = d.objid
        and w.rulename = '_RETURN'
    cross join lateral (
        select case when w.oid is null then d.classid else 'pg_catalog.pg_class'::pg_catalog.regclass end as classid,
                coalesce(w.ev_class, d.objid) as objid
    ) m
    join files kr on kr.classid = d.refclassid and kr.objid = d.refobjid
    left join files k on k.classid = m.classid and k.objid = m.objid
    cross join lateral pg_catalog.pg_identify_object(m.classid, m.objid, 0) o
    cross join lateral (
        select case
                    when o.type = 'type' and exists (
                        select 1 from pg_catalog.pg_type t where t.oid = m.objid and t.typtype = 'd'
                    ) then 'domain'
                    else o.type
                end as type
    ) ot
    where d.deptype = 'n'
        -- A fresh database holds more than a thousand dependencies on what
        -- initdb made: cut before each is identified.
        and d.refobjid >= 16384
        -- Only these catalogs hold the kinds kept below, and of relations
        -- only views, indexes and sequences: ruled out before every
        -- dependency of a large database is identified twice.
        and d.refclassid in (
            'pg_catalog.pg_class'::pg_catalog.regclass,
            'pg_catalog.pg_type'::pg_catalog.regclass,
            'pg_catalog.pg_collation'::pg_catalog.regclass,
            'pg_catalog.pg_ts_dict'::pg_catalog.regclass,
            'pg_catalog.pg_ts_config'::pg_catalog.regclass
        )
        and (
            d.refclassid <> 'pg_catalog.pg_class'::pg_catalog.regclass
            or exists (
                select 1 from pg_catalog.pg_class c
                    where c.oid = d.refobjid and c.relkind in ('v', 'm', 'i', 'I', 'S')
            )
        )
        and kr.schema !~ '^pg_'
        and kr.schema <> 'information_schema'
        and not (m.classid = d.refclassid and m.objid = d.refobjid)
        and kr.kind in ('view', 'materialized view', 'index', 'sequence', 'type', 'domain', 'collation',
                        'text search dictionary', 'text search configuration')
        and not {}
)",
                                               kFilesCte, partition_clone("m"));
    // The static string lives for the rest of the program, so the returned reference never
    // dangles.
    return sql;
}

// What depends on each routine, with the key of the file that holds the
// dependent.
const std::string& routine_dependents_sql() {
    // Same layout from column 3 on as dependencies_sql, so the same indexes 5-7 reach the
    // dependent's file key. The routine is given by schema, name and prokind rather than through
    // files. There is no "_RETURN" remapping here: a view calling a function is identified by
    // pg_identify_object as its rewrite rule, while its key comes from the files row for
    // pg_rewrite, which names the view.
    static const std::string sql = fmt::format(R"(
with {}
select distinct rn.nspname, p.proname, p.prokind::text, o.type, o.identity, k.kind, k.schema, k.name
    from pg_catalog.pg_depend d
    join pg_catalog.pg_proc p on d.refclassid = 'pg_catalog.pg_proc'::pg_catalog.regclass and p.oid = d.refobjid
    join pg_catalog.pg_namespace rn on rn.oid = p.pronamespace
    left join files k on k.classid = d.classid and k.objid = d.objid
    cross join lateral pg_catalog.pg_identify_object(d.classid, d.objid, 0) o
    where d.deptype = 'n'
        and d.refobjid >= 16384
        and rn.nspname !~ '^pg_'
        and rn.nspname <> 'information_schema'
        and not (d.classid = d.refclassid and d.objid = d.refobjid)
        and not exists (select 1 from pg_catalog.pg_depend e where e.objid = p.oid and e.deptype = 'e')
        and not {}
)",
                                               kFilesCte, partition_clone("d"));
    return sql;
}

// Only ordinary and partitioned tables, and only primary key, unique, check and exclusion
// constraints. The ORDER BY sorts names in the "C" collation, that is by bytes, whatever the
// database's collation is. live_constraints_from_rows appends in row order, so each per-table list
// comes out sorted that way.
constexpr std::string_view kConstraintsSql = R"(
select n.nspname, c.relname, k.contype::text, k.conname
    from pg_catalog.pg_constraint k
    join pg_catalog.pg_class c on c.oid = k.conrelid
    join pg_catalog.pg_namespace n on n.oid = c.relnamespace
    where n.nspname !~ '^pg_'
        and n.nspname <> 'information_schema'
        and c.relkind in ('r', 'p')
        and k.contype in ('p', 'u', 'c', 'x')
        -- The checks a table's own text lists, in its order: those it
        -- declares itself and that hold (a NOT VALID one stands apart).
        and (k.contype <> 'c' or (k.convalidated and k.conislocal))
    order by n.nspname, c.relname, k.contype, k.conname collate "C"
)";

// A type is told by its schema and name, not its oid, so that the columns
// of two databases compare.
constexpr std::string_view kViewColumnsSql = R"(
select n.nspname, c.relname, a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod),
        pg_catalog.quote_ident(tn.nspname) || '.' || pg_catalog.quote_ident(t.typname) || '(' || a.atttypmod || ')'
            || coalesce(' collate ' || pg_catalog.quote_ident(cn.nspname) || '.' || pg_catalog.quote_ident(co.collname), '')
    from pg_catalog.pg_attribute a
    join pg_catalog.pg_class c on c.oid = a.attrelid
    join pg_catalog.pg_namespace n on n.oid = c.relnamespace
    join pg_catalog.pg_type t on t.oid = a.atttypid
    join pg_catalog.pg_namespace tn on tn.oid = t.typnamespace
    left join pg_catalog.pg_collation co on co.oid = a.attcollation and a.attcollation <> t.typcollation
    left join pg_catalog.pg_namespace cn on cn.oid = co.collnamespace
    where c.relkind = 'v'
        and a.attnum > 0
        and not a.attisdropped
        and n.nspname !~ '^pg_'
        and n.nspname <> 'information_schema'
    order by n.nspname, c.relname, a.attnum
)";

// Window functions ('w') count as functions. Any other letter gives nullopt, and every caller then
// skips the row.
std::optional<ObjectKind> routine_kind(std::string_view prokind) {
    if (prokind == "a") return ObjectKind::Aggregate;
    if (prokind == "f" || prokind == "w") return ObjectKind::Function;
    if (prokind == "p") return ObjectKind::Procedure;
    return std::nullopt;
}

// The key of the file a dependent lives in, from the kind's display name.
std::optional<ObjectKey> dependent_file(const QueryRow& row, std::size_t kind, std::size_t schema, std::size_t name) {
    // A dependent with no files entry arrives as nulls from the left join and gets no key, as do
    // empty names. Otherwise the kind text is compared with the display name of each ObjectKind in
    // turn. A kind text that no display name equals also gives nullopt, so the dependent is kept
    // with a label only.
    if (!row[kind] || !row[schema] || !row[name] || row[schema]->empty() || row[name]->empty()) return std::nullopt;
    for (ObjectKind k : all_object_kinds()) {
        if (object_kind_name(k) == *row[kind]) return object_key(*row[schema], k, *row[name]);
    }
    return std::nullopt;
}

// Keeps the first occurrence and the order of arrival. SELECT DISTINCT only removes duplicates
// within one query, while both queries add to the same lists. The scan is linear, so filling one
// list costs the square of its length.
void add_dependent(std::vector<LiveDependent>& list, LiveDependent dependent) {
    for (const auto& existing : list) {
        if (existing == dependent) return;
    }
    list.push_back(std::move(dependent));
}

// For example, a 7-column row of the "dependencies" gives the message "a row of the dependencies
// has 7 column(s), not 8".
void check_width(const QueryRow& row, std::size_t columns, std::string_view what) {
    if (row.size() != columns) {
        throw Error(fmt::format("a row of the {} has {} column(s), not {}", what, row.size(), columns));
    }
}

// Mixes `value` into `seed` in place. The result depends on the order of the calls, so combining a
// then b generally differs from b then a.
void hash_combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

// Mixes schema, kind index and name, in that order. Keys differing only in kind usually hash
// apart, and equality decides the rest.
std::size_t ObjectKeyHash::operator()(const ObjectKey& key) const {
    std::size_t seed = std::hash<std::string>{}(key.schema);
    hash_combine(seed, kind_index(key.kind));
    hash_combine(seed, std::hash<std::string>{}(key.name));
    return seed;
}

// `first` is the schema and `second` the table name, as live_constraints_from_rows builds them.
std::size_t TableNameHash::operator()(const TableName& name) const {
    std::size_t seed = std::hash<std::string>{}(name.first);
    hash_combine(seed, std::hash<std::string>{}(name.second));
    return seed;
}

// Maps a kind name to ObjectKind. It accepts both "type" and "composite type" for Type. Exactly
// the nine kinds that dependencies_sql lets through for kr.kind are mapped; anything else, or an
// empty schema or name, gives nullopt.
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

// Overloads share one key, and the vector collects their argument lists. For example,
// public.f(integer) and public.f(text) give the key (public, Function, f) holding "integer" and
// "text".
LiveRoutines live_routines_from_rows(const std::vector<QueryRow>& rows) {
    LiveRoutines routines;
    for (const QueryRow& row : rows) {
        check_width(row, 4, "routines");
        const auto kind = routine_kind(column_text(row, 3));
        if (!kind) continue;  // an aggregate's support or another kind kelm does not follow
        routines[object_key(column_text(row, 0), *kind, column_text(row, 1))].push_back(column_text(row, 2));
    }
    return routines;
}

// Each dependent is labelled with its type and identity joined by a space, for example "view
// public.v2". Its key stays empty when the dependent lives in no file that dependent_file can
// name.
LiveDependencies live_dependencies_from_rows(const std::vector<QueryRow>& rows) {
    LiveDependencies dependencies;
    for (const QueryRow& row : rows) {
        check_width(row, 8, "dependencies");
        // value_or("") turns null columns into empty text, which identified_object_key rejects, so
        // such rows are skipped.
        auto referenced = identified_object_key(row[0].value_or(""), row[1].value_or(""), row[2].value_or(""));
        if (!referenced) continue;
        LiveDependent dependent;
        dependent.label = column_text(row, 3) + " " + column_text(row, 4);
        dependent.key = dependent_file(row, 5, 6, 7);
        add_dependent(dependencies[*referenced], std::move(dependent));
    }
    return dependencies;
}

// Adds into the map that live_dependencies_from_rows built, through the same add_dependent, so
// duplicates across the two queries collapse. The key carries no argument list, so all overloads
// of one name share a single list of dependents.
void add_routine_dependents_from_rows(const std::vector<QueryRow>& rows, LiveDependencies& dependencies) {
    for (const QueryRow& row : rows) {
        check_width(row, 8, "routine dependents");
        const auto kind = routine_kind(column_text(row, 2));
        if (!kind) continue;
        LiveDependent dependent;
        dependent.label = column_text(row, 3) + " " + column_text(row, 4);
        dependent.key = dependent_file(row, 5, 6, 7);
        add_dependent(dependencies[object_key(column_text(row, 0), *kind, column_text(row, 1))], std::move(dependent));
    }
}

// operator[] creates each table's entry on its first row. A table holds at most one primary key,
// so the plain assignment keeps that one name. Check names come only from validated, locally
// declared checks, as the SQL filters them.
LiveConstraints live_constraints_from_rows(const std::vector<QueryRow>& rows) {
    LiveConstraints constraints;
    for (const QueryRow& row : rows) {
        check_width(row, 4, "constraints");
        auto& names = constraints[TableName(column_text(row, 0), column_text(row, 1))];
        const std::string& type = column_text(row, 2);
        const std::string& name = column_text(row, 3);
        // Type letters other than these four cannot reach here, because the SQL filters contype.
        if (type == "c") {
            names.check.push_back(name);
        } else if (type == "u") {
            names.unique.push_back(name);
        } else if (type == "x") {
            names.exclusion.push_back(name);
        } else if (type == "p") {
            names.primary_key = name;
        }
    }
    return constraints;
}

LiveRoutines query_live_routines(DatabaseClient& client) {
    return live_routines_from_rows(query_rows(client, kRoutinesSql, 4));
}

LiveDependencies query_live_dependencies(DatabaseClient& client) {
    // Both queries return 8 columns, which matches the check_width calls in the row functions. The
    // second query merges into the map the first one returned.
    LiveDependencies dependencies = live_dependencies_from_rows(query_rows(client, dependencies_sql(), 8));
    add_routine_dependents_from_rows(query_rows(client, routine_dependents_sql(), 8), dependencies);
    return dependencies;
}

LiveConstraints query_live_constraints(DatabaseClient& client) {
    return live_constraints_from_rows(query_rows(client, kConstraintsSql, 4));
}

// There is no width check on this path. Columns are appended in attnum order under a View key. The
// third field names the type by schema, name and typmod, for example "pg_catalog.int4(-1)" for an
// integer column. It gains " collate schema.name" only when the column's collation differs from
// its type's.
ViewColumns query_view_columns(DatabaseClient& client) {
    ViewColumns views;
    for (const QueryRow& row : query_rows(client, kViewColumnsSql, 5)) {
        views[object_key(column_text(row, 0), ObjectKind::View, column_text(row, 1))].push_back(
            ViewColumn{column_text(row, 2), column_text(row, 3), column_text(row, 4)});
    }
    return views;
}

// Five queries run one after another on one connection. An Error from any of them propagates and
// the partly filled inventory is dropped.
LiveInventory query_live_inventory(DatabaseClient& client) {
    LiveInventory inventory;
    inventory.dependencies = query_live_dependencies(client);
    inventory.routines = query_live_routines(client);
    inventory.constraints = query_live_constraints(client);
    inventory.roles = query_cluster_roles(client);
    inventory.views = query_view_columns(client);
    return inventory;
}

}  // namespace kelm
