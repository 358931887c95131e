#pragma once
// The plan verb: the ordered DDL that would bring the live database to the
// repository. plan_against_live is also the planning step of apply.

#include <future>
#include <string>
#include <vector>

#include "changescript/change_scripts.hpp"
#include "db/connection.hpp"
#include "db/live_inventory.hpp"
#include "model/object.hpp"
#include "plan/build_plan.hpp"
#include "plan/plan.hpp"
#include "verbs/object_comparison.hpp"
#include "verbs/source.hpp"

namespace kelm {

// What `kelm plan` shows: the plan against the database as it is now, and
// the change scripts apply would run before planning (with what they name).
struct PlannedChange {
    Plan plan;
    std::vector<std::string> pending_scripts;
    std::vector<std::string> named;  // "schema.name" of the objects they name
    // The refusals of the plan against the database as it is now, when every
    // one names only what the pending scripts name: apply runs them first and
    // plans after them, so they wait (the plan is then empty).
    std::vector<std::string> waiting;
    // The statements that bring the database settings to kelm.toml's, when
    // it manages them: apply runs them after the plan.
    std::vector<std::string> settings;
};

// The messages of the refusals that name an object no pending script names
// (a line for a table covers its children and partitions): running the
// scripts cannot mend them.
std::vector<std::string> refusals_the_scripts_leave(const std::vector<PlanRefusal>& refusals,
                                                    const std::vector<ChangeScriptFile>& pending,
                                                    DatabaseClient& client);

// With pending change scripts, a refusal says that they run first on apply.
PlannedChange plan_for_database(const Source& source, bool phased);

// "N change script(s) not yet applied run first on apply: a, b (naming s.t,
// s.u)".
std::string pending_scripts_text(const PlannedChange& planned);

// The live inventory, read on `client` on a thread of its own while the
// caller goes on (it needs neither the export nor the comparison); errors
// come with get(). The caller opens the connection: connections are opened
// on one thread only.
std::future<LiveInventory> read_live_inventory(DatabaseClient client);

// The plan from the repository as `comparison` last found it. With
// `refusals` given, a refusal lists every failing check there (see
// build_plan).
Plan plan_against_live(const ObjectComparison& comparison, const ObjectSet& live, bool phased,
                       const LiveInventory& inventory, std::vector<PlanRefusal>* refusals = nullptr);

// The scratch build reads the files' unqualified names with the search_path
// kelm.toml gives the database, which the live database is given only after
// the plan has run: the plan's statements are read with it too.
void read_names_as_configured(Plan& plan, const DatabaseConfig& database);

}  // namespace kelm
