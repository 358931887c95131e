// The handler of `version` and its report.

#include <optional>

#include <fmt/format.h>

#include "main/handlers.hpp"
#include "main/output.hpp"
#include "verbs/version.hpp"

namespace kelm {

namespace {

// A missing record gets a single explanatory line. A record without a commit sha is shown as
// applied from a dirty tree. The labels are padded so the three values line up.
void print_recorded_version(const std::optional<DeploymentRecord>& record) {
    if (!record) {
        print_out("No recorded version: the database has not been applied by kelm.\n");
        return;
    }
    print_out("fingerprint: {}\n", record->fingerprint);
    print_out("commit:      {}\n", record->commit_sha ? *record->commit_sha : "(none — applied from a dirty tree)");
    print_out("deployed at: {}\n", record->deployed_at);
}

}  // namespace

int handle_version(const DatabaseArguments& args) {
    print_recorded_version(recorded_version(args));
    return 0;
}

}  // namespace kelm
