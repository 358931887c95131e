#pragma once
// The SQL of one change-script command, from a fixed template or from the
// repository's file for the object it names. Never touches the database.

#include <string>
#include <string_view>
#include <vector>

#include "changescript/macro_command.hpp"
#include "model/repository_index.hpp"

namespace kelm {

// The SQL text the executor runs for `command`. Align, seed,
// enum_remove_values and sequence_sync are run by the executor itself and
// fail here.
std::string render_macro_sql(const MacroCommand& command, const RepositoryIndex& index);

// "alter table ... add constraint ..." for one constraint of the table's
// foreign-key file (or of its own file), with " not valid" when asked.
std::string render_constraint_add(const RepositoryIndex& index, std::string_view schema, std::string_view table,
                                  std::string_view constraint, bool not_valid);

// The names of the foreign keys that `sql`'s ALTER TABLE ... ADD COLUMN
// statements declare on their columns, as the server names them.
std::vector<std::string> foreign_keys_added_with_columns(std::string_view sql);

}  // namespace kelm
