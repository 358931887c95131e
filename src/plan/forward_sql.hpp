#pragma once
// The SQL that turns one live object's definition into its repository
// definition, in place: create-or-replace, drop and recreate, owner and
// privilege and comment changes, and fixed edits for schemas, enum types and
// tables.
// Everything else is refused with a reason telling the user what to do.

#include <set>
#include <string>
#include <string_view>

#include "compare/diff.hpp"
#include "db/live_inventory.hpp"

namespace kelm {

struct ForwardSql {
    bool refused = false;
    std::string text;  // the SQL, or the refusal reason when refused
    // The SQL drops the live object and creates it anew, which takes along
    // what hangs off it (indexes, triggers, rules): the plan builder creates
    // those again.
    bool recreated = false;
    // The SQL only adds values to a live enum type, which the server commits
    // apart from the plan's transaction.
    bool enum_values = false;

    friend bool operator==(const ForwardSql&, const ForwardSql&) = default;
};

// The columns of views as the server typed them: in the live database, and
// as the scratch build made the repository's. A view that either lacks is
// told by its text alone.
struct ViewTypes {
    const ViewColumns* live = nullptr;
    const ViewColumns* desired = nullptr;
};

// `dependencies` tells whether a routine, view or materialized view can be
// dropped and created anew where `create or replace` cannot do the change.
// `tied_sequences` are the sequences the changed tables tie to a column: a
// table no longer tying one does not cut the tie (the plan ties it to
// another column, which cuts this tie whenever it runs), and a sequence
// among them leaves its owner to its table's owner change.
ForwardSql forward_sql(const ObjectDifference& difference, std::string_view desired, std::string_view current,
                       const LiveRoutines& routines, const LiveConstraints& constraints,
                       const LiveDependencies& dependencies, const std::set<std::string>& tied_sequences = {},
                       const ViewTypes& views = {});

// A schema file's text to create it. Written `if not exists`, the schema may
// already be there, made by what no file declares (the preflight, for an
// extension that lives in it), and the create then gives it no owner: the
// owner the text names is given by a statement of its own.
std::string schema_creation_sql(const std::string& schema, std::string_view text);

// The sequences (qualified, as `alter sequence` names them) that tables'
// texts tie to a column.
std::set<std::string> sequences_tied_in(const std::vector<std::string_view>& table_texts);

}  // namespace kelm
