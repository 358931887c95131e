/*
 * Finds the seed files on disk, orders their tables so that referenced tables load first, and
 * turns each file into one upsert. load_seeds lists seeds_dir/<schema>/<table>.csv through
 * find_seed_tables and asks the server which seed tables each one references. It orders them with
 * seed_load_order and builds every SeedStatement before opening a transaction. Inside the
 * transaction, each statement's lookup cells are checked just before its upsert runs, so a lookup
 * may name rows written by earlier statements of the same load. seed_table_statement does the same
 * build and check for one table, with no transaction.
 */
#include "seed/seed.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "compare/table_analysis.hpp"
#include "db/query.hpp"
#include "model/error.hpp"
#include "model/text.hpp"
#include "model/tree.hpp"
#include "sql/sql.hpp"

namespace kelm {

namespace fs = std::filesystem;

namespace {

// Every table that a foreign key on $1.$2 points at, each listed once however many keys lead to
// it; a key on the table to itself comes back too.
constexpr std::string_view kReferencedTablesSql = R"(
select distinct m.nspname, r.relname
    from pg_catalog.pg_constraint o
    join pg_catalog.pg_class r on r.oid = o.confrelid
    join pg_catalog.pg_namespace m on m.oid = r.relnamespace
    join pg_catalog.pg_class c on c.oid = o.conrelid
    join pg_catalog.pg_namespace n on n.oid = c.relnamespace
    where o.contype = 'f' and n.nspname = $1 and c.relname = $2
)";

// The referenced schema, table and column of a foreign key whose only local column is $3 on $1.$2;
// multi-column keys fail the array_length test, so an empty result means there is no such key.
constexpr std::string_view kLookupTargetSql = R"(
select m.nspname, r.relname, b.attname
    from pg_catalog.pg_constraint o
    join pg_catalog.pg_class c on c.oid = o.conrelid
    join pg_catalog.pg_namespace n on n.oid = c.relnamespace
    join pg_catalog.pg_class r on r.oid = o.confrelid
    join pg_catalog.pg_namespace m on m.oid = r.relnamespace
    join pg_catalog.pg_attribute a on a.attrelid = o.conrelid and a.attnum = o.conkey[1]
    join pg_catalog.pg_attribute b on b.attrelid = o.confrelid and b.attnum = o.confkey[1]
    where o.contype = 'f'
        and pg_catalog.array_length(o.conkey, 1) = 1
        and n.nspname = $1
        and c.relname = $2
        and a.attname = $3
)";


// True only for a directory, following symbolic links; any error, a missing path included, reads
// as false instead of throwing.
bool is_directory_followed(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// An error while reading the status counts as absent, and the caller then keeps the seeds_dir
// file.
bool metadata_readable(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

std::string shown(const fs::path& path) { return lossy_utf8(path.native()); }

// Every entry of `dir`. Opening the listing fails with `context`; a failure
// while reading an entry is the bare os error.
template <class Each>
void for_each_entry(const fs::path& dir, const std::string& context, Each&& each) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) throw os_error(ec.value()).add_context(context);
    for (const fs::directory_iterator end; it != end;) {
        each(it->path());
        it.increment(ec);
        if (ec) throw os_error(ec.value());
    }
}

// Only subdirectories with UTF-8 names count as schemas, and only their entries whose extension is
// exactly ".csv" and whose stem is UTF-8 count as tables. Plain files directly in seeds_dir are
// ignored.
std::vector<SeedTable> find_seed_tables(const fs::path& seeds_dir) {
    std::vector<fs::path> schema_dirs;
    for_each_entry(seeds_dir, fmt::format("reading seeds directory {}", shown(seeds_dir)), [&](const fs::path& p) {
        // A link that leads nowhere fails: skipped, its tables would go unseeded.
        if (followed_file_type(p) == fs::file_type::directory && is_valid_utf8(p.filename().native())) {
            schema_dirs.push_back(p);
        }
    });
    std::vector<SeedTable> tables;
    for (const auto& dir : schema_dirs) {
        const std::string schema = dir.filename().native();
        for_each_entry(dir, fmt::format("reading {}", shown(dir)), [&](const fs::path& p) {
            if (p.extension() != ".csv") return;
            const std::string stem = p.stem().native();
            if (is_valid_utf8(stem)) tables.push_back({schema, stem});
        });
    }
    // Sorting by schema, then table (SeedTable's defaulted comparison), makes the result
    // independent of listing order; seed_load_order keeps this order among independent tables.
    std::sort(tables.begin(), tables.end());
    return tables;
}


SeedLookupTarget lookup_target(const std::string& schema, const std::string& table, const std::string& column,
                               DatabaseClient& client) {
    const auto rows = query_rows(client, kLookupTargetSql, 3, {schema, table, column});
    // Without such a key there is no column to select through, so the header is rejected rather
    // than inserting the cell as a literal.
    if (rows.empty()) {
        throw Error(fmt::format("seed lookup column '{}' on {}.{} is not a single-column foreign key; use "
                                "execute_sql for a composite or non-FK lookup",
                                column, schema, table));
    }
    const QueryRow& row = rows.front();
    return {column_text(row, 0), column_text(row, 1), column_text(row, 2)};
}

}  // namespace

std::string seed_table_name(const SeedTable& table) { return fmt::format("{}.{}", table.schema, table.table); }

// operator[] inserts an empty set for each table, so every seed table is a key; load_seeds uses
// contains() on these keys to keep only seed tables as dependencies.
SeedDependencies init_seed_dependencies(const std::vector<SeedTable>& tables) {
    SeedDependencies dependencies;
    for (const auto& t : tables) dependencies[t];
    return dependencies;
}

// Example: " owner ( email ) " gives column "owner" and lookup "email". "owner(" throws for the
// missing ')', and "(email)" or "owner()" throws because a part is empty.
SeedColumn parse_seed_header(std::string_view cell) {
    const std::string_view t = trim_white_space(cell);
    const auto open = t.find('(');
    if (open == std::string_view::npos) return {std::string(t), std::nullopt};
    const auto close = t.find(')', open + 1);
    if (close == std::string_view::npos) {
        throw Error(fmt::format("malformed lookup header '{}' (missing ')')", t));
    }
    const std::string_view column = trim_white_space(t.substr(0, open));
    const std::string_view lookup = trim_white_space(t.substr(open + 1, close - open - 1));
    if (column.empty() || lookup.empty()) {
        throw Error(fmt::format("malformed lookup header '{}' (expected 'column(lookup_column)')", t));
    }
    return {std::string(column), std::string(lookup)};
}

std::string render_seed_value(const std::optional<std::string>& field, const SeedColumn& column,
                              const std::optional<SeedLookupTarget>& target) {
    // An absent field is null even in a lookup column, so no subquery is built for it. Example:
    // column owner(email), target public.users.id and field a@b give a subquery selecting id from
    // public.users where email = 'a@b'.
    if (!field) return "null";
    if (!column.lookup || !target) return quote_literal(*field);
    return fmt::format("(select {} from {} where {} = {})", quote_ident(target->column),
                       qualified_name(target->schema, target->table), quote_ident(*column.lookup),
                       quote_literal(*field));
}

std::string render_seed_row(const SeedRow& row, const std::vector<SeedColumn>& header,
                            const std::vector<std::optional<SeedLookupTarget>>& targets) {
    std::vector<std::string> values;
    values.reserve(header.size());
    static const std::optional<std::string> absent;
    // Fields past the row's end render as null and columns past `targets` as plain literals, so
    // each row yields exactly header.size() values.
    for (std::size_t j = 0; j < header.size(); ++j) {
        values.push_back(render_seed_value(j < row.size() ? row[j] : absent, header[j],
                                           j < targets.size() ? targets[j] : std::nullopt));
    }
    return fmt::format("({})", join(values, ", "));
}

std::string render_seed_statement(const std::string& schema, const std::string& table,
                                  const std::vector<SeedColumn>& header,
                                  const std::vector<std::optional<SeedLookupTarget>>& targets,
                                  const std::vector<SeedRow>& rows, const std::vector<std::string>& primary_key) {
    std::vector<std::string> columns;
    std::vector<std::string> updates;
    // Key columns form the conflict target and stay out of the update list. Example: header (id,
    // name) with key [id] gives "on conflict (id) do update set name = excluded.name"; a header of
    // key columns only gives "do nothing".
    for (const auto& c : header) {
        columns.push_back(quote_ident(c.column));
        if (std::find(primary_key.begin(), primary_key.end(), c.column) == primary_key.end()) {
            updates.push_back(fmt::format("{0} = excluded.{0}", quote_ident(c.column)));
        }
    }
    std::vector<std::string> values;
    values.reserve(rows.size());
    for (const auto& row : rows) values.push_back(render_seed_row(row, header, targets));
    const std::string action = updates.empty() ? "do nothing" : fmt::format("do update set {}", join(updates, ", "));
    return fmt::format("insert into {} ({})\n\tvalues {}\n\ton conflict ({}) {};", qualified_name(schema, table),
                       join(columns, ", "), join(values, ", "), join(quote_idents(primary_key), ", "), action);
}

std::vector<SeedTable> seed_load_order(const std::vector<SeedTable>& sorted, const SeedDependencies& dependencies) {
    std::vector<SeedTable> order;
    std::set<SeedTable> placed;
    while (placed.size() < sorted.size()) {
        bool progress = false;
        for (const auto& t : sorted) {
            if (placed.contains(t)) continue;
            const auto deps = dependencies.find(t);
            bool ready = true;
            if (deps != dependencies.end()) {
                for (const auto& d : deps->second) {
                    if (!placed.contains(d)) {
                        ready = false;
                        break;
                    }
                }
            }
            if (ready) {
                order.push_back(t);
                placed.insert(t);
                progress = true;
            }
        }
        if (!progress) {
            std::vector<std::string> unplaced;
            for (const auto& t : sorted) {
                if (!placed.contains(t)) unplaced.push_back(seed_table_name(t));
            }
            throw Error(fmt::format("seed dependency cycle among: {}", join(unplaced, ", ")));
        }
    }
    return order;
}

namespace {

// One lookup cell of a seed file, kept to name it when it matches nothing.
struct LookupProbe {
    std::size_t line = 0;
    std::size_t column = 0;  // into the header
    std::string value;
    // The same subquery the upsert uses, so the check and the load cannot disagree.
    std::string subquery;
};

// A table's upsert together with what is needed to check its lookups against
// the rows visible at the moment it is about to run.
struct SeedStatement {
    // The file actually read, which is the override's when it exists; it is named in lookup
    // errors.
    fs::path file;
    std::vector<SeedColumn> header;
    std::vector<std::optional<SeedLookupTarget>> targets;
    std::vector<LookupProbe> probes;
    std::string sql;
};

std::optional<SeedStatement> build_seed_statement(const std::string& schema, const std::string& table,
                                                  const fs::path& seeds_dir,
                                                  const std::optional<fs::path>& override_dir,
                                                  const RepositoryIndex& index, DatabaseClient& client) {
    const std::string file_name = fmt::format("{}.csv", table);
    SeedStatement out;
    out.file = seeds_dir / schema / file_name;
    // The override file wins only when it exists; otherwise the seeds_dir path is kept even if
    // missing, and open_seed_csv reports that.
    if (override_dir) {
        fs::path candidate = *override_dir / schema / file_name;
        if (metadata_readable(candidate)) out.file = std::move(candidate);
    }

    SeedCsv csv = open_seed_csv(out.file);
    with_context([&] { return fmt::format("in seed header of {}", shown(out.file)); }, [&] {
        for (const auto& cell : csv.header) out.header.push_back(parse_seed_header(cell));
    });
    const std::vector<SeedRow> rows = read_seed_rows(csv);
    // This returns before the primary key is needed, so a file without data records needs no key
    // and sends no query.
    if (rows.empty()) return std::nullopt;

    // The key comes from the repository's table definition, not from the server.
    const std::string_view definition = repository_file_for(index, schema, table, ObjectKind::Table);
    const std::vector<std::string> primary_key = primary_key_columns(definition);
    if (primary_key.empty()) throw Error(fmt::format("seed:{}.{} needs a primary key to merge on", schema, table));

    // Sized to the header so `targets` stays parallel to it; only lookup columns query the server.
    out.targets.resize(out.header.size());
    for (std::size_t j = 0; j < out.header.size(); ++j) {
        if (out.header[j].lookup) out.targets[j] = lookup_target(schema, table, out.header[j].column, client);
    }
    // One probe per non-null lookup cell, in row, then column order; read_seed_rows made every row
    // as wide as the header, so rows[r][j] is in range.
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t j = 0; j < out.header.size(); ++j) {
            if (!out.targets[j] || !rows[r][j]) continue;
            out.probes.push_back({csv.record_lines[r], j, *rows[r][j],
                                  render_seed_value(rows[r][j], out.header[j], out.targets[j])});
        }
    }
    out.sql = render_seed_statement(schema, table, out.header, out.targets, rows, primary_key);
    return out;
}

// A lookup that matches nothing would store NULL and lose the reference
// without a word, so every lookup cell is tried first, with the very subquery
// the upsert uses, against what `client` sees now (in a seed load, that
// includes the tables loaded before this one).
void check_seed_lookups(const SeedStatement& statement, DatabaseClient& client) {
    if (statement.probes.empty()) return;
    std::vector<std::string> values;
    values.reserve(statement.probes.size());
    // Each probe becomes the pair (index, subquery is null), and the query returns the lowest
    // failing index. Example: with probes 0 to 2 and only probe 1 matching nothing, it returns
    // "1". A match whose target column is null counts as missing too.
    for (std::size_t p = 0; p < statement.probes.size(); ++p) {
        values.push_back(fmt::format("({}, {} is null)", p, statement.probes[p].subquery));
    }
    const std::string sql = fmt::format(
        "select \"x\".\"n\"::\"pg_catalog\".\"text\" from (values {}) as \"x\" (\"n\", \"missing\") where \"x\".\"missing\" "
        "order by \"x\".\"n\" limit 1",
        join(values, ", "));
    const auto missing = query_strings(client, sql);
    if (missing.empty()) return;
    const LookupProbe& probe = statement.probes.at(std::stoul(missing.front()));
    const SeedColumn& column = statement.header.at(probe.column);
    const SeedLookupTarget& target = *statement.targets.at(probe.column);
    throw Error(fmt::format("line {}: no row of {}.{} has {} = {} (column {}({}))", probe.line, target.schema,
                            target.table, *column.lookup, quote_literal(probe.value), column.column, *column.lookup))
        .add_context(fmt::format("checking the lookups of {}", shown(statement.file)));
}

}  // namespace

std::optional<std::string> seed_table_statement(const std::string& schema, const std::string& table,
                                                const fs::path& seeds_dir, const std::optional<fs::path>& override_dir,
                                                const RepositoryIndex& index, DatabaseClient& client) {
    auto statement = build_seed_statement(schema, table, seeds_dir, override_dir, index, client);
    if (!statement) return std::nullopt;
    check_seed_lookups(*statement, client);
    return std::move(statement->sql);
}

std::vector<std::string> load_seeds(const fs::path& seeds_dir, const std::optional<fs::path>& override_dir,
                                    const RepositoryIndex& index, DatabaseClient& client) {
    // Returns before find_seed_tables, so a missing seeds directory sends no query.
    if (!is_directory_followed(seeds_dir)) return {};
    const std::vector<SeedTable> tables = find_seed_tables(seeds_dir);

    SeedDependencies dependencies = init_seed_dependencies(tables);
    for (const auto& t : tables) {
        // A key to the table itself would make it wait on itself in seed_load_order, so it is
        // dropped, as are references to tables without seed files.
        for (const QueryRow& row : query_rows(client, kReferencedTablesSql, 2, {t.schema, t.table})) {
            SeedTable referenced{column_text(row, 0), column_text(row, 1)};
            if (referenced != t && dependencies.contains(referenced)) dependencies[t].insert(std::move(referenced));
        }
    }

    // Every statement is built before anything is written.
    std::vector<SeedStatement> statements;
    std::vector<std::string> loaded;
    // Building queries the server for lookup targets outside the transaction, and any failed build
    // throws before anything is written. Tables without data records are skipped and left out of
    // the returned names.
    for (const auto& t : seed_load_order(tables, dependencies)) {
        auto statement = build_seed_statement(t.schema, t.table, seeds_dir, override_dir, index, client);
        if (!statement) continue;
        statements.push_back(std::move(*statement));
        loaded.push_back(seed_table_name(t));
    }
    if (!statements.empty()) {
        with_context("loading seeds", [&] {
            in_transaction(client, [&] {
                for (const auto& statement : statements) {
                    // Run inside the transaction after the earlier upserts, so lookups can match
                    // rows those upserts just wrote.
                    check_seed_lookups(statement, client);
                    execute_batch(client, statement.sql);
                }
            });
        });
    }
    return loaded;
}

}  // namespace kelm
