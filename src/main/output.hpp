#pragma once
// Results on standard output. A write that fails (a full disk, a closed
// descriptor) must not end the run halfway through a verb, nor be lost: it is
// remembered, and the dispatcher reports it once the verb has finished.

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kelm {

// Writes `text` to standard output; a failure is remembered, not thrown.
void write_out(std::string_view text);

template <class... Args>
void print_out(fmt::format_string<Args...> format, Args&&... args) {
    write_out(fmt::format(format, std::forward<Args>(args)...));
}

// Flushes standard output; throws "writing to standard output" over the
// operating system's message when this or any earlier write failed.
void finish_standard_output();

}  // namespace kelm
