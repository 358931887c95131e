#pragma once
// Running independent pieces of work on the machine's cores.

#include <cstddef>
#include <filesystem>
#include <functional>

namespace kelm {

// Calls `work(i)` for every i in [0, count), spread over up to one thread per
// core (fewer for little work; only the caller's thread when threads cannot be
// had). `work` must be safe to call concurrently for different indices. Every
// call runs even when some throw; then the exception of the lowest index is
// rethrown, so the outcome does not depend on the threads' timing.
void for_each_index_in_parallel(std::size_t count, const std::function<void(std::size_t)>& work);

// Removes `root` and everything under it, with the entries two levels down
// (an export's schema/kind directories) removed on several threads. Errors are
// ignored, as by remove_all with an error code: what could not be removed
// stays.
void remove_tree_in_parallel(const std::filesystem::path& root);

}  // namespace kelm
