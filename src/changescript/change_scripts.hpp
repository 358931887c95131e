#pragma once
// Running change scripts during an apply. Each command commits in its own
// transaction together with the journal row that counts it, so a script that
// stops halfway resumes after its last committed command on the next apply
// (as long as its text is unchanged). A finished script is recorded in
// kelm.applied_changes, and its journal row deleted, in one transaction; a
// recorded script never runs again. Nothing is ever undone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "changescript/apply_event.hpp"
#include "changescript/macro_command.hpp"
#include "db/connection.hpp"
#include "model/repository_index.hpp"

namespace kelm {

struct ChangeScriptFile {
    std::string name;  // file name: the key it is journaled and recorded under
    std::string text;  // the whole file, line endings included
    friend bool operator==(const ChangeScriptFile&, const ChangeScriptFile&) = default;
};

// One journal row as read back.
struct ScriptProgress {
    std::int64_t line = 0;  // commands committed so far (not text lines)
    std::string checksum;   // of the script when the row was first written
    friend bool operator==(const ScriptProgress&, const ScriptProgress&) = default;
};

// Every regular file of `dir` (links followed), sorted by name bytewise. A
// directory whose metadata cannot be read holds no scripts.
std::vector<ChangeScriptFile> read_change_scripts(const std::filesystem::path& dir);

// FNV-1a 64 over the text's bytes, 16 lowercase hexadecimal digits.
std::string change_script_checksum(std::string_view text);

std::unordered_set<std::string> applied_change_names(DatabaseClient& client);

// The recorded scripts with the checksums they were recorded with.
std::unordered_map<std::string, std::string> applied_change_checksums(DatabaseClient& client);

// Records the script and clears its journal row, in one transaction.
void record_change_applied(const std::string& name, const std::string& checksum, DatabaseClient& client);

// Marks every script not yet recorded as applied without running it; returns
// their names in list order.
std::vector<std::string> adopt_change_scripts(const std::vector<ChangeScriptFile>& scripts, DatabaseClient& client);

// What apply_change_scripts refuses before any line runs, for `kelm plan`:
// the pending scripts (all of them where the database has no bookkeeping
// yet) read and judged against the database. Reads; writes nothing.
void check_pending_change_scripts(const std::vector<ChangeScriptFile>& scripts, const RepositoryIndex& index,
                                  DatabaseClient& client);

// Runs every script not yet recorded, resuming from its journal; returns the
// names of the scripts run, in list order.
std::vector<std::string> apply_change_scripts(const std::vector<ChangeScriptFile>& scripts,
                                              const RepositoryIndex& index, const std::filesystem::path& seeds_dir,
                                              DatabaseClient& client, ApplyEventSink& sink);

// What can be known of a command before anything runs: the SQL of every
// macro whose SQL depends on the repository alone is rendered (and so
// checked), and the others' repository files are looked up. Fails as running
// the command would. Where the database reads backslashes in '...' literals
// as escapes (`backslashes_escape`), the text a script writes into a
// statement must not hold one there: kelm and the server would read
// different statements.
void check_command(const MacroCommand& command, const RepositoryIndex& index, bool backslashes_escape);

// The statements a command's SQL is sent as, one at a time. A statement
// kelm judged to be one (execute_sql, a retype with its `using`, a call) is
// sent whole, so that if the server reads more into it, it refuses; kelm's
// own multi-statement SQL is split.
std::vector<std::string> command_statements(const MacroCommand& command, const std::string& sql);

// The SQL of one command; none when there is nothing to run.
std::optional<std::string> command_sql(const MacroCommand& command, const RepositoryIndex& index,
                                       const std::filesystem::path& seeds_dir, DatabaseClient& client);

// What a set of change scripts names: the objects of their commands, and
// every word of their execute_sql texts (which may name anything).
struct NamedByScripts {
    std::set<std::pair<std::string, std::string>> objects;  // (schema, name)
    std::set<std::string> words;                            // folded as unquoted names are

    // Whether a change of `key` may be a script's work.
    bool names(const ObjectKey& key) const;
};

// Scripts that do not parse name nothing (they fail when they are run).
NamedByScripts named_by_scripts(const std::vector<ChangeScriptFile>& scripts);

// The scripts of `scripts` that are not in `applied`, in order.
std::vector<ChangeScriptFile> pending_change_scripts(const std::vector<ChangeScriptFile>& scripts,
                                                     const std::unordered_set<std::string>& applied);

// The journal rows, by script name, from values of the form
// hex(name) TAB line TAB checksum; values that cannot be read are ignored.
std::unordered_map<std::string, ScriptProgress> parse_script_progress(const std::vector<std::string>& values);

// The statement that counts command `line` of a script as committed.
std::string journal_statement(std::string_view name, std::int64_t line, std::string_view checksum);

}  // namespace kelm
