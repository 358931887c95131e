#pragma once
// A partitioned table's trigger has a clone on every partition, whose firing
// (enabled, disabled, replica, always) the server sets from above: a clone
// takes the trigger's firing when the trigger is made, and ALTER TABLE ...
// ENABLE/DISABLE TRIGGER without ONLY sets it on every clone below. A
// partition's file sets its clone's firing only where it differs from its
// parent's.

#include <vector>

#include "model/object.hpp"
#include "plan/plan.hpp"

namespace kelm {

// The plan's statements that set a firing on tables (`firings`, run after
// everything else), made right for the desired state: each sets what the
// desired files make that table's clone fire as (its own file's, else its
// parent's, up to the trigger's file), or goes when the trigger does not stay.
// After every statement that sets clones' firings from above (those, and the
// trigger statements in `items`: a trigger made, or its firing set), each
// partition below whose file fires the trigger its own way is set again.
// Tables higher in the partition tree come first.
std::vector<PlanStatement> settle_trigger_firings(std::vector<PlanStatement> firings,
                                                  const std::vector<PlanItem>& items, const ObjectSet& desired);

}  // namespace kelm
