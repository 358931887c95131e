#pragma once
// How to reach the database, exactly as the command line gave it: every field
// is optional. Environment fallbacks and defaults are applied only when
// connecting, so the exporter can be handed just the flags that were given.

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
