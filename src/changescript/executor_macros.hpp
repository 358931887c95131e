#pragma once
// The two change-script macros whose SQL depends on what the live database
// holds: removing enum values (every column that uses the enum must be
// rewritten) and syncing a sequence with the column that owns it. They only
// query; the executor runs their SQL with the command's journal row.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "changescript/macro_command.hpp"
#include "db/connection.hpp"
#include "model/repository_index.hpp"

namespace kelm {

// A column of an ordinary or partitioned table whose type is the enum.
struct DependentColumn {
    std::string schema;
    std::string table;
    std::string column;
    friend bool operator==(const DependentColumn&, const DependentColumn&) = default;
};

// Recreates the enum with the repository's labels under a temporary name,
// moves every dependent column over with the remappings, drops the old type
// and renames the new one; the type's comment is restored from the
// repository file. Column defaults, check constraints and indexes that name
// the enum's labels are dropped first and rebuilt afterwards, remapped. Empty
// when the database has no such enum yet.
std::string enum_remove_values_sql(const macro::EnumRemoveValues& command, const RepositoryIndex& index,
                                   DatabaseClient& client);

// What would stop enum_remove_values from replacing the live enum: objects
// that use the type, or a column of it, which the macro neither retypes nor
// drops and rebuilds (a function's argument or result, a domain, a composite
// type's or a materialized view's column, a rule, trigger, policy, SQL-standard
// body or generated column over such a column). A query taking the enum's
// schema and name as $1 and $2; each row describes one such object, then the
// schema and name of the relation it belongs to (NULL when none), true, and
// NULL, as the change scripts' other questions about users are answered.
std::string enum_swap_blockers_query();

// Adds the value where the repository's enum lists it: before the next of its
// labels that the live type has, else after the previous one, else at the end.
// Without a repository definition that lists the value, it is appended.
std::string enum_add_value_sql(const macro::EnumAddValue& command, const RepositoryIndex& index,
                               DatabaseClient& client);

// Sets the sequence to the largest value of its owning column, or 1.
std::string sequence_sync_sql(const macro::SequenceSync& command, DatabaseClient& client);

// Every string literal cast to the enum (`'label'::schema.enum`, the form in
// which the server prints expressions) whose label a remapping names gets the
// new label; the first matching remapping wins. Anything else is unchanged.
std::string remap_enum_literals(std::string_view sql, std::string_view enum_schema, std::string_view enum_name,
                                const std::vector<EnumRemapping>& remaps);

// The trimmed source text of one parsed statement; a length of 0 runs to the
// end. Empty when the slice would cut a UTF-8 character.
std::string statement_source_text(std::string_view sql, std::size_t location, std::size_t length);

}  // namespace kelm
