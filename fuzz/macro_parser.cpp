// A change script's macro lines: any text parses or fails with an Error.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "changescript/macro_command.hpp"
#include "model/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    try {
        kelm::parse_change_script(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const kelm::Error&) {
    }
    return 0;
}
