#pragma once
// One apply at a time per database, and no apply that waits on a lock for
// ever. Two applies that both read the journal before either ran a script
// would both run it; the second must instead see what the first recorded.
// A DDL statement that queues for a lock also queues every reader of that
// table behind it, so every lock wait of an apply is bounded.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/database_arguments.hpp"

namespace kelm {

// Used when kelm.toml gives no [database] lock_timeout.
inline constexpr std::string_view kDefaultLockTimeout = "10s";

// Sets the session's lock_timeout to the configured value, else the default.
// A value the server rejects fails under "setting lock_timeout".
void set_lock_timeout(DatabaseClient& client, const std::optional<std::string>& configured);

// Takes the session-level apply lock of the connected database, held until
// the connection closes (so a killed run releases it too). When another
// session holds it, `on_wait` is called once with a description of the
// holder before waiting; the wait is bounded by the session's lock_timeout.
void take_apply_lock(DatabaseClient& client, const std::function<void(const std::string& holder)>& on_wait);

// A probe for the statements of `client`: asks over a connection of its own
// (opened on first use with `args`) what that backend is waiting to lock.
// Any failure of its own is swallowed: it only adds detail to an error.
LockWaitProbe lock_wait_probe(const DatabaseArguments& args, const DatabaseClient& client);

}  // namespace kelm
