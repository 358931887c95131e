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

// In phased mode, tables are all created before any foreign key: a foreign
// key written inside a CREATE TABLE (at the column, or among the table's
// elements) is cut out of it and returned as an ALTER TABLE ... ADD of its
// own, keyed as the table's foreign keys are, so tables that refer to each
// other in any order, or to themselves, are built. The constraint keeps its
// name, or gets the one the server would have given it.
std::vector<PlanItem> defer_inline_foreign_keys(std::vector<PlanItem>& items);

// In phased mode, a sequence file's `alter sequence ... owned by` waits for
// every table: the column it names may belong to a table whose default
// calls the sequence. Cut out of the sequence items and returned, in item
// order.
std::vector<PlanStatement> defer_sequence_ownership(std::vector<PlanItem>& items);

// A table's statements that set how a trigger fires on it (a partition's own
// firing of its parent's trigger) are taken out of its items and returned:
// they run after every trigger the plan creates.
std::vector<PlanStatement> defer_trigger_firings(std::vector<PlanItem>& items);

// The CREATE TABLE that starts `sql` without the foreign keys written in it,
// and those foreign keys as ALTER TABLE statements, in the order written.
// SQL that is no CREATE TABLE, or that the parser rejects, is returned
// unchanged with no statements.
std::pair<std::string, std::vector<std::string>> cut_inline_foreign_keys(std::string_view sql);

// The preamble and every statement joined by blank lines, with a final line
// feed; the empty text when there are no statements. Statements that commit
// first come before the rest, under kCommitsFirstNote, and the rest is then
// wrapped in "begin;" and "commit;".
std::string render_plan(const Plan& plan);

inline constexpr std::string_view kCommitsFirstNote =
    "-- New enum values, each committed on its own before the transaction: a value\n"
    "-- can be used only once it is committed.";

}  // namespace kelm
