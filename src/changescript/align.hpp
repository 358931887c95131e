#pragma once
// The align macros: bring live objects up to their repository definitions
// without dropping anything. Adds what is missing (schemas, enum labels,
// composite-type attributes, table columns) and replaces what PostgreSQL can
// replace in place (functions, procedures, views, triggers). Only reads the
// database; the executor runs the returned SQL.

#include <optional>
#include <string>
#include <string_view>

#include "changescript/macro_command.hpp"
#include "db/connection.hpp"
#include "model/repository_index.hpp"

namespace kelm {

// The SQL for one align command; absent when there is nothing to run.
std::optional<std::string> align_command_sql(const macro::Align& command, const RepositoryIndex& index,
                                             DatabaseClient& client);

// What an align command can be judged on before anything runs: the object's
// kind is known and executable, and its repository file exists. Fails as
// align_command_sql would; a whole-schema align always passes.
void check_align_command(const macro::Align& command, const RepositoryIndex& index);

// The SQL that brings one object up to its repository text; absent when
// nothing is missing. The per-schema object's name is empty.
std::optional<std::string> align_object(const RepositoryIndex& index, std::string_view schema, std::string_view name,
                                        ObjectKind kind, DatabaseClient& client);

}  // namespace kelm
