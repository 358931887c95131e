#pragma once
// A sequence the plan creates for a column that already holds values.

#include <map>
#include <string_view>
#include <vector>

#include "compare/diff.hpp"
#include "plan/plan.hpp"

namespace kelm {

// For each column of a table the plan alters (so one that may hold rows)
// whose desired default takes the next value of a sequence the plan creates
// (SERIAL written over an existing key, a sequence renamed in the
// repository): a statement that moves the new sequence past the largest
// value the column holds, as the old numbering had. Without it the
// sequence starts again at its start, and the next insert collides with a
// row the apply kept. The statement sets nothing when the table is empty,
// when the largest value lies below the sequence's start or above its
// maximum, or for a descending sequence.
std::vector<PlanStatement> continue_new_sequences(const std::vector<ObjectDifference>& differences,
                                                  const std::map<ObjectKey, std::string_view>& desired_text);

}  // namespace kelm
