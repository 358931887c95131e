#include "verbs/scratch_build.hpp"

#include <cstdio>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "build/build.hpp"
#include "config/config.hpp"
#include "db/live_inventory.hpp"
#include "db/query.hpp"
#include "db/scratch_leftovers.hpp"
#include "deploy/settings.hpp"
#include "model/error.hpp"
#include "model/random.hpp"
#include "sql/sql.hpp"
#include "tools/export.hpp"
#include "tools/interrupts.hpp"
#include "verbs/scratch_selection.hpp"

namespace kelm {

bool cluster_wide(ObjectKind kind) {
    return kind == ObjectKind::Role || kind == ObjectKind::RoleMemberships || kind == ObjectKind::Settings;
}

namespace {

std::string random_suffix() {
    unsigned char bytes[4] = {};
    fill_random(bytes, sizeof bytes, "drawing a scratch database name");
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

// The scratch database, then the stand-in roles its objects used.
void drop_scratch_database(DatabaseClient& maintenance, const std::string& name,
                           const std::vector<std::string>& roles) {
    try {
        execute_batch(maintenance, fmt::format("drop database if exists {} with (force)", quote_ident(name)));
    } catch (const Error& e) {
        std::fputs(fmt::format("warning: could not drop the scratch database {}: {}\n", name, e.message()).c_str(),
                   stderr);
        return;
    }
    if (roles.empty()) return;
    try {
        execute_batch(maintenance, fmt::format("drop role if exists {}", fmt::join(quote_idents(roles), ", ")));
    } catch (const Error& e) {
        std::fputs(fmt::format("warning: could not drop the scratch roles {}: {}\n", fmt::join(roles, ", "),
                               e.message())
                       .c_str(),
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
    std::vector<std::string> roles;  // stand-ins made for the build, dropped after the database
    bool holds_records = false;

    ScratchDatabaseGuard() = default;
    ScratchDatabaseGuard(const ScratchDatabaseGuard&) = delete;
    ScratchDatabaseGuard& operator=(const ScratchDatabaseGuard&) = delete;
    ~ScratchDatabaseGuard() {
        if (!maintenance || holds_records) return;
        if (!pending) {
            drop_scratch_database(*maintenance, name, roles);
            return;
        }
        try {
            pending->push_back(std::async(std::launch::async, [client = maintenance, name = name, roles = roles] {
                drop_scratch_database(*client, name, roles);
            }));
        } catch (const std::exception&) {
            drop_scratch_database(*maintenance, name, roles);  // no thread to be had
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
    // The right is named up front rather than read from the server's refusal.
    const auto rights = query_rows(maintenance,
                                   "select current_user::text, (rolcreatedb or rolsuper)::text from pg_catalog.pg_roles "
                                   "where rolname = current_user",
                                   2);
    if (!rights.empty() && column_text(rights.front(), 1) == "false") {
        throw Error(fmt::format("the role {} lacks the CREATEDB right that a scratch database needs: grant it "
                                "(alter role {} createdb) or run kelm as a role that has it",
                                quote_ident(column_text(rights.front(), 0)),
                                quote_ident(column_text(rights.front(), 0))));
    }
    // What killed runs left is removed before this run adds its own.
    remove_abandoned_scratch(maintenance, source.database);
    prepared.guard.name = scratch_database_name(target);
    {
        // Until the comment marks the database as this run's, the intent
        // file does: killed in between, the run still leaves nothing that a
        // later one cannot tell is kelm's.
        const ScratchIntent intent(source.database, prepared.guard.name);
        with_context("creating a scratch database", [&] {
            execute_batch(maintenance, fmt::format("create database {}", quote_ident(prepared.guard.name)));
        });
        prepared.guard.maintenance = std::make_shared<DatabaseClient>(std::move(maintenance));
        execute_batch(*prepared.guard.maintenance,
                      fmt::format("comment on database {} is {}", quote_ident(prepared.guard.name),
                                  quote_literal(scratch_database_comment(target))));
    }
    // The database settings kelm.toml gives the live database, a search_path
    // above all: it decides what an unqualified name in a file reads, and the
    // build must read the files as the live database does.
    // Without such settings, the target's own that decide what text means
    // (its time zone, date style, search_path...) hold for the build's
    // session, as they hold for whoever ran the files into the target.
    const KelmConfig config = load_config(source.repo);
    std::vector<std::pair<std::string, std::string>> own_settings;
    if (config.database.manages_settings) {
        for (const auto& statement : database_settings_sql(settings_diff_from_config(config.database.settings),
                                                           prepared.guard.name)) {
            execute_batch(*prepared.guard.maintenance, statement);
        }
    } else {
        own_settings = reading_settings(*prepared.guard.maintenance, current_database_name(*prepared.guard.maintenance));
    }

    prepared.arguments = source.database;
    prepared.arguments.database = prepared.guard.name;
    prepared.scratch = connect_database(prepared.arguments);
    for (const auto& [name, value] : own_settings) {
        query_rows(*prepared.scratch, "select pg_catalog.set_config($1, $2, false)", 1, {name, value});
    }
    if (const auto preflight = preflight_file(source.repo)) run_sql_file(*preflight, *prepared.scratch);
    // Read here, not by the build: made ahead, the database is read while
    // the live export still runs (a fresh backend's first catalog reads are
    // slow). The exporter reads it on connections of its own meanwhile.
    std::future<ObjectSet> empty = std::async(std::launch::async | std::launch::deferred, [&] {
        return export_actual_state(prepared.arguments, source.exclusions, tools);
    });
    prepared.inventory = query_live_inventory(*prepared.scratch);
    prepared.empty = empty.get();
}

// Roles the repository declares that the cluster does not hold yet (a change
// that adds a role and grants to it): the build cannot make them without
// changing the cluster under their names, so it names stand-ins, made for
// it and dropped with the scratch database, and the export names the
// declared roles again. The stand-ins' names are drawn at random, so no
// other text holds them.
std::map<std::string, std::string> make_stand_in_roles(PreparedScratch& prepared, const ObjectSet& objects) {
    std::set<std::string> declared;
    for (const auto& object : objects) {
        if (object.key.kind == ObjectKind::Role) declared.insert(object.key.name);
    }
    std::map<std::string, std::string> out;
    if (declared.empty()) return out;
    for (const auto& existing : query_strings(*prepared.scratch, "select rolname::text from pg_catalog.pg_roles")) {
        declared.erase(existing);
    }
    if (declared.empty()) return out;
    const std::string prefix = "kelm_" + random_suffix() + "_";
    std::string sql;
    for (const auto& role : declared) {
        const std::string stand_in = prefix + std::to_string(out.size() + 1);
        // Whoever builds must be able to give objects to it.
        sql += fmt::format("create role {0} nologin;\ngrant {0} to current_user;\ncomment on role {0} is {1};\n",
                           quote_ident(stand_in), quote_literal(stand_in_role_comment()));
        out.emplace(role, stand_in);
    }
    with_context("making stand-ins for the roles the repository adds", [&] {
        for (const auto& [role, stand_in] : out) prepared.guard.roles.push_back(stand_in);
        execute_batch(*prepared.guard.maintenance, sql);
    });
    return out;
}

// `objects` (part or all of the repository) as the server keeps them: built
// in phases in a fresh scratch database (the one prepared ahead, if any),
// exported with the run's exporter and formatter, and dropped.
CanonicalBuild build_canonical(ObjectComparison& comparison, const ObjectSet& objects, BuildFailure& failed) {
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
    // creates, alters nor drops them; nor does it drop what a new database
    // holds that the repository does not declare (the public schema of a
    // repository without one): it only builds.
    ObjectSet desired;
    std::set<ObjectKey> declared;
    for (const auto& object : objects) {
        if (!cluster_wide(object.key.kind)) {
            desired.push_back(object);
            declared.insert(object.key);
        }
    }
    for (const auto& object : empty) {
        if (cluster_wide(object.key.kind) || !declared.contains(object.key)) desired.push_back(object);
    }
    sort_object_set(desired);
    const std::map<std::string, std::string> stand_ins = make_stand_in_roles(*prepared, objects);
    if (!stand_ins.empty()) {
        for (auto& object : desired) object.text = rename_roles(object.text, stand_ins);
    }
    try {
        with_context("building the repository in a scratch database", [&] {
            const Plan plan = phased_schema_plan(desired, empty, prepared->inventory);
            try {
                run_schema_plan(plan, scratch);
            } catch (const Error&) {
                failed.statements = true;
                throw;
            }
        });
    } catch (const Error&) {
        failed.build = true;
        throw;
    }
    CanonicalBuild built;
    built.canonical = export_actual_state(prepared->arguments, source.exclusions, *comparison.tools);
    for (const auto& [role, stand_in] : stand_ins) {
        const std::string from = quote_ident(stand_in);
        const std::string to = quote_ident(role);
        for (auto& object : built.canonical) {
            for (auto at = object.text.find(from); at != std::string::npos; at = object.text.find(from, at + to.size())) {
                object.text.replace(at, from.size(), to);
            }
        }
    }
    built.empty = empty;
    built.views = query_view_columns(scratch);
    prepared->guard.holds_records = holds_deployment_records(scratch);
    prepared->scratch.reset();
    return built;
}

CanonicalBuild whole_build(ObjectComparison& comparison, const ObjectSet& repository, BuildFailure& failed) {
    CanonicalBuild out = build_canonical(comparison, repository, failed);
    for (const auto& object : repository) {
        if (!cluster_wide(object.key.kind)) out.covered.insert(object.key);
    }
    return out;
}

}  // namespace

CanonicalBuild build_canonical_for(ObjectComparison& comparison, const ObjectSet& repository,
                                   const std::set<ObjectKey>& wanted, BuildFailure& failed) {
    const ObjectSet selection = scratch_selection(repository, wanted);
    if (selection.size() == repository.size()) return whole_build(comparison, repository, failed);
    BuildFailure partial;
    try {
        CanonicalBuild built = build_canonical(comparison, selection, partial);
        // A schema the export leaves out for holding only extensions (the
        // preflight put one there) shows only with the objects of its own
        // that the selection did not need: the whole build has them.
        const bool schema_unseen = std::any_of(wanted.begin(), wanted.end(), [&](const ObjectKey& key) {
            return key.kind == ObjectKind::Schema &&
                   std::none_of(built.canonical.begin(), built.canonical.end(),
                                [&](const ObjectFile& made) { return made.key == key; });
        });
        if (!schema_unseen) {
            built.covered = wanted;
            return built;
        }
    } catch (const Error&) {
        if (!partial.build) {
            failed = partial;
            throw;
        }
    }
    return whole_build(comparison, repository, failed);
}

void throw_if_server_lost(const ObjectComparison& comparison) {
    try {
        DatabaseClient probe = connect_database(comparison.source->database);
        query_strings(probe, "select 1::text");
    } catch (Error& lost) {
        lost.add_context("lost the database server while building the repository in a scratch database");
        throw;
    }
}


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

std::shared_ptr<PreparedScratch> prepare_scratch_if_changed(const Source& source, const HelperTools& tools,
                                                            DatabaseClient& client,
                                                            const std::optional<DeploymentRecord>& record,
                                                            const std::string& fingerprint) {
    if (!record || record->fingerprint == fingerprint) return nullptr;
    return prepare_scratch(source, tools, current_database_name(client));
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

}  // namespace kelm
