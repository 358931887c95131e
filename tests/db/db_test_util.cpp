/*
 * Saves and unsets every PG-prefixed variable and USER on construction; the destructor sets each
 * saved value back, overwriting whatever a test left.
 */
#include "db_test_util.hpp"

#include <string_view>

extern char** environ;

namespace kelm::dbtest {

CleanEnvironment::CleanEnvironment() {
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = entry.substr(0, eq);
        if (name.substr(0, 2) == "PG" || name == "USER") {
            saved_.emplace_back(std::string(name), std::string(entry.substr(eq + 1)));
        }
    }
    // Names are unset only after the scan ends, so the loop never walks an environ array that
    // unsetenv is changing.
    for (const auto& [name, value] : saved_) unsetenv(name.c_str());
}

CleanEnvironment::~CleanEnvironment() {
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace kelm::dbtest
