#pragma once
// The one comparison diff, verify, plan and apply decide on. Texts are
// compared first (byte equality, then parse trees); an object that still
// differs, and an object the live database lacks, is decided on the server's
// own canonical form: those objects, with what they need, are built in a
// scratch database on the same server and exported with the same exporter
// and formatter. The repository is then what that export says: a file's
// object as the server keeps it, and what the file made besides (a serial
// column's sequence, the foreign keys and indexes written in a table's
// file) as the objects the exporter files them as. The planner plans from
// that, so it only ever sees the exporter's form. A repository written in
// the exporter's form never needs the scratch build for what it already
// holds; hand-written SQL is normalised through the server.

#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "compare/diff.hpp"
#include "db/cluster_roles.hpp"
#include "db/connection.hpp"
#include "db/live_inventory.hpp"
#include "deploy/records.hpp"
#include "deploy/verified_state.hpp"
#include "model/object.hpp"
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
    ClusterRoles cluster_roles;           // the cluster's roles, read with the two above
    bool scratch_failed = false;
    std::optional<std::string> scratch_error;  // why the build failed
    // Set by the verbs that plan: an object the live database holds that
    // only a scratch build could decide on, when none can be made, fails the
    // comparison (naming the objects and the cause) instead of being
    // compared by text, which would re-create it on every run.
    bool must_decide = false;
    bool files_checked = false;           // check_repository_files ran
    std::optional<ObjectSet> canonical;   // the scratch build's export
    ObjectSet empty;                      // the scratch database's export before the build
    std::set<ObjectKey> covered;          // the objects `canonical` was built for
    ViewColumns built_views;              // the columns of the views it built
    // The repository as the last comparison found it, in the form the
    // planner plans from: every object the comparison found the same
    // carries the live text, every object it built carries the server's, and
    // what the build made besides is there as objects of their own.
    ObjectSet desired;
    // Scratch databases still being dropped: the comparison's end waits for
    // them, so no run ends with one left behind.
    std::vector<std::future<void>> pending_drops;
    // What the last verification proved, read with the run's identity; none
    // when it kept nothing. An object whose file and live export are both as
    // proved, and whose build nothing since changed, is the same without a
    // build.
    std::optional<ObjectProofs> proofs;
    bool proofs_read = false;
    // What the repository's files are read with when built, read with the
    // run's identity: the database settings a scratch database gets
    // (kelm.toml's when it manages them, else those of the target's own
    // that decide what text means). Proofs made under another reading prove
    // nothing.
    std::string reading;
    // The objects of `desired` that a file made besides its own, and that
    // file: what the next verification's proofs record.
    std::map<ObjectKey, ObjectKey> made_by;
    // Made ahead by prepare_scratch; the first build takes it, and when none
    // does it is dropped with the comparison.
    std::shared_ptr<PreparedScratch> prepared;
};

ObjectComparison object_comparison(const Source& source, const HelperTools& tools);

// What a clean comparison just proved, to be recorded with the verification.
ObjectProofs proofs_of(const ObjectComparison& comparison, const ObjectSet& repository, const ObjectSet& live);

// Fills role and database (and the proofs) from a connection the caller
// already holds.
void identify_run(ObjectComparison& comparison, DatabaseClient& client);

// The differences between the repository and the live set, in key order,
// as diff_objects lists them between `comparison.desired` (which this
// fills) and `live`. When the scratch database cannot be built the textual
// result stands and standard error says once why, unless `must_decide` is
// set: then the comparison fails, and a plan is refused outright when the
// server rejected the repository's own statements (the same statements
// would fail in the plan); a build that failed because the server
// can no longer be reached always fails it. Fails when a file's
// statements define other objects than its own, or when building a file
// made no object of its key.
std::vector<ObjectDifference> compare_objects(ObjectComparison& comparison, const ObjectSet& repository,
                                              const ObjectSet& live);

// The statement check of check_statement_placement over the repository files
// that differ from their live files (those that do not were written by the
// exporter, or parse as if they were) and whose text the last verification
// did not prove (it was checked then), for the database named `database`:
// run before anything changes.
void check_repository_files(const ObjectSet& repository, const ObjectSet& live,
                            const std::optional<ObjectProofs>& proofs, const std::optional<std::string>& database);

}  // namespace kelm
