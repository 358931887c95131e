/*
 * Hands out a lock on one process-wide recursive mutex. A thread that already holds it can take it
 * again without deadlock.
 */
#include "model/environment.hpp"

namespace kelm {

std::unique_lock<std::recursive_mutex> lock_environment() {
    static std::recursive_mutex environment;
    return std::unique_lock<std::recursive_mutex>(environment);
}

}  // namespace kelm
