#pragma once
// The process environment is changed for a moment while a database connection
// opens: libpq must not see the PG* variables. Whoever reads or changes the
// environment on a thread that may run beside another one doing so (a helper
// program started while a connection opens elsewhere) holds this lock.

#include <mutex>

namespace kelm {

std::unique_lock<std::recursive_mutex> lock_environment();

}  // namespace kelm
