#pragma once
// What the live database holds that the exported schema tree does not
// carry, read from the catalogs before planning: the identity arguments of
// every routine overload, what depends on views, indexes, sequences, types,
// collations, text search objects and routines, the constraint names of
// every table, and the types of view columns.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/cluster_roles.hpp"
#include "db/connection.hpp"
#include "db/query.hpp"
#include "model/object.hpp"

namespace kelm {

struct ObjectKeyHash {
    std::size_t operator()(const ObjectKey& key) const;
};

// Per routine (function, procedure or aggregate): the identity arguments of
// each overload, in the order the server returned them.
using LiveRoutines = std::unordered_map<ObjectKey, std::vector<std::string>, ObjectKeyHash>;

struct LiveDependent {
    std::string label;               // catalog type, a blank, catalog identity
    std::optional<ObjectKey> key;    // when the type is one identified_object_key knows
    friend bool operator==(const LiveDependent&, const LiveDependent&) = default;
};

// Per referenced object: its dependents in row order, without repeats.
using LiveDependencies = std::unordered_map<ObjectKey, std::vector<LiveDependent>, ObjectKeyHash>;

struct TableConstraintNames {
    std::vector<std::string> unique;
    // The checks the table declares itself and that hold, in the order of
    // the export's CREATE TABLE (names by byte): an inherited or NOT VALID
    // one is not among them.
    std::vector<std::string> check;
    std::vector<std::string> exclusion;
    std::optional<std::string> primary_key;
};

// (schema name, table name)
using TableName = std::pair<std::string, std::string>;

struct TableNameHash {
    std::size_t operator()(const TableName& name) const;
};

using LiveConstraints = std::unordered_map<TableName, TableConstraintNames, TableNameHash>;

// A view's column as the server typed it: what `create or replace` keeps.
struct ViewColumn {
    std::string name;
    std::string type;      // as the server prints it, for messages
    std::string identity;  // the type's schema and name, typmod and any collation of its own
    friend bool operator==(const ViewColumn&, const ViewColumn&) = default;
};

// Per view: its columns in order.
using ViewColumns = std::unordered_map<ObjectKey, std::vector<ViewColumn>, ObjectKeyHash>;

LiveRoutines query_live_routines(DatabaseClient& client);
LiveDependencies query_live_dependencies(DatabaseClient& client);
LiveConstraints query_live_constraints(DatabaseClient& client);
ViewColumns query_view_columns(DatabaseClient& client);

// Everything the planner reads from the live database besides its export.
struct LiveInventory {
    LiveDependencies dependencies;
    LiveRoutines routines;
    LiveConstraints constraints;
    ClusterRoles roles;
    ViewColumns views;
};

// The queries above, then the cluster's roles.
LiveInventory query_live_inventory(DatabaseClient& client);

// The key of a catalog object of one of the types the planner follows (view,
// materialized view, index, sequence, type or composite type, domain,
// collation, text search dictionary, text search configuration); none for any
// other type or when schema or name is empty.
std::optional<ObjectKey> identified_object_key(std::string_view type, std::string_view schema, std::string_view name);

// Building the inventories from the rows the queries return. A row of
// another width, or with NULL where a name belongs, is an error: a name
// holding a tab or a line break is a name like any other.
LiveRoutines live_routines_from_rows(const std::vector<QueryRow>& rows);
LiveDependencies live_dependencies_from_rows(const std::vector<QueryRow>& rows);
LiveConstraints live_constraints_from_rows(const std::vector<QueryRow>& rows);
// Rows of eight values: the routine's schema, name and kind letter, the
// dependent's catalog type and identity, and the kind, schema and name of the
// file that holds the dependent (empty when none does).
void add_routine_dependents_from_rows(const std::vector<std::string>& rows, LiveDependencies& dependencies);

}  // namespace kelm
