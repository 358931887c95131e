// tovn's normal form: any text either fails to scan or formats to a text
// that is its own normal form. A refused rewrite (UnsafeRewrite) is a fault
// of tovn's and is let through as a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "normal_form.hpp"
#include "scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string once;
    try {
        once = kelm::tovn::to_normal_form(text);
    } catch (const kelm::tovn::UnsafeRewrite&) {
        throw;
    } catch (const kelm::ScanError&) {
        return 0;
    }
    if (kelm::tovn::to_normal_form(once) != once) {
        std::abort();
    }
    return 0;
}
