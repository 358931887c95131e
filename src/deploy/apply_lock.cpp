#include "deploy/apply_lock.hpp"

#include <memory>

#include <fmt/format.h>

#include "db/query.hpp"
#include "model/error.hpp"
#include "sql/sql.hpp"

namespace kelm {

namespace {

// The advisory lock key ("kelm" in ASCII); advisory locks are per database,
// so one key serves every database of a cluster.
constexpr std::string_view kApplyLockKey = "1801808493";

// Who holds the apply lock: backend pid and application name.
std::string apply_lock_holder(DatabaseClient& client) {
    const auto holders = query_strings(
        client, fmt::format("select 'pid ' || a.pid || coalesce(', ' || nullif(a.application_name, ''), '')"
                            " from pg_locks l join pg_stat_activity a on a.pid = l.pid"
                            " where l.locktype = 'advisory' and l.granted and l.classid = 0"
                            " and l.objid = {} and l.objsubid = 1"
                            " and l.database = (select oid from pg_database where datname = current_database())",
                            kApplyLockKey));
    return holders.empty() ? std::string("its holder has just finished") : holders.front();
}

// What backend `pid` waits to lock, named as the catalog names it, with the
// mode it asked for and who holds what it waits for.
std::string lock_wait_query(int pid) {
    return fmt::format(
        "select coalesce(case l.locktype"
        " when 'relation' then pg_describe_object('pg_class'::regclass, l.relation, 0)"
        " when 'object' then pg_describe_object(l.classid, l.objid, l.objsubid)"
        " when 'tuple' then 'a row of ' || pg_describe_object('pg_class'::regclass, l.relation, 0)"
        " when 'transactionid' then coalesce((select 'a row of '"
        "   || pg_describe_object('pg_class'::regclass, t.relation, 0) from pg_locks t"
        "   where t.pid = l.pid and t.locktype = 'tuple' and t.granted limit 1),"
        "   'rows changed by transaction ' || l.transactionid)"
        " when 'advisory' then 'advisory lock ' || l.classid || ':' || l.objid"
        " end, l.locktype) || ' (' || l.mode"
        " || coalesce(', held by ' || (select string_agg('pid ' || a.pid"
        "   || coalesce(' ' || nullif(a.application_name, ''), ''), ', ')"
        "   from pg_stat_activity a where a.pid = any(pg_blocking_pids(l.pid))), '') || ')'"
        " from pg_locks l where l.pid = {} and not l.granted"
        // A look taken as the wait ends (the lock timeout firing) sees the
        // lock still asked for but nobody blocking it any more: no answer,
        // so that the last one, which names the holder, stands.
        " and cardinality(pg_blocking_pids(l.pid)) > 0 limit 1",
        pid);
}

}  // namespace

void set_lock_timeout(DatabaseClient& client, const std::optional<std::string>& configured) {
    const std::string value = configured ? *configured : std::string(kDefaultLockTimeout);
    with_context("setting lock_timeout",
                 [&] { execute_batch(client, fmt::format("set lock_timeout = {};", quote_literal(value))); });
}

void take_apply_lock(DatabaseClient& client, const std::function<void(const std::string& holder)>& on_wait) {
    const auto taken = query_strings(client, fmt::format("select pg_try_advisory_lock({})::text", kApplyLockKey));
    if (!taken.empty() && taken.front() == "true") return;
    const std::string holder = apply_lock_holder(client);
    on_wait(holder);
    with_context(
        [&] {
            return fmt::format("another kelm apply is still running on this database ({}); gave up waiting for it",
                               holder);
        },
        [&] { query_strings(client, fmt::format("select pg_advisory_lock({})::text", kApplyLockKey)); });
}

LockWaitProbe lock_wait_probe(const DatabaseArguments& args, const DatabaseClient& client) {
    const int pid = PQbackendPID(client.get());
    auto side = std::make_shared<std::optional<DatabaseClient>>();
    return [args, pid, side]() -> std::optional<std::string> {
        try {
            if (!*side) side->emplace(connect_database(args));
            const auto waits = query_strings(**side, lock_wait_query(pid));
            if (waits.empty()) return std::nullopt;
            return waits.front();
        } catch (const Error&) {
            return std::nullopt;
        }
    };
}

}  // namespace kelm
