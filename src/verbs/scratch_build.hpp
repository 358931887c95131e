#pragma once
// The scratch database a comparison builds the repository in, to see it as
// the server keeps it: made (ahead of the comparison when it will likely be
// needed), built in phases, exported, and dropped while the run goes on.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "db/connection.hpp"
#include "db/live_inventory.hpp"
#include "deploy/records.hpp"
#include "model/object.hpp"
#include "tools/helper_tools.hpp"
#include "verbs/object_comparison.hpp"
#include "verbs/source.hpp"

namespace kelm {

// Roles, their memberships and their settings belong to the cluster, which
// the scratch database shares with the live one: building them there would
// change the cluster, and its export of them is the live state itself.
bool cluster_wide(ObjectKind kind);

struct CanonicalBuild {
    ObjectSet canonical;
    ObjectSet empty;              // what the scratch database held before the build
    std::set<ObjectKey> covered;  // the objects whose server form it holds
    ViewColumns views;            // the columns of its views
};

// How a build failed: in the build itself rather than in making the
// scratch database or exporting it, and of the build, by the server's
// rejection of the repository's statements rather than the planner's
// refusal.
struct BuildFailure {
    bool build = false;
    bool statements = false;
};

// The server's form of `wanted`: built with only what they need, and when
// that build fails for want of something the selection missed, with the
// whole repository. `failed` tells how the build that counted failed.
CanonicalBuild build_canonical_for(ObjectComparison& comparison, const ObjectSet& repository,
                                   const std::set<ObjectKey>& wanted, BuildFailure& failed);

// After a failed build: when the server cannot be reached any more, that is
// the error (a crash, a lost network), not the build's failure.
void throw_if_server_lost(const ObjectComparison& comparison);

// A scratch database made ahead of a comparison that will probably need one,
// while the run waits on something else: created, preflighted and exported
// empty. A failure is kept and becomes the failure of the build that takes it.
std::shared_ptr<PreparedScratch> prepare_scratch(const Source& source, const HelperTools& tools,
                                                 const std::string& target);

// prepare_scratch for the database `client` reaches when the repository (of
// schema_fingerprint `fingerprint`) changed since `record`, the last verified
// deployment: it will almost surely need the scratch build. None otherwise,
// since dropping one makes the server checkpoint.
std::shared_ptr<PreparedScratch> prepare_scratch_if_changed(const Source& source, const HelperTools& tools,
                                                            DatabaseClient& client,
                                                            const std::optional<DeploymentRecord>& record,
                                                            const std::string& fingerprint);

// A scratch database name for `target`: at most 63 bytes, ending in a random
// suffix.
std::string scratch_database_name(const std::string& target);

}  // namespace kelm
