#pragma once
// The verb function of `version`: the last verified deployment recorded in
// the database.

#include <optional>

#include "db/database_arguments.hpp"
#include "deploy/records.hpp"

namespace kelm {

// Connects with the arguments alone (no repository is read). Nothing is
// recorded yet when the result is empty.
std::optional<DeploymentRecord> recorded_version(const DatabaseArguments& database);

}  // namespace kelm
