#pragma once
// The table properties that a table file sets with statements of their own or
// with clauses PostgreSQL keeps outside the column's shape: column storage,
// statistics target, compression and attribute options, the replica identity,
// the index the table is clustered on, its storage parameters, whether it is
// unlogged and its row security.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelm {

struct TablePropertyChanges {
    std::vector<std::string> statements;  // ALTER TABLE statements, in a fixed order
    std::optional<std::string> refusal;   // why the change cannot be generated, if it cannot
};

// The statements that bring the live table `table` (quoted, qualified) from
// the properties in `current` to those in `desired`. A property that only the
// live side sets is reset; a column's storage cannot be (its default is the
// type's, which the text does not tell), so that case is a refusal. Text that
// does not parse gives no changes. The replica identity and clustering that
// `current` gives an index of `dropped` (a key the plan drops, and may add
// anew under the same name) went with it, so `desired`'s are set again.
// `relation` is the keyword the statements alter it by ("materialized view").
TablePropertyChanges table_property_changes(const std::string& table, std::string_view desired,
                                            std::string_view current, const std::set<std::string>& dropped = {},
                                            std::string_view relation = "table");

// A table constraint's definition apart from the storage of its index: the
// WITH options and USING INDEX TABLESPACE of a primary key, unique or
// exclusion constraint, which ALTER INDEX changes in place (rebuilding the
// constraint would drop what depends on it).
struct ConstraintStorage {
    std::string core;  // the definition without them, white space collapsed
    std::map<std::string, std::string> options;
    std::optional<std::string> tablespace;
};

// A definition that does not parse is all core.
ConstraintStorage constraint_storage(std::string_view definition);

// The ALTER INDEX statements that bring the index `index` (quoted,
// qualified) of a constraint from the `current` storage to the `desired`.
std::vector<std::string> index_storage_changes(const std::string& index, const ConstraintStorage& desired,
                                               const ConstraintStorage& current);

// The ALTER TABLE action that makes a trigger fire as `firing` says
// (pg_trigger.tgenabled: O, D, R or A): "enable", "disable", ...
const char* trigger_firing_action(char firing);

// Whether one statement only sets such properties (an ALTER TABLE made of
// storage, compression, statistics, option, replica identity, cluster,
// storage parameter, persistence and row security commands).
bool is_table_property_statement(const std::string& statement);

}  // namespace kelm
