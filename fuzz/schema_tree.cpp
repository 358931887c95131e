// A schema tree holding one object file of fuzzed text; the first byte picks
// the kind directory, so each kind's reading is reached.

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "model/error.hpp"
#include "model/tree.hpp"
#include "tempfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const char* const kinds[] = {"tables", "views", "functions", "types", "indexes", "foreign_keys", "sequences"};
    if (size == 0) {
        return 0;
    }
    const auto root = kelm::fuzz::scratch_dir() / "tree";
    std::filesystem::remove_all(root);
    const char* kind = kinds[data[0] % std::size(kinds)];
    kelm::fuzz::write_input(root / "public" / kind / "object.sql", data + 1, size - 1);
    try {
        kelm::read_schema_tree(root);
    } catch (const kelm::Error&) {
    }
    return 0;
}
