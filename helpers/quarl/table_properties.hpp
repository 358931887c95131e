#pragma once
// Table and column properties that live outside the CREATE TABLE element
// list: column storage, statistics target, compression and attribute options,
// the replica identity and the index the table is clustered on. Each is
// written only when it differs from what PostgreSQL chooses by itself, in a
// form that sets it again when the file is run.

#include <string>
#include <string_view>

namespace quarl {

// Subquery over the table alias `c`: a JSON array of [name, is local,
// storage, statistics target, compression, options] for the columns with any
// of these set away from the default (each null when at its default).
extern const char* const column_properties_sql;

// Subquery over the table alias `c`: a JSON array of [index name, is the
// replica identity, is clustered] for the indexes of the table's constraints
// that carry either mark. Standalone indexes carry their marks in their own
// file (the table is created before them).
extern const char* const constraint_index_marks_sql;

// " compression lz4" for a column declared in the table's element list whose
// compression is set (`properties` and `column` as above), else empty.
std::string compression_clause(std::string_view properties_json, std::string_view column);

// The statements after CREATE TABLE: for each column in column order its
// storage, statistics target, attribute options (and compression for
// inherited columns); then the replica identity; then CLUSTER ON.
std::string table_property_statements(const std::string& table, std::string_view properties_json,
                                      std::string_view replica_identity, std::string_view index_marks_json);

// The column statements of table_property_statements for a relation of
// another kind ("materialized view"), which has only those.
std::string column_property_statements(std::string_view kind, const std::string& relation,
                                       std::string_view properties_json);

// The statements after CREATE INDEX that put a standalone index's marks back.
std::string index_mark_statements(const std::string& table, const std::string& index, bool replica_identity,
                                  bool clustered);

}  // namespace quarl
