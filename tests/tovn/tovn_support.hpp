#pragma once
// Shared by the tovn tests: running the program and comparing parse trees.

#include <filesystem>
#include <optional>
#include <string>

#include "support/support.hpp"

namespace kelm::testing {

inline ProgramResult run_tovn(const std::filesystem::path& dir) {
    return run_program({(bin_dir() / "tovn").string(), "-d", dir.string()});
}

// The parse tree of `sql` as pg_query_parse gives it, with every location,
// statement offset and statement length removed (white space moves them);
// nothing when the text does not parse.
std::optional<std::string> parse_tree_without_offsets(const std::string& sql);

}  // namespace kelm::testing
