/*
 * Reads tables, indexes, foreign keys, triggers, row-level policies and extended statistics from
 * the PostgreSQL catalog and turns each into the SQL that recreates it, filed in ctx.tree. Each
 * kind pairs a *_read that builds its catalog query, some split into shares by oid through share,
 * with an export_* that walks the rows, drops what ctx.skip rejects and assembles a create
 * statement followed by comment, owner, grant and other alter statements. A table arrives as one
 * row whose columns, constraints, parents and identity sequences are JSON arrays unpacked by
 * position, so the order of values in the query and the indexes used in export_tables must stay in
 * step. Roles gathers the roles named by each entry's owner and grant statements.
 */
#include <map>
#include <set>
#include <string>
#include <vector>

#include "export_common.hpp"
#include "table_properties.hpp"

namespace quarl {

namespace {

// Identity options that differ from what PostgreSQL chooses by itself,
// the sequence's name among them when it is not the one the server gives
// `table`'s `column`.
std::string identity_options(const json& seq, const std::string& type, const std::string& schema,
                             const std::string& table, const std::string& column) {
    // A null seq, where no sequence was found for the identity column, gives no options.
    if (seq.is_null()) return {};
    // Accepts a value as either a JSON string or a JSON integer.
    auto num = [](const json& v) { return v.is_string() ? std::stoll(v.get<std::string>()) : v.get<long long>(); };
    // Positions follow the query's array: start, increment, min, max, cache, cycle, then schema,
    // name, comment and ACL.
    long long start = num(seq[0]), inc = num(seq[1]), min = num(seq[2]), max = num(seq[3]), cache = num(seq[4]);
    bool cycle = seq[5].get<bool>();
    // Any type other than smallint and integer is given bigint's range.
    long long tmax = type == "smallint" ? 32767LL : type == "integer" ? 2147483647LL : 9223372036854775807LL;
    long long tmin = type == "smallint" ? -32768LL : type == "integer" ? -2147483648LL : (-9223372036854775807LL - 1);
    // Defaults for an ascending sequence are min 1, max the type's maximum and start at min; for a
    // descending one min the type's minimum, max -1 and start at max. E.g. an integer column with
    // increment 1, min 1, max 2147483647 and start 1 writes none of these.
    long long dmin = inc > 0 ? 1 : tmin, dmax = inc > 0 ? tmax : -1, dstart = inc > 0 ? min : max;
    std::vector<std::string> opts;
    const std::string sequence_schema = seq[6].get<std::string>(), sequence = seq[7].get<std::string>();
    // The name is written when its schema differs from the table's or it is not table_column_seq;
    // e.g. table t, column id expects t_id_seq.
    if (sequence_schema != schema || sequence != table + "_" + column + "_seq") {
        opts.push_back("sequence name " + qualified_name(sequence_schema, sequence));
    }
    if (inc != 1) opts.push_back(fmt::format("increment by {}", inc));
    if (min != dmin) opts.push_back(fmt::format("minvalue {}", min));
    if (max != dmax) opts.push_back(fmt::format("maxvalue {}", max));
    if (start != dstart) opts.push_back(fmt::format("start with {}", start));
    // A cache of 1 is treated as the default and left out.
    if (cache != 1) opts.push_back(fmt::format("cache {}", cache));
    if (cycle) opts.push_back("cycle");
    // With nothing to write there are no parentheses at all.
    if (opts.empty()) return {};
    std::string out = " (";
    // Options are space-separated, e.g. " (increment by 5 cache 10)".
    for (size_t k = 0; k < opts.size(); ++k) out += (k ? " " : "") + opts[k];
    return out + ")";
}

// The definition of a constraint with the storage of its index, which
// pg_get_constraintdef leaves out (an exclusion's options excepted): the
// index's options and tablespace go
// after the column list (and INCLUDE), before DEFERRABLE, INITIALLY or an
// exclusion's WHERE.
std::string with_index_storage(const std::string& def, const json& options, const json& tablespace) {
    // If neither index options nor a tablespace add text, def is returned unchanged.
    std::string clause = reloptions_clause(options);
    if (tablespace.is_string()) clause += " using index tablespace " + quote_ident(tablespace.get<std::string>());
    if (clause.empty()) return def;
    // Defaults to the end of def, so the clause is appended when no keyword is found.
    std::size_t at = def.size();
    int depth = 0;
    char quote = 0;  // the quote character of the literal or name inside which i is
    for (std::size_t i = 0; i < def.size(); ++i) {
        const char ch = def[i];
        // Inside quotes every character up to the matching quote is passed over, so keywords
        // inside literals or names are never matched; a doubled quote closes and at once reopens
        // the quote, keeping the scan inside.
        if (quote) {
            if (ch == quote) quote = 0;
            continue;
        }
        if (ch == '\'' || ch == '"') {
            quote = ch;
            continue;
        }
        // depth counts open parentheses so that only spaces outside every parenthesis are tested.
        if (ch == '(') ++depth;
        if (ch == ')') --depth;
        if (depth != 0 || ch != ' ') continue;
        const std::string_view rest = std::string_view(def).substr(i);
        // The first top-level space followed by one of these keywords is where the clause goes;
        // e.g. "PRIMARY KEY (id) DEFERRABLE" with " using index tablespace fast" gives "PRIMARY
        // KEY (id) using index tablespace fast DEFERRABLE".
        if (rest.starts_with(" DEFERRABLE") || rest.starts_with(" NOT DEFERRABLE") || rest.starts_with(" INITIALLY") ||
            rest.starts_with(" WHERE ")) {
            at = i;
            break;
        }
    }
    return def.substr(0, at) + clause + def.substr(at);
}

}  // namespace

// With parts > 1 adds a condition keeping rows whose oid modulo parts is part, e.g. share("c.oid",
// 2, 4) gives " and c.oid::pg_catalog.int8 % 4 = 2"; with parts 0 or 1 it adds nothing.
std::string share(const char* oid, int part, int parts) {
    return parts > 1 ? fmt::format(" and {}::pg_catalog.int8 % {} = {}", oid, parts, part) : std::string();
}

// An inherited column's own default and NOT NULL, where they are not its
// first parent's: `c` is a row of the columns read, whose last value holds
// the parent's default and NOT NULL.
std::string inherited_column_statements(const std::string& table, const json& c) {
    // c[9] is the query's [default, not null] pair from the first parent having a column of the
    // same name, null when there is none.
    const json& parent = c[9];
    if (!parent.is_array()) return {};
    const std::string column = quote_ident(c[0].get<std::string>());
    // Generated and identity columns skip the default comparison.
    const bool generated = !json_text(c[5]).empty() || !json_text(c[4]).empty();
    std::string out;
    // The JSON values are compared directly, so two nulls are equal; e.g. a parent default of 0
    // and none on the child gives "drop default".
    if (!generated && c[3] != parent[0]) {
        // ONLY: the table's own partitions or children have their own.
        out += c[3].is_null() ? fmt::format("alter table only {} alter column {} drop default;\n", table, column)
                              : fmt::format("alter table only {} alter column {} set default {};\n", table, column,
                                            c[3].get<std::string>());
    }
    // NOT NULL is only ever added here, when the child has it and the parent does not; without
    // ONLY the statement also reaches the table's children.
    if (c[2].get<bool>() && !parent[1].get<bool>()) {
        out += fmt::format("alter table {} alter column {} set not null;\n", table, column);
    }
    return out;
}

Read tables_read(int part, int parts) {
    // Reads relkind 'r' and 'p'. options joins the table's reloptions with its TOAST table's, each
    // prefixed "toast.". Each columns entry is [name, type, not null, default, identity,
    // generated, collation when not the type's, is local, identity sequence, first parent's
    // default and not null]. Each constraints entry is [name, definition, comment, validated,
    // index options for primary and unique keys, index tablespace], ordered by name under
    // collation "C"; only local primary, unique, check and exclusion constraints with no parent
    // constraint are read.
    return query_read(
        fmt::format(R"(
            select n.nspname, c.relname, c.relkind, c.relpersistence, c.relowner, c.relrowsecurity,
                c.relforcerowsecurity, c.relispartition,
                pg_catalog.array_to_json(
                    c.reloptions || (select pg_catalog.array_agg('toast.' operator(pg_catalog.||) o)
                                     from pg_catalog.pg_class tc, pg_catalog.unnest(tc.reloptions) o
                                     where tc.oid = c.reltoastrelid)) as options,
                pg_catalog.obj_description(c.oid, 'pg_class') as comment,
                {acl} as acl,
                case when c.relkind = 'p' then pg_catalog.pg_get_partkeydef(c.oid) end as partkey,
                (select pg_catalog.json_build_array(tn.nspname, t.typname)
                 from pg_catalog.pg_type t
                     join pg_catalog.pg_namespace tn on tn.oid = t.typnamespace
                 where t.oid = c.reloftype) as oftype,
                case when c.relispartition then pg_catalog.pg_get_expr(c.relpartbound, c.oid) end as partbound,
                (select pg_catalog.json_agg(pg_catalog.json_build_array(pn.nspname, p.relname) order by i.inhseqno)
                 from pg_catalog.pg_inherits i
                     join pg_catalog.pg_class p on p.oid = i.inhparent
                     join pg_catalog.pg_namespace pn on pn.oid = p.relnamespace
                 where i.inhrelid = c.oid) as parents,
                (select pg_catalog.json_agg(pg_catalog.json_build_array(
                            a.attname,
                            pg_catalog.format_type(a.atttypid, a.atttypmod),
                            a.attnotnull,
                            pg_catalog.pg_get_expr(d.adbin, d.adrelid),
                            a.attidentity,
                            a.attgenerated,
                            case when a.attcollation <> (select t.typcollation
                                                         from pg_catalog.pg_type t
                                                         where t.oid = a.atttypid) then
                                (select pg_catalog.json_build_array(cn.nspname, co.collname)
                                 from pg_catalog.pg_collation co
                                     join pg_catalog.pg_namespace cn on cn.oid = co.collnamespace
                                 where co.oid = a.attcollation)
                            end,
                            a.attislocal,
                            case when a.attidentity <> '' then
                                (select pg_catalog.json_build_array(
                                            s.seqstart, s.seqincrement, s.seqmin, s.seqmax, s.seqcache, s.seqcycle,
                                            sn.nspname, sc.relname,
                                            pg_catalog.obj_description(sc.oid, 'pg_class'),
                                            {identity_sequence_acl})
                                 from pg_catalog.pg_depend dp
                                     join pg_catalog.pg_sequence s on s.seqrelid = dp.objid
                                     join pg_catalog.pg_class sc on sc.oid = s.seqrelid
                                     join pg_catalog.pg_namespace sn on sn.oid = sc.relnamespace
                                 where dp.classid = 'pg_catalog.pg_class'::pg_catalog.regclass
                                     and dp.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass
                                     and dp.refobjid = a.attrelid
                                     and dp.refobjsubid = a.attnum
                                     and dp.deptype = 'i')
                            end,
                            -- What an inherited column's first parent gives it: its own
                            -- default and NOT NULL are written when they differ.
                            (select pg_catalog.json_build_array(pg_catalog.pg_get_expr(pd.adbin, pd.adrelid),
                                                                pa.attnotnull)
                             from pg_catalog.pg_inherits pi
                                 join pg_catalog.pg_attribute pa on pa.attrelid = pi.inhparent
                                     and pa.attname = a.attname
                                 left join pg_catalog.pg_attrdef pd on pd.adrelid = pa.attrelid
                                     and pd.adnum = pa.attnum
                             where pi.inhrelid = c.oid
                             order by pi.inhseqno
                             limit 1)) order by a.attnum)
                 from pg_catalog.pg_attribute a
                     left join pg_catalog.pg_attrdef d on d.adrelid = a.attrelid and d.adnum = a.attnum
                 where a.attrelid = c.oid
                     and a.attnum > 0
                     and not a.attisdropped) as columns,
                {column_extras} as column_extras,
                (select pg_catalog.json_agg(pg_catalog.json_build_array(
                            k.conname,
                            pg_catalog.pg_get_constraintdef(k.oid),
                            pg_catalog.obj_description(k.oid, 'pg_constraint'),
                            k.convalidated,
                            case when k.contype in ('p', 'u') then pg_catalog.array_to_json(ki.reloptions) end,
                            kt.spcname) order by k.conname collate "C")
                 from pg_catalog.pg_constraint k
                     left join pg_catalog.pg_class ki on ki.oid = k.conindid
                     left join pg_catalog.pg_tablespace kt on kt.oid = ki.reltablespace
                 where k.conrelid = c.oid
                     and k.contype in ('p', 'u', 'c', 'x')
                     and k.conislocal
                     and k.conparentid = 0) as constraints,
                (select pg_catalog.json_agg(pg_catalog.json_build_array(sn.nspname, s.relname, a.attname)
                                            order by sn.nspname collate "C", s.relname collate "C")
                 from pg_catalog.pg_depend dp
                     join pg_catalog.pg_class s on s.oid = dp.objid and s.relkind = 'S'
                     join pg_catalog.pg_namespace sn on sn.oid = s.relnamespace
                     join pg_catalog.pg_attribute a on a.attrelid = dp.refobjid and a.attnum = dp.refobjsubid
                 where dp.classid = 'pg_catalog.pg_class'::pg_catalog.regclass
                     and dp.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass
                     and dp.refobjid = c.oid
                     and dp.refobjsubid > 0
                     and dp.deptype = 'a') as owned_sequences,
                c.relreplident,
                {column_properties} as column_properties,
                {index_marks} as index_marks
            from pg_catalog.pg_class c
                join pg_catalog.pg_namespace n on n.oid = c.relnamespace
            where c.relkind in ('r', 'p')
                and {user_namespace}
                and {not_member}{share})",
                    fmt::arg("acl", acl_json("c.relacl", "pg_catalog.acldefault('r', c.relowner)")),
                    fmt::arg("identity_sequence_acl", acl_json("sc.relacl", "pg_catalog.acldefault('s', sc.relowner)")),
                    fmt::arg("column_extras", column_extras_sql),
                    fmt::arg("column_properties", column_properties_sql),
                    fmt::arg("index_marks", constraint_index_marks_sql),
                    fmt::arg("user_namespace", user_namespace),
                    fmt::arg("not_member", not_member("pg_class", "c.oid", "'e'")),
                    fmt::arg("share", share("c.oid", part, parts))),
        "tables");
}

void export_tables(Ctx& ctx, std::vector<Rows>& rows) {
    // Only the first result is used; rows.at throws std::out_of_range if rows is empty.
    const Rows& r = rows.at(0);
    int nsp = r.column("nspname"), name = r.column("relname"), persistence = r.column("relpersistence"),
        owner = r.column("relowner"), rls = r.column("relrowsecurity"), force_rls = r.column("relforcerowsecurity"),
        is_partition = r.column("relispartition"), options = r.column("options"), comment = r.column("comment"),
        acl = r.column("acl"), partkey = r.column("partkey"), partbound = r.column("partbound"),
        parents = r.column("parents"), columns = r.column("columns"), extras = r.column("column_extras"),
        constraints = r.column("constraints"), owned = r.column("owned_sequences"),
        replident = r.column("relreplident"), properties = r.column("column_properties"),
        index_marks = r.column("index_marks"), oftype = r.column("oftype");
    for (int i = 0; i < r.size(); ++i) {
        std::string s = str(r.text(i, nsp)), n = str(r.text(i, name));
        if (ctx.skip(s, ObjectKind::Table, n)) continue;
        Roles roles;
        std::string qn = qualified_name(s, n);
        bool partition = r.flag(i, is_partition);
        // A typed table's columns are its type's: only their options are its own.
        const json of = r.null(i, oftype) ? json() : json::parse(r.text(i, oftype));
        // Parents are ordered by inhseqno, so par[0] is the first parent, the one a partition is
        // "partition of".
        json par = r.null(i, parents) ? json::array() : json::parse(r.text(i, parents));
        std::vector<std::string> elements;
        // An identity column's sequence has no file of its own: its comment
        // and grants are the table's.
        std::string sequence_comments, sequence_grants, inherited_columns;
        if (!r.null(i, columns)) {
            for (const auto& c : json::parse(r.text(i, columns))) {
                // c[7] is attislocal; a column that is not local gets only its differences from
                // its parent, in statements after the create.
                if (!c[7].get<bool>()) {
                    // Inherited, not declared here: only what differs from
                    // the parent's column is the table's own.
                    inherited_columns += inherited_column_statements(qn, c);
                    continue;
                }
                std::string type = c[1].get<std::string>();
                // For a typed table a column is listed only when it has not null or a default, as
                // "name with options not null default ..."; otherwise it is left out.
                if (!of.is_null()) {
                    std::string e;
                    if (c[2].get<bool>()) e += " not null";
                    if (!c[3].is_null()) e += " default " + c[3].get<std::string>();
                    if (!e.empty()) elements.push_back(quote_ident(c[0].get<std::string>()) + " with options" + e);
                    continue;
                }
                // compression_clause finds the column in the properties text by name;
                // collate_clause gets c[6], the collation given only when it differs from the
                // type's.
                std::string e = quote_ident(c[0].get<std::string>()) + " " + type +
                                compression_clause(r.text(i, properties), c[0].get<std::string>()) +
                                collate_clause(c[6]);
                if (c[2].get<bool>()) e += " not null";
                std::string identity = json_text(c[4]), generated = json_text(c[5]);
                // For a stored generated column c[3] holds the generation expression, not a
                // default.
                if (generated == "s") {
                    e += " generated always as (" + json_text(c[3]) + ") stored";
                } else if (!identity.empty()) {
                    // Identity "a" is always; any other non-empty value is by default.
                    e += identity == "a" ? " generated always as identity" : " generated by default as identity";
                    e += identity_options(c[8], type, s, n, c[0].get<std::string>());
                    // The sequence's comment and grants are held back and appended after the
                    // table's own comment and grants.
                    if (!c[8].is_null()) {
                        const std::string sequence =
                            qualified_name(c[8][6].get<std::string>(), c[8][7].get<std::string>());
                        sequence_comments += comment_statement("sequence " + sequence, c[8][8]);
                        // The ACL is serialized back to text because acl_statements takes it in
                        // that form.
                        acl_statements(sequence_grants, c[8][9].dump(), ctx, "", "on sequence " + sequence, "s", "",
                                       roles);
                    }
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
                // Validated constraints go inside CREATE TABLE, with their index's storage spliced
                // in; the others are added by ALTER TABLE after the create.
                if (k[3].get<bool>()) {
                    elements.push_back(fmt::format("constraint {} {}", cn,
                                                   with_index_storage(k[1].get<std::string>(), k[4], k[5])));
                } else {
                    // Inside CREATE TABLE a check is always valid; only ALTER
                    // TABLE keeps it unvalidated.
                    not_valid += fmt::format("alter table\t\t{}\n\tadd constraint\t{} {};\n", qn, cn,
                                             k[1].get<std::string>());
                }
                // Comments on constraints are gathered for both cases and written after the create
                // and the ALTERs.
                comments += comment_statement(fmt::format("constraint {} on {}", cn, qn), k[2]);
            }
        }
        // relpersistence "u" gives an unlogged table; any other value gives a plain create table.
        std::string text = fmt::format("create {}table {}", r.text(i, persistence) == "u" ? "unlogged " : "", qn);
        if (partition && !par.empty()) {
            text += " partition of " + qualified_name(par[0][0].get<std::string>(), par[0][1].get<std::string>());
        }
        if (!of.is_null()) text += " of " + qualified_name(of[0].get<std::string>(), of[1].get<std::string>());
        // A plain table always gets the parenthesized list, even empty as "(\n)", since its create
        // statement needs one; a partition or typed table with no elements of its own leaves it
        // out.
        if (!elements.empty() || (!partition && of.is_null())) {
            text += " (\n";
            for (size_t k = 0; k < elements.size(); ++k) {
                text += "\t" + elements[k] + (k + 1 < elements.size() ? ",\n" : "\n");
            }
            text += ")";
        }
        // The bound is the server's printed text, e.g. "FOR VALUES IN (1)".
        if (partition) text += fmt::format(" {}", r.text(i, partbound));
        // A partition's parent is already named in "partition of", so inherits is written only for
        // non-partitions.
        if (!partition && !par.empty()) {
            text += " inherits (";
            for (size_t k = 0; k < par.size(); ++k) {
                text += (k ? ", " : "") + qualified_name(par[k][0].get<std::string>(), par[k][1].get<std::string>());
            }
            text += ")";
        }
        if (!r.null(i, partkey)) text += fmt::format(" partition by {}", r.text(i, partkey));
        // Statements come after the create in a fixed order: inherited column fixes, unvalidated
        // constraints, table properties, comments, owner, grants, owned sequences, then row level
        // security.
        text += reloptions_clause(r, i, options);
        text += ";\n";
        text += inherited_columns;
        text += not_valid;
        text += table_property_statements(qn, r.text(i, properties), r.text(i, replident), r.text(i, index_marks));
        std::string column_comments, column_grants;
        // column_extras fills column comments and grants, written here in separate places:
        // comments before the owner, grants after the table's grants.
        column_extras(column_comments, column_grants, r, i, extras, qn, ctx, roles);
        text += comment_statement("table " + qn, r, i, comment);
        text += column_comments;
        text += comments;
        text += sequence_comments;
        text += owner_statement("table", qn, r.oid(i, owner), ctx, roles);
        acl_statements(text, r.text(i, acl), ctx, "", "on table " + qn, "r", "", roles);
        text += column_grants;
        text += sequence_grants;
        // Each sequence tied to one of the table's columns by an auto dependency gets an "owned
        // by" naming that column.
        if (!r.null(i, owned)) {
            for (const auto& o : json::parse(r.text(i, owned))) {
                text += fmt::format("alter sequence {} owned by {}.{};\n",
                                    qualified_name(o[0].get<std::string>(), o[1].get<std::string>()), qn,
                                    quote_ident(o[2].get<std::string>()));
            }
        }
        if (r.flag(i, rls)) text += fmt::format("alter table {} enable row level security;\n", qn);
        if (r.flag(i, force_rls)) text += fmt::format("alter table {} force row level security;\n", qn);
        // The key is "" since a table has no overloads.
        ctx.tree.add(s, ObjectKind::Table, n, "", text, roles);
    }
}

Read indexes_read(int part, int parts) {
    // Values are read back by position in export_indexes: 0 schema, 1 index, 2 definition, 3
    // comment, 4 table, 5 replica identity, 6 clustered, 7 table relkind, 8 valid, 9 statistics
    // targets. Indexes of partitions are not read.
    return query_read(
        fmt::format(R"(
            select n.nspname, ic.relname, pg_catalog.pg_get_indexdef(i.indexrelid) as def,
                pg_catalog.obj_description(i.indexrelid, 'pg_class') as comment,
                c.relname as table_name, i.indisreplident, i.indisclustered, c.relkind, i.indisvalid,
                -- An expression column's statistics target, which only the index holds.
                (select pg_catalog.json_agg(pg_catalog.json_build_array(a.attnum, a.attstattarget) order by a.attnum)
                 from pg_catalog.pg_attribute a
                 where a.attrelid = i.indexrelid
                     and a.attstattarget >= 0) as stats
            from pg_catalog.pg_index i
                join pg_catalog.pg_class ic on ic.oid = i.indexrelid
                join pg_catalog.pg_class c on c.oid = i.indrelid
                join pg_catalog.pg_namespace n on n.oid = ic.relnamespace
            where not ic.relispartition
                and {user_namespace}
                and {exported_relation}
                and {not_member}{share})",
                    fmt::arg("user_namespace", user_namespace), fmt::arg("exported_relation", exported_relation("c")),
                    fmt::arg("not_member", not_member("pg_class", "ic.oid")),
                    fmt::arg("share", share("ic.oid", part, parts))),
        "indexes");
}

void export_indexes(Ctx& ctx, std::vector<Rows>& rows) {
    const Rows& r = rows.at(0);
    for (int i = 0; i < r.size(); ++i) {
        std::string s = str(r.text(i, 0)), n = str(r.text(i, 1));
        if (ctx.skip(s, ObjectKind::Index, n)) continue;
        std::string text = str(r.text(i, 2));
        // The server prints a partitioned table's index "on only" the table,
        // as pg_dump restores it before attaching its partitions' indexes.
        // Once every partition's index is attached it stands for them all,
        // and is written as created on the whole table, which indexes every
        // partition; one that is not (some partition lacks it) keeps "only".
        if (r.text(i, 7) == "p" && r.flag(i, 8)) {
            // 9 is the length of " ON ONLY ", e.g. "CREATE INDEX i ON ONLY s.t USING btree (a)"
            // becomes "CREATE INDEX i ON s.t USING btree (a)".
            if (const auto only = text.find(" ON ONLY "); only != std::string::npos) text.replace(only, 9, " ON ");
        }
        text += ";\n";
        // A table's own file runs before its indexes exist, so the marks a
        // standalone index carries for its table are set from here.
        if (r.text(i, 7) == "r" || r.text(i, 7) == "p") {
            text += index_mark_statements(qualified_name(s, str(r.text(i, 4))), n, r.flag(i, 5), r.flag(i, 6));
        } else if (r.text(i, 7) == "m" && r.flag(i, 6)) {
            text += fmt::format("alter materialized view {} cluster on {};\n", qualified_name(s, str(r.text(i, 4))),
                                quote_ident(n));
        }
        // Each entry is [column number, target], e.g. [2, 100] gives "alter column 2 set
        // statistics 100"; the query reads only targets of 0 or more.
        if (!r.null(i, 9)) {
            for (const auto& column : json::parse(r.text(i, 9))) {
                text += fmt::format("alter index {} alter column {} set statistics {};\n", qualified_name(s, n),
                                    column[0].get<int>(), column[1].get<int>());
            }
        }
        text += comment_statement("index " + qualified_name(s, n), r, i, 3);
        // No roles are passed, since an index entry writes no owner or grant statements.
        ctx.tree.add(s, ObjectKind::Index, n, "", text);
    }
}

Read foreign_keys_read(int part, int parts) {
    // conparentid = 0 leaves out the copies a partition gets from its parent's foreign keys.
    return query_read(
        fmt::format(R"(
            select n.nspname, c.relname, k.conname, pg_catalog.pg_get_constraintdef(k.oid) as def,
                pg_catalog.obj_description(k.oid, 'pg_constraint') as comment
            from pg_catalog.pg_constraint k
                join pg_catalog.pg_class c on c.oid = k.conrelid
                join pg_catalog.pg_namespace n on n.oid = c.relnamespace
            where k.contype = 'f'
                and k.conparentid = 0
                and {user_namespace}
                and {exported_relation}{share})",
                    fmt::arg("user_namespace", user_namespace), fmt::arg("exported_relation", exported_relation("c")),
                    fmt::arg("share", share("c.oid", part, parts))),
        "foreign keys");
}

void export_foreign_keys(Ctx& ctx, std::vector<Rows>& rows) {
    const Rows& r = rows.at(0);
    struct Fk {
        std::string name, def, comment;
    };
    // Keyed by (schema, table), so each table's foreign keys become one entry and tables come out
    // in sorted order.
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
        // Sorting by name keeps the text the same whatever order the rows came in.
        std::sort(fks.begin(), fks.end(), [](const Fk& a, const Fk& b) { return a.name < b.name; });
        std::string text = "alter table\t\t" + qualified_name(key.first, key.second) + "\n";
        std::string comments;
        for (size_t k = 0; k < fks.size(); ++k) {
            // Clauses end with "," except the last, which ends the statement with ";".
            text += fmt::format("\tadd constraint\t{} {}{}\n", quote_ident(fks[k].name), fks[k].def,
                                k + 1 < fks.size() ? "," : ";");
            comments += fks[k].comment;
        }
        // The keys' comments follow the single ALTER TABLE in the same entry.
        ctx.tree.add(key.first, ObjectKind::ForeignKey, key.second, "", text + comments);
    }
}

Read triggers_read() {
    // clone marks a partition's copy of a parent trigger; the query keeps such a copy only when
    // its enabled state differs from its parent's.
    return query_read(
        fmt::format(R"(
            select n.nspname, c.relname, t.tgname, pg_catalog.pg_get_triggerdef(t.oid) as def, t.tgenabled,
                pg_catalog.obj_description(t.oid, 'pg_trigger') as comment,
                t.tgparentid <> 0 as clone
            from pg_catalog.pg_trigger t
                join pg_catalog.pg_class c on c.oid = t.tgrelid
                join pg_catalog.pg_namespace n on n.oid = c.relnamespace
            where not t.tgisinternal
                -- A partition's clone of its parent's trigger is made with the
                -- partition; only a firing of its own is the partition's.
                and (t.tgparentid = 0
                     or t.tgenabled <> (select p.tgenabled from pg_catalog.pg_trigger p where p.oid = t.tgparentid))
                and {user_namespace}
                and {exported_relation})",
                    fmt::arg("user_namespace", user_namespace), fmt::arg("exported_relation", exported_relation("c"))),
        "triggers");
}

void export_triggers(Ctx& ctx, std::vector<Rows>& rows) {
    const Rows& r = rows.at(0);
    for (int i = 0; i < r.size(); ++i) {
        std::string s = str(r.text(i, 0)), t = str(r.text(i, 1)), name = str(r.text(i, 2));
        if (ctx.skip(s, ObjectKind::Trigger, t)) continue;
        std::string qn = qualified_name(s, t), qt = quote_ident(name);
        // A clone is recreated with its partition, so only its firing state is written, into the
        // partition's table entry under the key "~trigger name".
        if (r.flag(i, 6)) {
            // In the partition's own file, after its CREATE TABLE.
            std::string firing = firing_statement("trigger", qn, qt, r.text(i, 4));
            // The row exists only because its firing differs from its parent's, so when
            // firing_statement gives nothing an explicit enable is written instead.
            if (firing.empty()) firing = fmt::format("alter table {} enable trigger {};\n", qn, qt);
            ctx.tree.add(s, ObjectKind::Table, t, "~trigger " + name, std::move(firing));
            continue;
        }
        // A trigger of its own gets its definition, firing state and comment, filed under its
        // table with the trigger's name as key.
        std::string text = str(r.text(i, 3)) + ";\n";
        text += firing_statement("trigger", qn, qt, r.text(i, 4));
        text += comment_statement(fmt::format("trigger {} on {}", qt, qn), r, i, 5);
        ctx.tree.add(s, ObjectKind::Trigger, t, name, text);
    }
}

Read policies_read() {
    return query_read(
        fmt::format(R"(
            select n.nspname, c.relname, p.polname, p.polcmd, p.polpermissive,
                pg_catalog.array_to_json(p.polroles) as roles,
                pg_catalog.pg_get_expr(p.polqual, p.polrelid) as qual,
                pg_catalog.pg_get_expr(p.polwithcheck, p.polrelid) as withcheck,
                pg_catalog.obj_description(p.oid, 'pg_policy') as comment
            from pg_catalog.pg_policy p
                join pg_catalog.pg_class c on c.oid = p.polrelid
                join pg_catalog.pg_namespace n on n.oid = c.relnamespace
            where {user_namespace}
                and {exported_relation})",
                    fmt::arg("user_namespace", user_namespace), fmt::arg("exported_relation", exported_relation("c"))),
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
            // Oid 0 in polroles stands for public.
            if (oid == 0) {
                names.emplace_back("", "public");
            } else {
                // The "\x01" prefix makes every named role sort after public, whose key is empty,
                // and orders them by role name rather than by their quoted form; e.g. public and
                // reader give "to public, reader".
                names.emplace_back("\x01" + ctx.role_name(oid), ctx.role(oid, roles));
            }
        }
        // Sorting makes the role list independent of the array's order.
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

Read statistics_read() {
    // to_jsonb(s) ->> 'stxstattarget' reads the field by name and gives null when the server's
    // catalog has no such column.
    return query_read(
        fmt::format(R"(
            select n.nspname, s.stxname, s.stxowner, pg_catalog.pg_get_statisticsobjdef(s.oid) as def,
                pg_catalog.to_jsonb(s) ->> 'stxstattarget' as target,
                pg_catalog.obj_description(s.oid, 'pg_statistic_ext') as comment
            from pg_catalog.pg_statistic_ext s
                join pg_catalog.pg_namespace n on n.oid = s.stxnamespace
                join pg_catalog.pg_class c on c.oid = s.stxrelid
            where {user_namespace}
                and {exported_relation}
                and {not_member})",
                    fmt::arg("user_namespace", user_namespace), fmt::arg("exported_relation", exported_relation("c")),
                    fmt::arg("not_member", not_member("pg_statistic_ext", "s.oid"))),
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
        // A null target or "-1" writes no set statistics statement.
        if (!r.null(i, 4) && r.text(i, 4) != "-1") {
            text += fmt::format("alter statistics {} set statistics {};\n", qn, r.text(i, 4));
        }
        text += owner_statement("statistics", qn, r.oid(i, 2), ctx, roles);
        text += comment_statement("statistics " + qn, r, i, 5);
        // Roles collects the role named by the owner statement.
        ctx.tree.add(s, ObjectKind::Statistics, n, "", text, roles);
    }
}

}  // namespace quarl
