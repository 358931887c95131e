#pragma once
// The one comparison diff, verify, plan and apply decide on. Texts are
// compared first (byte equality, then parse trees); an object that still
// differs is decided on the server's own canonical form: those objects, with
// what they need, are built in a scratch database on the same server,
// exported with the same exporter and formatter, and that export's object is
// compared with the live one. A repository written in the exporter's form never needs the
// scratch build; hand-written SQL (defaults without casts, view queries as
// people write them) is normalised through the server.

#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "model/object.hpp"
#include "table/diff.hpp"
#include "tools/helper_tools.hpp"
#include "verbs/source.hpp"

namespace kelm {

struct PreparedScratch;

// What one run keeps between its comparisons: the role that runs it, the
// target database's name, and the last scratch export with the objects it
// was built for. A later comparison that needs other objects builds again;
// once a build has failed none is tried again.
struct ObjectComparison {
    const Source* source = nullptr;
    const HelperTools* tools = nullptr;
    std::optional<std::string> role;      // current_user of the run
    std::optional<std::string> database;  // current_database() of the run
    bool scratch_failed = false;
    std::optional<ObjectSet> canonical;   // the scratch build's export
    std::set<ObjectKey> covered;          // the objects `canonical` was built for
    // Scratch databases still being dropped: the comparison's end waits for
    // them, so no run ends with one left behind.
    std::vector<std::future<void>> pending_drops;
    // Made ahead by prepare_scratch; the first build takes it, and when none
    // does it is dropped with the comparison.
    std::shared_ptr<PreparedScratch> prepared;
};

// A scratch database made ahead of a comparison that will probably need one,
// while the run waits on something else: created, preflighted and exported
// empty. A failure is kept and becomes the failure of the build that takes it.
std::shared_ptr<PreparedScratch> prepare_scratch(const Source& source, const HelperTools& tools,
                                                 const std::string& target);

ObjectComparison object_comparison(const Source& source, const HelperTools& tools);

// Fills role and database from a connection the caller already holds.
void identify_run(ObjectComparison& comparison, DatabaseClient& client);

// The differences between the repository (desired) and the live set, in key
// order, as diff_objects lists them, without the objects the server holds
// the same. When the scratch database cannot be built the textual result
// stands and standard error says once why.
std::vector<ObjectDifference> compare_objects(ObjectComparison& comparison, const ObjectSet& repository,
                                              const ObjectSet& live);

// The repository set the planner works from: every object the comparison
// found the same carries the live text, so text alone never re-plans it.
ObjectSet planning_repository(const ObjectSet& repository, const ObjectSet& live,
                              const std::vector<ObjectDifference>& differences);

// A scratch database name for `target`: at most 63 bytes, ending in a random
// suffix.
std::string scratch_database_name(const std::string& target);

}  // namespace kelm
