/*
 * Connects with the given arguments and returns the last verified deployment, if any.
 */
#include "verbs/version.hpp"

#include "db/connection.hpp"

namespace kelm {

std::optional<DeploymentRecord> recorded_version(const DatabaseArguments& database) {
    DatabaseClient client = connect_database(database);
    return last_verified_deployment(client);
}

}  // namespace kelm
