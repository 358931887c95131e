#pragma once
// Random bytes from the kernel, for names no other run can guess or clash
// with and for seeds.

#include <cstddef>
#include <string_view>

namespace kelm {

// Fills `size` bytes at `data`; fails with `context` over the OS error.
void fill_random(void* data, std::size_t size, std::string_view context);

}  // namespace kelm
