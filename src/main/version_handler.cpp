// The handler of `version` and its report.

#include <optional>

#include <fmt/format.h>

#include "main/handlers.hpp"
#include "verbs/version.hpp"

namespace kelm {

namespace {

void print_recorded_version(const std::optional<DeploymentRecord>& record) {
    if (!record) {
        fmt::print("No recorded version: the database has not been applied by kelm.\n");
        return;
    }
    fmt::print("fingerprint: {}\n", record->fingerprint);
    fmt::print("commit:      {}\n", record->commit_sha ? *record->commit_sha : "(none — applied from a dirty tree)");
    fmt::print("deployed at: {}\n", record->deployed_at);
}

}  // namespace

int handle_version(const DatabaseArguments& args) {
    print_recorded_version(recorded_version(args));
    return 0;
}

}  // namespace kelm
