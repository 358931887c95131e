#pragma once
// How to reach the database, exactly as the command line gave it. Nothing here
// is resolved: environment fallbacks and defaults are applied by
// connect_database for one connection and never stored back.

#include <cstdint>
#include <optional>
#include <string>

namespace kelm {

struct DatabaseArguments {
    std::optional<std::string> database;
    std::optional<std::string> user;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> password;
    std::optional<std::string> sslmode;
    std::optional<std::string> sslcert;
    std::optional<std::string> sslkey;
    std::optional<std::string> sslrootcert;
};

}  // namespace kelm
