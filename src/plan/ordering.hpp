#pragma once
// Putting forward plan items in execution order. References are found
// lexically, by scanning each item's SQL for qualified names and calls, not
// by parsing; among independent items the order is kind, schema, name. A
// dependency cycle never fails: what is caught in it is appended in that
// same fixed order.

#include <array>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/live_inventory.hpp"
#include "plan/plan.hpp"

namespace kelm {

struct SqlReferences {
    std::vector<std::pair<std::string, std::string>> qualified;  // schema.name, in order of appearance
    std::vector<std::string> calls;                              // unqualified name followed by "("

    friend bool operator==(const SqlReferences&, const SqlReferences&) = default;
};

// What a statement's parse tree refers to by name: relations (FROM,
// REFERENCES, INHERITS, LIKE, ON), types, called routines, and sequences
// named in nextval/currval/setval literals. Hand-written SQL leaves names
// unqualified, which the lexical scan cannot tie to an object; the tree
// tells a relation from a column of the same name.
struct WrittenReference {
    enum class To { Relation, Type, Routine, Sequence, TextSearch };
    To to = To::Relation;
    std::optional<std::string> schema;  // absent when written unqualified
    std::string name;

    friend bool operator==(const WrittenReference&, const WrittenReference&) = default;
};

// Nothing for SQL that does not parse. Function bodies are not looked into.
std::vector<WrittenReference> written_references(std::string_view sql);

// The phase (1 to 5) of each kind in phased planning, by kind index.
extern const std::array<std::uint8_t, kObjectKindCount> OBJECT_KIND_PHASE;

// Never fails: SQL the scanner rejects has no references. Without
// `skip_dollar_bodies`, dollar-quoted bodies are scanned too.
SqlReferences scan_references(std::string_view sql, bool skip_dollar_bodies);


// A permutation of the item indexes in execution order.
std::vector<std::size_t> order_statements(const std::vector<PlanItem>& items, bool skip_dollar_bodies);

// (kind index, schema, name, index), ascending.
bool compare_plan_items(const std::vector<PlanItem>& items, std::size_t a, std::size_t b);

// Phase by phase, each ordered on its own without scanning dollar bodies;
// what an earlier phase refers to is moved into that phase first.
std::vector<std::size_t> order_statements_phased(const std::vector<PlanItem>& items);

// Drop items in an order the server accepts: each after the dropped objects
// that the live catalog lists as depending on it; otherwise by (kind index,
// schema, name) descending, so that higher kinds drop first. A cycle is
// broken at its item that comes first in that order.
std::vector<std::size_t> order_drops(const std::vector<PlanItem>& items, const LiveDependencies& dependencies);

}  // namespace kelm
