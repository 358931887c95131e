#pragma once
// The two end pieces of the planner: in phased mode, column defaults that
// call routines created by the same plan are cut out of CREATE TABLE and set
// once the routines exist; and rendering a plan as the one SQL text that is
// printed or run.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plan/plan.hpp"

namespace kelm {

// Rewrites the SQL of table items whose defaults are deferred and returns the
// statements that set those defaults: tables in execution order, columns in
// definition order.
std::vector<PlanStatement> defer_column_defaults(std::vector<PlanItem>& items);

// The table SQL with the default clause of each deferred column cut out and
// every other clause of the column kept, found by the parser and the
// scanner, whatever the layout. SQL that is no CREATE TABLE, or that the
// parser rejects, is returned unchanged.
std::string strip_deferred_defaults(std::string_view sql, const std::set<std::string>& deferred);

// The preamble and every statement joined by blank lines, with a final line
// feed; the empty text when there are no statements. Statements that commit
// first come before the rest, under kCommitsFirstNote, and the rest is then
// wrapped in "begin;" and "commit;".
std::string render_plan(const Plan& plan);

inline constexpr std::string_view kCommitsFirstNote =
    "-- New enum values, each committed on its own before the transaction: a value\n"
    "-- can be used only once it is committed.";

}  // namespace kelm
