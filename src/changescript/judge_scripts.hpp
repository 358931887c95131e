#pragma once
// Judging the pending change scripts before any of their lines runs: each
// command commits on its own, so a line that would fail, or that the
// repository's files contradict, is refused here rather than after the
// lines before it committed.

#include <string>
#include <unordered_map>
#include <vector>

#include "changescript/change_scripts.hpp"
#include "changescript/macro_command.hpp"
#include "db/connection.hpp"
#include "model/repository_index.hpp"

namespace kelm {

// A pending script read and parsed, before any of it runs.
struct Pending {
    const ChangeScriptFile* script;
    std::vector<ScriptCommand> commands;
    std::string checksum;
};

// Throws, naming the script and the line, for the first line of `work` (in
// run order, past what `progress` records as done) that cannot run or that
// would run against what the files say; `applied` maps the recorded
// scripts' names to their checksums.
void judge_pending_scripts(const std::vector<Pending>& work,
                           const std::unordered_map<std::string, std::string>& applied,
                           const std::unordered_map<std::string, ScriptProgress>& progress,
                           const RepositoryIndex& index, DatabaseClient& client);

}  // namespace kelm
