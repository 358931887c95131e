#pragma once
// What the server sets on a table's partitions and children along with the
// table itself. A partitioned table's trigger has a clone on every partition,
// whose firing (enabled, disabled, replica, always) the server sets from
// above: a clone takes the trigger's firing when the trigger is made, and
// ALTER TABLE ... ENABLE/DISABLE TRIGGER without ONLY sets it on every clone
// below. ALTER COLUMN ... SET/DROP DEFAULT without ONLY sets the default of
// the column on every child below. A child's file says such a thing only
// where the child has its own (a clone's firing unlike its parent's; an
// inherited column's default unlike its parent's, or a column of its own).

#include <optional>
#include <string>
#include <string_view>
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

// A column's default set or dropped by an ALTER TABLE of that one command.
struct ColumnDefaultSet {
    std::string schema, table, column;       // the table's schema read as `text`'s object's when unwritten
    std::optional<std::string> expression;   // none: DROP DEFAULT
    bool from_above = false;                 // without ONLY
};

// Those statements of `text`, an object's of `schema`.
std::vector<ColumnDefaultSet> column_defaults_set_in(std::string_view text, const std::string& schema);

// The statements that settle children's column defaults after the plan's
// table statements (`items`) set or drop defaults from above: each child
// below whose desired file gives the column a default of its own (a
// statement of its own, or a column its CREATE TABLE declares) gets it
// again, and a child whose live file gave it one of its own and whose
// desired file no longer does gets what its first parent's gives, as do the
// children that follow it. Higher in the tree first.
std::vector<PlanStatement> settle_inherited_defaults(const std::vector<PlanItem>& items, const ObjectSet& desired,
                                                     const ObjectSet& current);

}  // namespace kelm
