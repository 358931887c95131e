#pragma once
// The apply verb: converge a database to the repository and prove it. Reads
// the repository, makes sure the bookkeeping schema exists, refuses to
// overwrite a database that drifted from its recorded version (unless
// forced), records a deployment, runs pending change scripts (or adopts them
// on a first takeover), applies the plan in one transaction, converges the
// database settings, compares again, and only then records the verification
// and the commit of a clean git tree.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "changescript/apply_event.hpp"
#include "tools/helper_tools.hpp"
#include "verbs/source.hpp"

namespace kelm {

struct ApplyFlags {
    bool phased = false;
    bool force = false;
    bool adopt = false;
};

namespace apply_outcome {

struct Applied {
    std::string fingerprint;
    std::optional<std::string> commit_sha;
    std::int64_t deployment_id = 0;
    bool changed = false;
};
struct NotConverged {
    Comparison residue;
};
struct DriftAborted {
    std::string recorded;
    std::string current;
    std::string deployment;   // as DriftForced
    std::string deployed_at;
};

}  // namespace apply_outcome

using ApplyOutcome = std::variant<apply_outcome::Applied, apply_outcome::NotConverged, apply_outcome::DriftAborted>;

ApplyOutcome apply_to_database(const Source& source, const ApplyFlags& flags, ApplyEventSink& sink);

// The live object set, exported again, without the bookkeeping schema.
ObjectSet reexport_live_state(const Source& source, const HelperTools& tools);

// ", commit " and the first 8 characters of the SHA.
std::string commit_suffix(const std::string& commit_sha);

}  // namespace kelm
