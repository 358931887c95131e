/*
 * Turns catalog facts about columns and indexes that a table definition leaves out into alter
 * statements. The two SQL fragments are subqueries meant for a select over pg_class aliased c, and
 * each yields one JSON array per relation. The functions parse that JSON text back, read each
 * entry by position, and emit statements in a fixed order, so the entry layout in the SQL and the
 * indexes used below must change together.
 */
#include "table_properties.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sql_text.hpp"

namespace quarl {

using json = nlohmann::json;

// Storage and compression are written when they differ from what the column
// gets by itself: an inherited column's from its (first) parent, any other
// column's storage from its type. A statistics target of -1 (or null, from
// PostgreSQL 17 on) is the default.
const char* const column_properties_sql = R"(
            (select pg_catalog.json_agg(pg_catalog.json_build_array(
                        a.attname, a.attislocal,
                        case when a.attstorage <> coalesce(p.attstorage, t.typstorage) then a.attstorage end,
                        nullif(a.attstattarget, -1),
                        case when a.attcompression <> coalesce(p.attcompression, '') then
                            case a.attcompression when 'p' then 'pglz' when 'l' then 'lz4' else 'default' end
                        end,
                        pg_catalog.array_to_json(a.attoptions)) order by a.attnum)
             from pg_catalog.pg_attribute a
                 join pg_catalog.pg_type t on t.oid = a.atttypid
                 left join lateral (
                     select pa.attstorage, pa.attcompression
                     from pg_catalog.pg_inherits i
                         join pg_catalog.pg_attribute pa on pa.attrelid = i.inhparent and pa.attname = a.attname
                     where i.inhrelid = a.attrelid
                         and a.attinhcount > 0
                     order by i.inhseqno
                     limit 1) p on true
             where a.attrelid = c.oid
                 and a.attnum > 0
                 and not a.attisdropped
                 and (a.attstorage <> coalesce(p.attstorage, t.typstorage)
                      or nullif(a.attstattarget, -1) is not null
                      or a.attcompression <> coalesce(p.attcompression, '')
                      or a.attoptions is not null)))";

// Gives one entry, [index name, is replica identity, is clustered], for each index that backs a
// primary key, unique or exclusion constraint and carries either mark. Entries are sorted by name
// under collation "C", so their order does not depend on the server's locale.
const char* const constraint_index_marks_sql = R"(
            (select pg_catalog.json_agg(pg_catalog.json_build_array(ic.relname, i.indisreplident, i.indisclustered)
                        order by ic.relname collate "C")
             from pg_catalog.pg_index i
                 join pg_catalog.pg_class ic on ic.oid = i.indexrelid
             where i.indrelid = c.oid
                 and (i.indisreplident or i.indisclustered)
                 and exists (
                     select 1
                     from pg_catalog.pg_constraint k
                     where k.conindid = i.indexrelid
                         and k.conrelid = c.oid
                         and k.contype in ('p', 'u', 'x'))))";

namespace {

// An empty text gives an empty array, so callers loop zero times; any other text must be valid
// JSON, or json::parse throws.
json parse_or_empty(std::string_view text) { return text.empty() ? json::array() : json::parse(text); }

// Maps the one-letter storage code; any code other than p, e or m is written as extended.
std::string storage_word(const std::string& code) {
    if (code == "p") return "plain";
    if (code == "e") return "external";
    if (code == "m") return "main";
    return "extended";
}

}  // namespace

// Column entries are [name, declared locally, storage, statistics, compression, options]. For a
// locally declared column with a compression entry, this returns a clause with a leading space to
// append to the column's definition, such as " compression lz4"; otherwise it returns an empty
// string.
std::string compression_clause(std::string_view properties_json, std::string_view column) {
    for (const auto& p : parse_or_empty(properties_json)) {
        if (p[0].get<std::string>() == column && p[1].get<bool>() && !p[4].is_null()) {
            return " compression " + p[4].get<std::string>();
        }
    }
    return {};
}

// For each entry it emits storage, then compression, then statistics, then options statements.
// `kind` goes after "alter" as given, so the same code serves tables and other relations.
std::string column_property_statements(std::string_view kind, const std::string& relation,
                                       std::string_view properties_json) {
    std::string out;
    for (const auto& p : parse_or_empty(properties_json)) {
        const std::string alter =
            fmt::format("alter {} {} alter column {} ", kind, relation, quote_ident(p[0].get<std::string>()));
        if (!p[2].is_null()) out += alter + "set storage " + storage_word(p[2].get<std::string>()) + ";\n";
        // A column declared here has its compression in its definition.
        if (!p[1].get<bool>() && !p[4].is_null()) out += alter + "set compression " + p[4].get<std::string>() + ";\n";
        // Any target present here differs from the default, because the query turns -1 into null.
        if (!p[3].is_null()) out += alter + fmt::format("set statistics {};\n", p[3].get<long long>());
        if (!p[5].is_null()) {
            std::string options;
            // Each option is "key=value" text: n_distinct=100 becomes "n_distinct"='100', and an
            // option without "=" gets an empty value.
            for (const auto& o : p[5]) {
                std::string kv = o.get<std::string>();
                size_t eq = kv.find('=');
                std::string key = kv.substr(0, eq), value = eq == std::string::npos ? "" : kv.substr(eq + 1);
                options += (options.empty() ? "" : ", ") + quote_ident(key) + "=" + quote_literal(value);
            }
            out += alter + "set (" + options + ");\n";
        }
    }
    return out;
}

// Column statements come first, then replica identity, then clustering. The codes "n" and "f" give
// nothing and full, an index-based identity comes from a mark whose second entry is true, and any
// other code adds nothing here.
std::string table_property_statements(const std::string& table, std::string_view properties_json,
                                      std::string_view replica_identity, std::string_view index_marks_json) {
    std::string out = column_property_statements("table", table, properties_json);
    const json marks = parse_or_empty(index_marks_json);
    if (replica_identity == "n") out += fmt::format("alter table {} replica identity nothing;\n", table);
    if (replica_identity == "f") out += fmt::format("alter table {} replica identity full;\n", table);
    for (const auto& m : marks) {
        if (m[1].get<bool>()) {
            out += fmt::format("alter table {} replica identity using index {};\n", table,
                               quote_ident(m[0].get<std::string>()));
        }
    }
    for (const auto& m : marks) {
        if (m[2].get<bool>()) {
            out += fmt::format("alter table {} cluster on {};\n", table, quote_ident(m[0].get<std::string>()));
        }
    }
    return out;
}

// The same two statements for a single index, from flags already read; a false flag adds nothing.
std::string index_mark_statements(const std::string& table, const std::string& index, bool replica_identity,
                                  bool clustered) {
    std::string out;
    if (replica_identity) {
        out += fmt::format("alter table {} replica identity using index {};\n", table, quote_ident(index));
    }
    if (clustered) out += fmt::format("alter table {} cluster on {};\n", table, quote_ident(index));
    return out;
}

}  // namespace quarl
