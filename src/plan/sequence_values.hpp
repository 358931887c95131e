#pragma once
// A sequence the plan creates for a column that already holds values.

#include <map>
#include <string_view>
#include <vector>

#include "compare/diff.hpp"
#include "plan/plan.hpp"

namespace kelm {

// For each sequence the plan creates that a column of a table the plan
// alters (so one that may hold rows) takes its desired default's next value
// from (SERIAL written over an existing key, a sequence renamed in the
// repository or by a table or column rename, one sequence now shared by
// several tables): a statement that moves the new sequence past the largest
// value any of those columns holds and past the value of the sequence each
// column numbered from before, as the old numbering had. Without it the
// sequence starts again at its start, and the next insert collides with a
// row the apply kept, or hands out a number handed out before. The
// statement sets nothing when there is no such value, when the largest lies
// below the sequence's start or above its maximum, or for a descending
// sequence.
std::vector<PlanStatement> continue_new_sequences(const std::vector<ObjectDifference>& differences,
                                                  const std::map<ObjectKey, std::string_view>& desired_text,
                                                  const std::map<ObjectKey, std::string_view>& current_text);

}  // namespace kelm
