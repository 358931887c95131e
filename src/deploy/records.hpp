#pragma once
// What an apply writes into the bookkeeping schema to prove what it did, and
// what the next apply reads back: the repository fingerprint, the drift check
// against the last verified deployment, the deployment, verification and
// commit rows, and the commit of a clean git working tree.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "db/connection.hpp"
#include "model/object.hpp"

namespace kelm {

// Written into every deployment row; the same text as the program's version.
inline constexpr std::string_view kToolVersion = "0.13.0";

// The last verified deployment.
struct DeploymentRecord {
    std::string fingerprint;
    std::optional<std::string> commit_sha;  // none when no commit row exists
    std::string deployed_at;                // as the server rendered it for this session
};

struct NoRecord {
    friend bool operator==(const NoRecord&, const NoRecord&) = default;
};
struct Unchanged {
    friend bool operator==(const Unchanged&, const Unchanged&) = default;
};
struct Drifted {
    std::string recorded;
    std::string current;
    friend bool operator==(const Drifted&, const Drifted&) = default;
};
using DriftCheck = std::variant<NoRecord, Unchanged, Drifted>;

// FNV-1a 64 over the objects in key order (whatever order they come in), each
// as its displayed key, a zero byte, its definition and a zero byte; written
// as 16 lowercase hexadecimal digits.
std::string schema_fingerprint(const ObjectSet& objects);

// Fingerprints the live objects only when there is something to compare with.
DriftCheck check_drift(const std::optional<std::string>& recorded, const ObjectSet& live_objects);

// The verified deployment with the highest id, with its commit if one was
// recorded. None when the bookkeeping tables do not exist yet (a first apply)
// or nothing has been verified; a query that fails on a database that has
// them is an error, never "no record".
std::optional<DeploymentRecord> last_verified_deployment(DatabaseClient& client);

// Inserts and commits the deployment row at once, so an apply that fails
// later still shows as an unverified deployment; returns its id.
std::int64_t insert_deployment(const std::string& fingerprint, DatabaseClient& client);

void record_deployment_verification(std::int64_t deployment_id, DatabaseClient& client);
void record_deployment_commit(std::int64_t deployment_id, const std::string& commit_sha, DatabaseClient& client);

// The HEAD commit of the git working tree at `directory` when the tree is
// clean (no changes, no untracked files). Anything else, a failing or missing
// git included, means no commit; nothing is printed.
std::optional<std::string> clean_tree_commit(const std::filesystem::path& directory);

}  // namespace kelm
