#include "db/scratch_leftovers.hpp"

#include <fstream>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "db/query.hpp"
#include "model/error.hpp"
#include "model/leftovers.hpp"
#include "sql/sql.hpp"

namespace kelm {

namespace fs = std::filesystem;

namespace {

// Each comment begins with one of these starts and ends with kMadeBy and the process mark, which
// comment_mark relies on.
constexpr std::string_view kIntentPrefix = "kelm-scratch";
constexpr std::string_view kDatabaseCommentStart = "kelm scratch database for ";
constexpr std::string_view kRoleCommentStart = "kelm stand-in role for a scratch database";
constexpr std::string_view kMadeBy = ", made by ";

// The server a run works on, as its intent files name it.
std::string server_key(const DatabaseArguments& settings) {
    // Host and port as resolved, e.g. "localhost:5432"; intent files must match this text exactly.
    const ConnectionSettings resolved = resolve_connection_settings(settings);
    return fmt::format("{}:{}", resolved.host, resolved.port);
}

// The process mark at the end of one of kelm's comments, if it is one.
std::optional<std::string> comment_mark(const std::string& comment, std::string_view start) {
    if (!comment.starts_with(start)) return std::nullopt;
    // The last occurrence, so a quoted target that itself holds ", made by " does not cut the mark
    // short.
    const auto made_by = comment.rfind(kMadeBy);
    if (made_by == std::string::npos) return std::nullopt;
    return comment.substr(made_by + kMadeBy.size());
}

// Each abandoned intent file for this server with the database it names.
std::vector<std::pair<fs::path, std::string>> abandoned_intents(const std::string& server) {
    std::vector<std::pair<fs::path, std::string>> out;
    for (const auto& path : abandoned_temp_entries(kIntentPrefix)) {
        std::ifstream in(path);
        std::string key;
        std::string database;
        // A file holds its server key and then its database, one per line; a short file, or one
        // for another server, is skipped.
        if (!std::getline(in, key) || !std::getline(in, database) || key != server) continue;
        out.emplace_back(path, database);
    }
    return out;
}

// Housekeeping: a statement that fails leaves the object for a later run.
bool try_statement(DatabaseClient& client, const std::string& sql) {
    try {
        execute_batch(client, sql);
        return true;
    } catch (const Error&) {
        return false;
    }
}

}  // namespace

// For target shop: kDatabaseCommentStart, shop as quote_ident renders it, ", made by " and this
// process's mark.
std::string scratch_database_comment(const std::string& target) {
    return fmt::format("{}{}{}{}", kDatabaseCommentStart, quote_ident(target), kMadeBy, process_mark());
}

std::string stand_in_role_comment() { return fmt::format("{}{}{}", kRoleCommentStart, kMadeBy, process_mark()); }

// The file reads "host:port\ndatabase\n", the layout abandoned_intents reads back.
ScratchIntent::ScratchIntent(const DatabaseArguments& settings, const std::string& database)
    : path_(write_marked_temp_file(kIntentPrefix, server_key(settings) + "\n" + database + "\n",
                                   "noting the scratch database about to be made")) {}

ScratchIntent::~ScratchIntent() {
    // Errors are ignored, so the destructor never throws, and a file that is already gone is fine.
    std::error_code ignored;
    fs::remove(path_, ignored);
}

void remove_abandoned_scratch(DatabaseClient& client, const DatabaseArguments& settings) {
    const auto intents = abandoned_intents(server_key(settings));
    std::set<std::string> intended;
    for (const auto& [path, database] : intents) intended.insert(database);

    // Only databases whose names end in _kelm_ and eight hex digits, with no attached session, are
    // candidates.
    const auto databases = query_rows(client, R"(
        select d.datname::text, coalesce(pg_catalog.shobj_description(d.oid, 'pg_database'), '')
        from pg_catalog.pg_database d
        where d.datname ~ '_kelm_[0-9a-f]{8}$'
          and not exists (select from pg_catalog.pg_stat_activity a where a.datid = d.oid)
    )", 2);
    std::set<std::string> existing;
    for (const auto& row : databases) {
        const std::string& name = column_text(row, 0);
        const std::string& comment = column_text(row, 1);
        existing.insert(name);
        const auto mark = comment_mark(comment, kDatabaseCommentStart);
        // A marked comment decides on its own. An empty comment needs an intent naming the
        // database. Any other comment never lets it be dropped.
        const bool abandoned = mark ? ended_process_mark(*mark) : comment.empty() && intended.contains(name);
        if (abandoned && try_statement(client, fmt::format("drop database if exists {}", quote_ident(name)))) {
            existing.erase(name);
        }
    }
    // An intent is done with once its database is gone (or was never made).
    for (const auto& [path, database] : intents) {
        // Databases that failed to drop are still in existing, so their intent stays for a later
        // run.
        if (existing.contains(database)) continue;
        // Checked by exact name, since a database with a session, or one outside the name pattern,
        // was not in the list above.
        if (query_rows(client, "select 1 from pg_catalog.pg_database where datname = $1", 1, {database}).empty()) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    }

    const auto roles = query_rows(client, R"(
        select r.rolname::text, coalesce(pg_catalog.shobj_description(r.oid, 'pg_authid'), '')
        from pg_catalog.pg_roles r
        where r.rolname ~ '^kelm_[0-9a-f]{8}_[0-9]+$'
    )", 2);
    for (const auto& row : roles) {
        const auto mark = comment_mark(column_text(row, 1), kRoleCommentStart);
        // Unmarked roles are left, whatever their names.
        if (mark && ended_process_mark(*mark)) {
            try_statement(client, fmt::format("drop role if exists {}", quote_ident(column_text(row, 0))));
        }
    }
}

}  // namespace kelm
