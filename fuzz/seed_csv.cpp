// A seed CSV file: any bytes give rows or an Error, never a crash.

#include <cstddef>
#include <cstdint>

#include "model/error.hpp"
#include "seed/seed_csv.hpp"
#include "tempfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto path = kelm::fuzz::scratch_dir() / "seed.csv";
    kelm::fuzz::write_input(path, data, size);
    try {
        kelm::SeedCsv csv = kelm::open_seed_csv(path);
        kelm::read_seed_rows(csv);
    } catch (const kelm::Error&) {
    }
    return 0;
}
