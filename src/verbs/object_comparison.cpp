#include "verbs/object_comparison.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "config/config.hpp"
#include "db/live_inventory.hpp"
#include "db/query.hpp"
#include "model/error.hpp"
#include "table/comparison.hpp"
#include "table/sql.hpp"
#include "testing/build.hpp"
#include "tools/export.hpp"
#include "verbs/scratch_selection.hpp"

namespace kelm {

namespace {

// Roles, their memberships and their settings belong to the cluster, which
// the scratch database shares with the live one: building them there would
// change the cluster, and its export of them is the live state itself.
bool cluster_wide(ObjectKind kind) {
    return kind == ObjectKind::Role || kind == ObjectKind::RoleMemberships || kind == ObjectKind::Settings;
}

std::string random_suffix() {
    unsigned char bytes[4] = {};
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw os_error(errno).add_context("drawing a scratch database name");
        }
        filled += static_cast<std::size_t>(got);
    }
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

void drop_scratch_database(DatabaseClient& maintenance, const std::string& name) {
    try {
        execute_batch(maintenance, fmt::format("drop database if exists {} with (force)", quote_ident(name)));
    } catch (const Error& e) {
        std::fputs(fmt::format("warning: could not drop the scratch database {}: {}\n", name, e.message()).c_str(),
                   stderr);
    }
}

// Drops the scratch database when released, unless it turned out to hold
// deployment records: then it is not ours to drop, whatever its name. The
// drop (a tenth of a second or more: the server forces a checkpoint) runs on
// its own thread while the run goes on; the comparison waits for it when it
// ends.
struct ScratchDatabaseGuard {
    std::vector<std::future<void>>* pending = nullptr;
    std::shared_ptr<DatabaseClient> maintenance;
    std::string name;
    bool holds_records = false;

    ScratchDatabaseGuard() = default;
    ScratchDatabaseGuard(const ScratchDatabaseGuard&) = delete;
    ScratchDatabaseGuard& operator=(const ScratchDatabaseGuard&) = delete;
    ~ScratchDatabaseGuard() {
        if (!maintenance || holds_records) return;
        if (!pending) {
            drop_scratch_database(*maintenance, name);
            return;
        }
        try {
            pending->push_back(std::async(std::launch::async, [client = maintenance, name = name] {
                drop_scratch_database(*client, name);
            }));
        } catch (const std::exception&) {
            drop_scratch_database(*maintenance, name);  // no thread to be had
        }
    }
};

bool holds_deployment_records(DatabaseClient& client) {
    return query_exists(client, "select 1 from pg_class where oid = to_regclass('kelm.deployments')");
}

}  // namespace

// A fresh scratch database, with what it holds after the preflight, ready for
// a build. Members go in reverse: the connection closes before the drop.
struct PreparedScratch {
    // Held while the database exists: an interrupt is noted rather than
    // fatal, so that the run unwinds and drops it.
    std::optional<InterruptGuard> interrupts;
    ScratchDatabaseGuard guard;
    DatabaseArguments arguments;    // the run's, naming the scratch database
    std::optional<DatabaseClient> scratch;
    ObjectSet empty;                // its export before the build
    LiveInventory inventory;        // the planner's reading of it then
    std::exception_ptr error;       // preparing it failed: the build that takes it fails so
};

namespace {

void start_scratch(const Source& source, const HelperTools& tools, const std::string& target,
                   PreparedScratch& prepared) {
    DatabaseClient maintenance = connect_database(source.database);
    prepared.guard.name = scratch_database_name(target);
    with_context("creating a scratch database", [&] {
        execute_batch(maintenance, fmt::format("create database {}", quote_ident(prepared.guard.name)));
    });
    prepared.guard.maintenance = std::make_shared<DatabaseClient>(std::move(maintenance));

    prepared.arguments = source.database;
    prepared.arguments.database = prepared.guard.name;
    prepared.scratch = connect_database(prepared.arguments);
    if (const auto preflight = preflight_file(source.repo)) run_sql_file(*preflight, *prepared.scratch);
    // Read here, not by the build: made ahead, the database is read while
    // the live export still runs (a fresh backend's first catalog reads are
    // slow).
    prepared.inventory = query_live_inventory(*prepared.scratch);
    prepared.empty = export_actual_state(prepared.arguments, source.exclusions, tools);
}

// `objects` (part or all of the repository) as the server keeps them: built
// in phases in a fresh scratch database (the one prepared ahead, if any),
// exported with the run's exporter and formatter, and dropped. `build_failed`
// tells a failure of the build itself from one of the scratch database or
// the export.
ObjectSet build_canonical(ObjectComparison& comparison, const ObjectSet& objects, bool& build_failed) {
    const Source& source = *comparison.source;
    // An interrupt during the build is noted, not fatal: the export after it
    // fails, and the run unwinds and drops the database.
    InterruptGuard interrupts;
    std::shared_ptr<PreparedScratch> prepared = std::exchange(comparison.prepared, nullptr);
    if (prepared) {
        prepared->guard.pending = &comparison.pending_drops;
        if (prepared->error) std::rethrow_exception(prepared->error);
    } else {
        prepared = std::make_shared<PreparedScratch>();
        prepared->guard.pending = &comparison.pending_drops;
        start_scratch(source, *comparison.tools, comparison.database.value_or("kelm"), *prepared);
    }
    DatabaseClient& scratch = *prepared->scratch;
    const ObjectSet& empty = prepared->empty;
    // The cluster's objects are taken as they are, so the build neither
    // creates, alters nor drops them.
    ObjectSet desired;
    for (const auto& object : objects) {
        if (!cluster_wide(object.key.kind)) desired.push_back(object);
    }
    for (const auto& object : empty) {
        if (cluster_wide(object.key.kind)) desired.push_back(object);
    }
    sort_object_set(desired);
    try {
        with_context("building the repository in a scratch database",
                     [&] { load_schema_phased(desired, empty, scratch, prepared->inventory); });
    } catch (const Error&) {
        build_failed = true;
        throw;
    }
    ObjectSet canonical = export_actual_state(prepared->arguments, source.exclusions, *comparison.tools);
    prepared->guard.holds_records = holds_deployment_records(scratch);
    prepared->scratch.reset();
    return canonical;
}

struct CanonicalBuild {
    ObjectSet canonical;
    std::set<ObjectKey> covered;  // the objects whose server form it holds
};

CanonicalBuild whole_build(ObjectComparison& comparison, const ObjectSet& repository) {
    bool build_failed = false;
    CanonicalBuild out{build_canonical(comparison, repository, build_failed), {}};
    for (const auto& object : repository) {
        if (!cluster_wide(object.key.kind)) out.covered.insert(object.key);
    }
    return out;
}

// The server's form of `wanted`: built with only what they need, and when
// that build fails for want of something the selection missed, with the
// whole repository.
CanonicalBuild build_canonical_for(ObjectComparison& comparison, const ObjectSet& repository,
                                   const std::set<ObjectKey>& wanted) {
    const ObjectSet selection = scratch_selection(repository, wanted);
    if (selection.size() == repository.size()) return whole_build(comparison, repository);
    bool build_failed = false;
    try {
        return CanonicalBuild{build_canonical(comparison, selection, build_failed), wanted};
    } catch (const Error&) {
        if (!build_failed) throw;
    }
    return whole_build(comparison, repository);
}

void identify_if_needed(ObjectComparison& comparison) {
    if (comparison.role && comparison.database) return;
    DatabaseClient client = connect_database(comparison.source->database);
    identify_run(comparison, client);
}

}  // namespace

std::shared_ptr<PreparedScratch> prepare_scratch(const Source& source, const HelperTools& tools,
                                                 const std::string& target) {
    auto prepared = std::make_shared<PreparedScratch>();
    prepared->interrupts.emplace();
    try {
        start_scratch(source, tools, target, *prepared);
        throw_if_interrupted();
    } catch (...) {
        prepared->error = std::current_exception();
    }
    return prepared;
}

ObjectComparison object_comparison(const Source& source, const HelperTools& tools) {
    ObjectComparison comparison;
    comparison.source = &source;
    comparison.tools = &tools;
    return comparison;
}

void identify_run(ObjectComparison& comparison, DatabaseClient& client) {
    auto roles = query_strings(client, "select current_user::text");
    if (roles.empty()) throw Error("querying current_user");
    comparison.role = roles.front();
    auto names = query_strings(client, "select current_database()::text");
    if (names.empty()) throw Error("querying current_database()");
    comparison.database = names.front();
}

std::string scratch_database_name(const std::string& target) {
    const std::string suffix = "_kelm_" + random_suffix();
    std::size_t keep = std::min(target.size(), 63 - suffix.size());
    // Never cut a multi-byte character in two: end before the character
    // that the limit would split.
    if (keep < target.size()) {
        while (keep > 0 && (static_cast<unsigned char>(target[keep]) & 0xC0) == 0x80) --keep;
    }
    return target.substr(0, keep) + suffix;
}

std::vector<ObjectDifference> compare_objects(ObjectComparison& comparison, const ObjectSet& repository,
                                              const ObjectSet& live) {
    std::vector<ObjectDifference> differences = diff_objects(repository, live);
    const bool any_altered = std::any_of(differences.begin(), differences.end(),
                                         [](const ObjectDifference& d) { return d.action == DiffAction::Alter; });
    if (!any_altered) return differences;

    std::map<ObjectKey, const std::string*> repository_text;
    std::map<ObjectKey, const std::string*> live_text;
    for (const auto& object : repository) repository_text[object.key] = &object.text;
    for (const auto& object : live) live_text[object.key] = &object.text;

    identify_if_needed(comparison);
    std::erase_if(differences, [&](const ObjectDifference& d) {
        return d.action == DiffAction::Alter &&
               same_definition_owned_by(d.key.kind, *repository_text[d.key], *live_text[d.key], *comparison.role);
    });

    const bool canonical_needed = std::any_of(differences.begin(), differences.end(), [](const ObjectDifference& d) {
        return d.action == DiffAction::Alter && !cluster_wide(d.key.kind);
    });
    if (!canonical_needed) return differences;
    std::set<ObjectKey> wanted = comparison.covered;
    bool uncovered = false;
    for (const auto& d : differences) {
        if (d.action != DiffAction::Alter || cluster_wide(d.key.kind)) continue;
        uncovered = uncovered || !comparison.covered.contains(d.key);
        wanted.insert(d.key);
    }
    if (uncovered && !comparison.scratch_failed) {
        try {
            CanonicalBuild built = build_canonical_for(comparison, repository, wanted);
            comparison.canonical = std::move(built.canonical);
            comparison.covered = std::move(built.covered);
        } catch (const Error& e) {
            throw_if_interrupted();  // an interrupt is never a reason to compare by text
            comparison.scratch_failed = true;
            std::fputs(fmt::format("note: comparing by text only, so differences may be only in spelling: the "
                                   "repository could not be built in a scratch database to normalise it through "
                                   "the server ({}).\n",
                                   e.message())
                           .c_str(),
                       stderr);
        }
    }
    if (!comparison.canonical) return differences;

    std::map<ObjectKey, const std::string*> canonical_text;
    for (const auto& object : *comparison.canonical) canonical_text[object.key] = &object.text;
    std::erase_if(differences, [&](const ObjectDifference& d) {
        if (d.action != DiffAction::Alter || !comparison.covered.contains(d.key)) return false;
        auto it = canonical_text.find(d.key);
        return it != canonical_text.end() && same_definition(d.key.kind, *it->second, *live_text[d.key]);
    });
    return differences;
}

ObjectSet planning_repository(const ObjectSet& repository, const ObjectSet& live,
                              const std::vector<ObjectDifference>& differences) {
    std::set<ObjectKey> differing;
    for (const auto& d : differences) differing.insert(d.key);
    std::map<ObjectKey, const std::string*> live_text;
    for (const auto& object : live) live_text[object.key] = &object.text;
    ObjectSet out = repository;
    for (auto& object : out) {
        if (differing.contains(object.key)) continue;
        if (auto it = live_text.find(object.key); it != live_text.end()) object.text = *it->second;
    }
    return out;
}

}  // namespace kelm
