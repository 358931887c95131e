#pragma once
// What the passes that judge pending change scripts share: the walk over the
// lines still to run, what a line acts on, and what a script's own SQL names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "changescript/judge_scripts.hpp"
#include "db/connection.hpp"
#include "model/repository_index.hpp"

namespace kelm::judging {

// Calls `visit` with each line of `work` still to run, in run order (past
// what `progress` records as done), while it returns true.
template <class Visit>
void for_each_line_to_run(const std::vector<Pending>& work,
                          const std::unordered_map<std::string, ScriptProgress>& progress, Visit visit) {
    for (const Pending& p : work) {
        const auto found = progress.find(p.script->name);
        const std::int64_t done = found == progress.end() ? 0 : found->second.line;
        std::int64_t number = 0;
        for (const auto& [line, command] : p.commands) {
            if (++number <= done) continue;
            if (!visit(p, line, command)) return;
        }
    }
}

// The table a command acts on, which must exist when it runs.
inline const SchemaQualifiedName* table_acted_on(const MacroCommand& command) {
    return std::visit(
        [](const auto& c) -> const SchemaQualifiedName* {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, macro::TableCreate>) {
                return nullptr;
            } else if constexpr (requires { c.table; }) {
                return &c.table;
            } else {
                return nullptr;
            }
        },
        command);
}

// A command whose effect on the catalog cannot be told from its line: SQL of
// the script's own, a procedure, an alignment.
inline bool runs_opaque_sql(const MacroCommand& command) {
    return std::holds_alternative<macro::ExecuteSql>(command) || std::holds_alternative<macro::Call>(command) ||
           std::holds_alternative<macro::Align>(command);
}

// What an execute_sql statement names: the relations it reads or writes, as
// written (the schema empty when unqualified; a WITH query's own names left
// out), and the target of an INSERT or UPDATE with the columns it writes.
struct WrittenSql {
    std::vector<std::pair<std::string, std::string>> relations;
    std::optional<std::pair<std::string, std::string>> target;
    std::vector<std::string> target_columns;
};

WrittenSql written_sql(std::string_view sql);

// The schema an unqualified relation name finds in the session's search
// path, when the database has it.
std::optional<std::string> schema_found(DatabaseClient& client, const std::string& name);

// The columns, constraints and indexes each line names, as the lines before
// leave them, and what it needs that only the plan makes (judge_names.cpp).
void refuse_lines_naming_what_is_not_there(const std::vector<Pending>& work,
                                           const std::unordered_map<std::string, ScriptProgress>& progress,
                                           const RepositoryIndex& index, DatabaseClient& client);

}  // namespace kelm::judging
