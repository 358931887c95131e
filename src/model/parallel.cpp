#include "model/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace kelm {

void for_each_index_in_parallel(std::size_t count, const std::function<void(std::size_t)>& work) {
    std::vector<std::exception_ptr> errors(count);
    std::atomic<std::size_t> next{0};
    auto drain = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) {
            try {
                work(i);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
    };
    // A thread costs about as much as a few small pieces of work.
    constexpr std::size_t pieces_per_thread = 16;
    const std::size_t threads = std::clamp<std::size_t>(count / pieces_per_thread, 1,
                                                        std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(drain);
        } catch (const std::system_error&) {
            break;  // fewer threads are only slower
        }
    }
    drain();
    for (auto& helper : helpers) helper.join();
    for (const auto& error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

void remove_tree_in_parallel(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    // Unlinking is the kernel's work, per directory: a tree of tens of
    // thousands of files goes about as many times faster as there are cores.
    std::vector<fs::path> parts;
    std::error_code ec;
    for (fs::directory_iterator top(root, ec), end; !ec && top != end; top.increment(ec)) {
        std::error_code type_ec;
        if (!top->is_directory(type_ec) || top->is_symlink(type_ec)) continue;
        std::error_code inner_ec;
        for (fs::directory_iterator it(top->path(), inner_ec); !inner_ec && it != end; it.increment(inner_ec)) {
            parts.push_back(it->path());
        }
    }
    for_each_index_in_parallel(parts.size(), [&](std::size_t i) {
        std::error_code part_ec;
        fs::remove_all(parts[i], part_ec);
    });
    fs::remove_all(root, ec);
}

}  // namespace kelm
