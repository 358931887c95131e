#pragma once
// What the change planner produces (a Plan of PlanStatements) and the working
// record that carries one statement through building, ordering and phasing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/object.hpp"

namespace kelm {

// One planned unit. Its SQL may hold several statements: separated by a blank
// line, or by a single line break for the several drops of one object and for
// an added column followed by its comment. For the statement-set kinds it may
// be empty.
struct PlanStatement {
    ObjectKey object;
    std::string sql;
    // Runs and commits on its own before the plan's transaction: a new enum
    // value cannot be used by the transaction that adds it.
    bool commits_first = false;
    // The file it was written in, when that is not its object's own: a
    // foreign key cut from its table's CREATE TABLE.
    std::optional<ObjectKey> written_in;

    friend bool operator==(const PlanStatement&, const PlanStatement&) = default;
};

inline constexpr std::string_view kPhasedPreamble = "set check_function_bodies = false;";

struct Plan {
    // The statements that commit first (enum values added to live types),
    // then ordered forward statements, then deferred column defaults (phased
    // mode only), then drops.
    std::vector<PlanStatement> statements;
    // Holds kPhasedPreamble in phased mode, nothing otherwise.
    std::vector<std::string> preamble;
};

// One failing check of the planner: its message (beginning "refusing to
// plan: ") and the objects its lines name.
struct PlanRefusal {
    std::string message;
    std::vector<ObjectKey> objects;
};

// The key fields are views into the difference list the plan is built from,
// which outlives every item, so ordering compares items without copying.
struct PlanItem {
    std::string_view schema;
    std::string_view name;
    ObjectKind kind{};
    PlanStatement statement;
};

}  // namespace kelm
