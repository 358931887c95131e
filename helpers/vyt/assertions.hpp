#pragma once
#include <string_view>

namespace vyt {

// The SQL that `vyt install` runs: the schema "test" and its assertion
// functions, each replaced in place so installing again is harmless.
std::string_view assertions_sql();

}  // namespace vyt
