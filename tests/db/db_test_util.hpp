#pragma once
// Helpers shared by the database-layer tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "db/connection.hpp"
#include "db/query.hpp"
#include "model/error.hpp"
#include "support/support.hpp"

namespace kelm::dbtest {

// Removes every PG* variable and USER for the life of the guard, so only
// what a test sets is seen.
class CleanEnvironment {
public:
    CleanEnvironment();
    ~CleanEnvironment();
    CleanEnvironment(const CleanEnvironment&) = delete;
    CleanEnvironment& operator=(const CleanEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

inline std::uint16_t scratch_port() {
    return static_cast<std::uint16_t>(std::stoi(kelm::testing::scratch_pg().port()));
}

// SCRAM user over TCP to the scratch cluster, database "postgres".
inline DatabaseArguments scram_args() {
    const auto& pg = kelm::testing::scratch_pg();
    DatabaseArguments a;
    a.host = pg.host();
    a.port = scratch_port();
    a.user = pg.get("SCRAM_USER");
    a.password = pg.get("SCRAM_PASSWORD");
    a.database = "postgres";
    return a;
}

// The first value of a one-row query.
inline std::string query_one(DatabaseClient& client, const std::string& sql) {
    auto rows = query_strings(client, sql);
    return rows.empty() ? std::string() : rows.front();
}

}  // namespace kelm::dbtest
