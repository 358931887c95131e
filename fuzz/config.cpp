// kelm.toml as kelm reads it: any text either loads or fails with an Error.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"
#include "model/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    try {
        kelm::parse_config(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const kelm::Error&) {
    }
    return 0;
}
