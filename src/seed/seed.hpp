#pragma once
// Seed data: one CSV file per table under seeds_dir/<schema>/<table>.csv,
// merged into the tables with one upsert per table, referenced tables first,
// all in one transaction. A header cell "column(lookup_column)" makes the
// cells of that column name a row of the referenced table by the value of
// another of its columns, through the column's single-column foreign key.

#include <compare>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "model/repository_index.hpp"
#include "seed/seed_csv.hpp"

namespace kelm {

// One seed file found: its schema directory and its file stem.
struct SeedTable {
    std::string schema;
    std::string table;
    friend auto operator<=>(const SeedTable&, const SeedTable&) = default;
};

// schema.table, both unquoted.
std::string seed_table_name(const SeedTable& table);

// One header cell.
struct SeedColumn {
    std::string column;
    std::optional<std::string> lookup;
    friend bool operator==(const SeedColumn&, const SeedColumn&) = default;
};

// Where a lookup column points: the referenced table and column of its
// single-column foreign key.
struct SeedLookupTarget {
    std::string schema;
    std::string table;
    std::string column;
};

// For each seed table, the other seed tables it references.
using SeedDependencies = std::map<SeedTable, std::set<SeedTable>>;

SeedDependencies init_seed_dependencies(const std::vector<SeedTable>& tables);

// Loads every seed file of `seeds_dir` (a file of the same name under
// `override_dir` is read instead when present). Returns the loaded tables as
// schema.table in load order; nothing is written unless every statement could
// be built, and all of them commit together. A missing seeds directory loads
// nothing and sends no query.
std::vector<std::string> load_seeds(const std::filesystem::path& seeds_dir,
                                    const std::optional<std::filesystem::path>& override_dir,
                                    const RepositoryIndex& index, DatabaseClient& client);

// The upsert of one table's seed file; nothing when the file holds no data
// record.
std::optional<std::string> seed_table_statement(const std::string& schema, const std::string& table,
                                                const std::filesystem::path& seeds_dir,
                                                const std::optional<std::filesystem::path>& override_dir,
                                                const RepositoryIndex& index, DatabaseClient& client);

// "name" or "name(lookup)", white space around each part ignored.
SeedColumn parse_seed_header(std::string_view cell);

// One field as SQL: null, a literal, or the lookup subquery.
std::string render_seed_value(const std::optional<std::string>& field, const SeedColumn& column,
                              const std::optional<SeedLookupTarget>& target);

// "(v1, v2, ...)", one value per header column. `targets` runs parallel to
// `header`.
std::string render_seed_row(const SeedRow& row, const std::vector<SeedColumn>& header,
                            const std::vector<std::optional<SeedLookupTarget>>& targets);

// The whole upsert: insert ... values ... on conflict (pk) do update set /
// do nothing.
std::string render_seed_statement(const std::string& schema, const std::string& table,
                                  const std::vector<SeedColumn>& header,
                                  const std::vector<std::optional<SeedLookupTarget>>& targets,
                                  const std::vector<SeedRow>& rows,
                                  const std::vector<std::string>& primary_key);

// Referenced tables before the tables that reference them; ties keep the
// order of `sorted`. Throws "seed dependency cycle among: ..." when some
// tables can never be placed.
std::vector<SeedTable> seed_load_order(const std::vector<SeedTable>& sorted, const SeedDependencies& dependencies);

}  // namespace kelm
