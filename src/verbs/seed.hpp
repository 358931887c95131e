#pragma once
// The `seed` verb: loads the seeds directory into the database in
// foreign-key order, without touching the schema.

#include <string>
#include <vector>

#include "verbs/source.hpp"

namespace kelm {

// The loaded tables, schema.table, in load order. Reads neither the
// configuration nor the live schema; errors pass through unchanged.
std::vector<std::string> seed_database(const Source& source);

}  // namespace kelm
