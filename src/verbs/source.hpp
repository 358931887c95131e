#pragma once
// What the verbs that read the repository share: their input record, the
// conventional directories beside the schema tree, and acquiring both object
// sets (repository and live) without the bookkeeping schema.

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include "compare/diff.hpp"
#include "config/config.hpp"
#include "db/connection.hpp"
#include "db/database_arguments.hpp"
#include "deploy/settings.hpp"
#include "model/object.hpp"
#include "tools/helper_tools.hpp"
#include "verbs/arguments.hpp"

namespace kelm {

struct Source {
    std::filesystem::path repo;
    DatabaseArguments database;
    std::optional<std::filesystem::path> exclusions;
    std::optional<std::filesystem::path> changes;
    std::optional<std::filesystem::path> seeds;
};

Source with_exclusions(Source source, std::optional<std::filesystem::path> path);
Source with_changes_dir(Source source, std::optional<std::filesystem::path> path);
Source with_seeds_dir(Source source, std::optional<std::filesystem::path> path);

Source source_from_repository_arguments(const RepositoryArguments& args);

std::filesystem::path changes_dir(const Source& source);
std::filesystem::path seeds_dir(const Source& source);

struct States {
    ObjectSet repository;
    ObjectSet live;
    KelmConfig config;  // kelm.toml, read once per run
    HelperTools tools;  // kept for the comparison's scratch export
};

// What a run does on its own thread while the live state is exported, with
// the repository read and the run's helper programs.
using WhileExporting = std::function<void(const ObjectSet& repository, const HelperTools& tools)>;

// How the live export's files are formatted: every one, for runs that keep
// the live texts (plan, apply); or, for runs that only compare (diff,
// verify), a formatter that works file by file may leave the exported files
// that already mean what the repository's files mean as exported (see
// export_actual_state).
enum class LiveTexts { EveryFileFormatted, MayStayAsExported };

// Configuration, helper preflight, the repository tree and the live export,
// with `meanwhile` (when given) run while the export runs, as
// export_live_meanwhile does.
States acquire_states(const Source& source, LiveTexts texts, const WhileExporting& meanwhile = {});

// The repository tree without kelm's bookkeeping objects, read on a thread of
// its own (or when asked for, if none can be had) while the caller waits on
// the server; errors come with get().
std::future<ObjectSet> read_repository_in_background(const Source& source);

// The helper programs kelm.toml names (the exporter and the formatter).
HelperTools helper_tools_for(const KelmConfig& config);

// The repository that `reading` reads and the live export without
// bookkeeping objects, its files formatted as `texts` says, the export taken
// on a thread of its own while `meanwhile` (when given) runs here. Errors in
// the order a run that read the repository first, then exported, would meet
// them: an unreadable repository, then a failed (or interrupted) export,
// then what `meanwhile` threw.
States export_live_meanwhile(std::future<ObjectSet>& reading, const Source& source, const HelperTools& tools,
                             const WhileExporting& meanwhile, LiveTexts texts);

struct Comparison {
    std::vector<ObjectDifference> differences;
    SettingsDiff settings;

    std::size_t count() const { return differences.size() + settings.set.size() + settings.reset.size(); }
    bool clean() const { return count() == 0; }
};

// The verb function of diff and verify. Connects to the database itself only
// when kelm.toml names database settings.
Comparison compare_with_database(const Source& source);

std::string current_database_name(DatabaseClient& client);

}  // namespace kelm
