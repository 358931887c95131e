#pragma once
// The difference between the repository's object set (desired) and the live
// one (exported from the database): what to create, drop or alter, and
// whether doing so can lose data or definitions.

#include <cstdint>
#include <string_view>
#include <vector>

#include "compare/comparison.hpp"
#include "compare/table_analysis.hpp"
#include "model/object.hpp"

namespace kelm {

enum class DiffAction : std::uint8_t {
    Create = 0,  // only in the repository
    Drop = 1,    // only in the live database
    Alter = 2,   // on both sides, definitions differ
};

// "create", "drop" or "alter", as reports show the action.
std::string_view diff_action_name(DiffAction action);

struct ObjectDifference {
    ObjectKey key;
    bool destructive = false;  // reports: "destructive" / "additive"
    DiffAction action = DiffAction::Create;
    // For a destructive difference, what is lost and the change-script macro
    // that does it: `column "c" is dropped (column_drop; ...)`; empty
    // otherwise.
    std::string detail{};

    // The detail words what the other fields say: it takes no part.
    friend bool operator==(const ObjectDifference& a, const ObjectDifference& b) {
        return a.key == b.key && a.destructive == b.destructive && a.action == b.action;
    }
};

// Every object to create, drop or alter, in key order. Two definitions are the
// same when their texts are byte-equal or, failing that, when both parse to
// the same comparison form (same_definition): layout, keyword case, optional
// quoting, comments, the order of comment, owner and privilege statements,
// the spelling of privileges and the order of a table's columns do not count.
// A text that does not parse differs from every other text; this never fails.
//
// Destructive: every drop (it loses a definition), and altering a table that
// loses or retypes a column (columns_destructively_changed).
std::vector<ObjectDifference> diff_objects(const ObjectSet& repository, const ObjectSet& live);

// Whether carrying out a destructive difference loses rows, not only a
// definition: dropping a schema or a table, and a table's destructive
// alteration. The planner never plans those (a change script does).
bool loses_rows(const ObjectDifference& difference);

// What a destructive change of a table loses, column by column, and the
// macro that does each: columns the repository lacks are dropped (or
// renamed), columns of another type retyped. Empty when nothing is lost.
std::string destructive_column_detail(const std::vector<ColumnShape>& repository, const std::vector<ColumnShape>& live);

// Role memberships, default privileges and settings: files that hold a set of
// independent statements.
bool is_statement_set_kind(ObjectKind kind);

// True when some live column is missing from the repository columns or has a
// different type text there; with no repository columns at all, true exactly
// when the live table has columns. Added columns, nullability, defaults,
// constraints and column order do not count.
bool columns_destructively_changed(const std::vector<ColumnShape>& repository, const std::vector<ColumnShape>& live);

// A schema directory that holds objects but no schema.sql declares only that
// its schema exists: its owner, comment and grants stay as they are. Such a
// schema gets an object in `repository` that says what `live` holds, or,
// where `live` lacks the schema, no more than that it exists. The
// cluster-wide "pg_global" is no schema. Keeps `repository` sorted.
void declare_directory_schemas(ObjectSet& repository, const ObjectSet& live);

}  // namespace kelm
