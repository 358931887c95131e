#pragma once
// The plan verb: the ordered DDL that would bring the live database to the
// repository. plan_against_live is also the planning step of apply.

#include <future>

#include "db/connection.hpp"
#include "db/live_inventory.hpp"
#include "model/object.hpp"
#include "plan/plan.hpp"
#include "verbs/source.hpp"

namespace kelm {

Plan plan_for_database(const Source& source, bool phased);

// The live inventory, read on `client` on a thread of its own while the
// caller goes on (it needs neither the export nor the comparison); errors
// come with get(). The caller opens the connection: connections are opened
// on one thread only.
std::future<LiveInventory> read_live_inventory(DatabaseClient client);

Plan plan_against_live(const ObjectSet& repository, const ObjectSet& live, bool phased,
                       const LiveInventory& inventory);

}  // namespace kelm
