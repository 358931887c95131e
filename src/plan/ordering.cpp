#include "plan/ordering.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <queue>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "model/error.hpp"
#include "model/text.hpp"
#include "sql/sql.hpp"

namespace kelm {

const std::array<std::uint8_t, kObjectKindCount> OBJECT_KIND_PHASE = {
    1, 1, 1, 1, 1, 1,  // role, role memberships, schema, type, domain, sequence
    2,                 // table
    3, 3,              // function, procedure
    4, 4,              // view, materialized view
    3, 3, 3,           // aggregate, operator, cast
    1, 1, 1,           // collation, text search dictionary, text search configuration
    5, 5, 5, 5, 5, 5, 5, 5,
};

namespace {

struct ReadyEntry {
    std::string_view schema;
    std::string_view name;
    ObjectKind kind;
    std::size_t index;

    auto key() const { return std::tuple(kind_index(kind), schema, name, index); }
    // Reversed so that std::priority_queue hands out the smallest entry.
    friend bool operator<(const ReadyEntry& a, const ReadyEntry& b) { return a.key() > b.key(); }
};

bool qualified_target(ObjectKind kind) {
    auto k = kind_index(kind);
    return (k >= 3 && k <= 12) || (k >= 14 && k <= 16);
}

bool routine_kind(ObjectKind kind) {
    return kind == ObjectKind::Function || kind == ObjectKind::Procedure || kind == ObjectKind::Aggregate;
}

struct PairHash {
    std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
        return std::hash<std::string_view>{}(p.first) * 31 + std::hash<std::string_view>{}(p.second);
    }
};

// The name after a dot: there even a reserved word names a member.
std::optional<std::string> member_name(const PgQuery__ScanToken& token, std::string_view sql) {
    if (token.keyword_kind != PG_QUERY__KEYWORD_KIND__RESERVED_KEYWORD) return scanned_name(token, sql);
    const auto start = std::min<std::size_t>(token.start < 0 ? 0 : token.start, sql.size());
    const auto end = std::min<std::size_t>(std::max<std::size_t>(token.end < 0 ? 0 : token.end, start), sql.size());
    return fold_ascii_case(sql.substr(start, end - start));
}

// An operator's name: a multi-character operator, or one of the single
// characters the scanner returns as themselves.
bool is_operator_token(int kind) {
    switch (kind) {
        case PG_QUERY__TOKEN__Op:
        case PG_QUERY__TOKEN__ASCII_37:  // %
        case PG_QUERY__TOKEN__ASCII_42:  // *
        case PG_QUERY__TOKEN__ASCII_43:  // +
        case PG_QUERY__TOKEN__ASCII_45:  // -
        case PG_QUERY__TOKEN__ASCII_47:  // /
        case PG_QUERY__TOKEN__ASCII_60:  // <
        case PG_QUERY__TOKEN__ASCII_61:  // =
        case PG_QUERY__TOKEN__ASCII_62:  // >
        case PG_QUERY__TOKEN__ASCII_94:  // ^
            return true;
        default:
            return false;
    }
}

}  // namespace

SqlReferences scan_references(std::string_view sql, bool skip_dollar_bodies) {
    SqlReferences refs;
    std::optional<ScanResult> scanned;
    try {
        scanned.emplace(scan_sql(sql));
    } catch (const Error&) {
        return refs;
    }
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::vector<int> kinds;
    const auto& tokens = scanned->tokens();
    for (const PgQuery__ScanToken* t : tokens) {
        std::size_t start = std::min<std::size_t>(t->start, sql.size());
        std::size_t end = std::min<std::size_t>(std::max<std::size_t>(t->end, start), sql.size());
        spans.emplace_back(start, end);
        kinds.push_back(t->token);
    }
    std::size_t i = 0;
    while (i < spans.size()) {
        if (kinds[i] == PG_QUERY__TOKEN__SCONST && !skip_dollar_bodies) {
            std::string_view t = sql.substr(spans[i].first, spans[i].second - spans[i].first);
            if (!t.empty() && t.front() == '$') {
                auto k = t.find('$', 1);
                if (k != std::string_view::npos) {
                    std::string_view tag = t.substr(0, k + 1);
                    if (t.size() >= 2 * tag.size() && t.ends_with(tag)) {
                        auto body = t.substr(tag.size(), t.size() - 2 * tag.size());
                        auto inner = scan_references(body, false);
                        for (auto& q : inner.qualified) refs.qualified.push_back(std::move(q));
                        for (auto& c : inner.calls) refs.calls.push_back(std::move(c));
                    }
                }
            }
        } else if (i + 1 < spans.size()) {
            // Names as the server reads them: folded unless quoted, and a
            // keyword that may name an object (app.cache, app.user) is one.
            const auto name = scanned_name(*tokens[i], sql);
            if (name && kinds[i + 1] == PG_QUERY__TOKEN__ASCII_46 && i + 2 < spans.size()) {
                if (auto member = member_name(*tokens[i + 2], sql)) {
                    refs.qualified.emplace_back(*name, std::move(*member));
                    i += 3;
                    continue;
                }
                // A qualified operator (`OPERATOR(app.~=~)`, as the server
                // writes one outside the search path) names its schema too.
                if (is_operator_token(kinds[i + 2])) {
                    refs.qualified.emplace_back(
                        *name, std::string(sql.substr(spans[i + 2].first, spans[i + 2].second - spans[i + 2].first)));
                    i += 3;
                    continue;
                }
            }
            if (name && kinds[i + 1] == PG_QUERY__TOKEN__ASCII_40) refs.calls.push_back(*name);
        }
        ++i;
    }
    return refs;
}

namespace {

std::vector<std::string> names_of(std::span<PgQuery__Node* const> nodes) { return string_node_texts(nodes); }

void add_reference(std::vector<WrittenReference>& out, WrittenReference::To to, const std::vector<std::string>& names) {
    if (names.empty() || names.back().empty()) return;
    WrittenReference ref{to, std::nullopt, names.back()};
    if (names.size() >= 2) ref.schema = names[names.size() - 2];
    if (ref.schema == "pg_catalog") return;
    out.push_back(std::move(ref));
}

// A literal cast to a reg* type names an object the server looks up when it
// reads the text (a default `'t'::regclass`).
void add_literal_reference(std::vector<WrittenReference>& out, const PgQuery__TypeCast& cast) {
    using To = WrittenReference::To;
    const PgQuery__String* literal = string_constant(cast.arg);
    if (!cast.type_name || !literal || !literal->sval) return;
    const auto type = names_of({cast.type_name->names, cast.type_name->n_names});
    const std::string& t = type.empty() ? std::string() : type.back();
    const std::string_view text = literal->sval;
    if (t == "regclass") {
        add_reference(out, To::Relation, literal_names(text));
    } else if (t == "regproc" || t == "regprocedure") {
        add_reference(out, To::Routine, literal_names(text.substr(0, text.find('('))));
    } else if (t == "regtype") {
        add_reference(out, To::Type, literal_names(text));
    } else if (t == "regconfig" || t == "regdictionary") {
        add_reference(out, To::TextSearch, literal_names(text));
    }
}

// Only the reg* literals of a text: a cheap look first, a parse when one
// may be there.
std::vector<WrittenReference> literal_references(std::string_view sql) {
    std::vector<WrittenReference> out;
    constexpr std::string_view kTypes[] = {"regclass", "regproc", "regtype", "regconfig", "regdictionary"};
    const std::string folded = fold_ascii_case(sql);
    if (std::none_of(std::begin(kTypes), std::end(kTypes),
                     [&](std::string_view type) { return folded.find(type) != std::string::npos; })) {
        return out;
    }
    const auto parsed = try_parse_sql(sql);
    if (!parsed) return out;
    visit_messages(&parsed->tree().base, [&](const ProtobufCMessage& m) {
        if (m.descriptor == &pg_query__type_cast__descriptor) {
            add_literal_reference(out, reinterpret_cast<const PgQuery__TypeCast&>(m));
        }
    });
    return out;
}

}  // namespace

std::vector<WrittenReference> written_references(std::string_view sql) {
    std::vector<WrittenReference> out;
    const auto parsed = try_parse_sql(sql);
    if (!parsed) return out;
    using To = WrittenReference::To;
    visit_messages(&parsed->tree().base, [&](const ProtobufCMessage& m) {
        if (m.descriptor == &pg_query__range_var__descriptor) {
            const auto& rel = reinterpret_cast<const PgQuery__RangeVar&>(m);
            std::vector<std::string> names;
            if (rel.schemaname && *rel.schemaname) names.push_back(rel.schemaname);
            names.push_back(rel.relname ? rel.relname : "");
            add_reference(out, To::Relation, names);
        } else if (m.descriptor == &pg_query__type_name__descriptor) {
            const auto& type = reinterpret_cast<const PgQuery__TypeName&>(m);
            add_reference(out, To::Type, names_of({type.names, type.n_names}));
        } else if (m.descriptor == &pg_query__type_cast__descriptor) {
            add_literal_reference(out, reinterpret_cast<const PgQuery__TypeCast&>(m));
        } else if (m.descriptor == &pg_query__func_call__descriptor) {
            const auto& call = reinterpret_cast<const PgQuery__FuncCall&>(m);
            const auto names = names_of({call.funcname, call.n_funcname});
            add_reference(out, To::Routine, names);
            const std::string& f = names.empty() ? std::string() : names.back();
            if ((f == "nextval" || f == "currval" || f == "setval") && call.n_args >= 1) {
                if (const PgQuery__String* literal = string_constant(call.args[0]); literal && literal->sval) {
                    add_reference(out, To::Sequence, literal_names(literal->sval));
                }
            }
        }
    });
    return out;
}

bool compare_plan_items(const std::vector<PlanItem>& items, std::size_t a, std::size_t b) {
    const auto& x = items[a];
    const auto& y = items[b];
    return std::tuple(kind_index(x.kind), x.schema, x.name, a) < std::tuple(kind_index(y.kind), y.schema, y.name, b);
}

namespace {

bool governed_by_default_privileges(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::Schema:
        case ObjectKind::Type:
        case ObjectKind::Domain:
        case ObjectKind::Sequence:
        case ObjectKind::Table:
        case ObjectKind::Function:
        case ObjectKind::Procedure:
        case ObjectKind::View:
        case ObjectKind::MaterializedView:
        case ObjectKind::Aggregate:
            return true;
        default:
            return false;
    }
}

// The relation a CREATE TABLE ... PARTITION OF or a CREATE INDEX names: the
// partitioned table, or the indexed one.
std::optional<std::pair<std::string, std::string>> named_relation(std::string_view sql, bool index) {
    const auto parsed = try_parse_sql(sql);
    if (!parsed) return std::nullopt;
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        const PgQuery__Node* node = raw->stmt;
        const PgQuery__RangeVar* relation = nullptr;
        if (index && node && node->node_case == PG_QUERY__NODE__NODE_INDEX_STMT) {
            relation = node->index_stmt->relation;
        } else if (!index && node && node->node_case == PG_QUERY__NODE__NODE_CREATE_STMT &&
                   node->create_stmt->partbound && node->create_stmt->n_inh_relations == 1 &&
                   node->create_stmt->inh_relations[0]->node_case == PG_QUERY__NODE__NODE_RANGE_VAR) {
            relation = node->create_stmt->inh_relations[0]->range_var;
        }
        if (relation && relation->relname) {
            return std::pair{std::string(relation->schemaname ? relation->schemaname : ""),
                             std::string(relation->relname)};
        }
    }
    return std::nullopt;
}

// An index on a partition before one on its partitioned table: the server
// gives the partitioned table's index a copy on each partition, attaching
// a matching index there or else making one named after the partition,
// which could take the name of an index the partition declares itself.
void order_partition_indexes_first(const std::vector<PlanItem>& items,
                                   std::vector<std::unordered_set<std::size_t>>& out) {
    std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::string, std::string>>> partitions;
    for (const PlanItem& item : items) {
        if (item.kind != ObjectKind::Table || fold_ascii_case(item.statement.sql).find("partition of") == std::string::npos) {
            continue;
        }
        if (auto parent = named_relation(item.statement.sql, false)) {
            if (parent->first.empty()) parent->first = std::string(item.schema);
            partitions[*parent].emplace_back(std::string(item.schema), std::string(item.name));
        }
    }
    if (partitions.empty()) return;
    std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> indexes_on;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].kind != ObjectKind::Index) continue;
        if (auto table = named_relation(items[i].statement.sql, true)) {
            if (table->first.empty()) table->first = std::string(items[i].schema);
            indexes_on[*table].push_back(i);
        }
    }
    for (const auto& [parent, children] : partitions) {
        const auto on_parent = indexes_on.find(parent);
        if (on_parent == indexes_on.end()) continue;
        for (const auto& child : children) {
            const auto on_child = indexes_on.find(child);
            if (on_child == indexes_on.end()) continue;
            for (std::size_t i : on_parent->second) out[i].insert(on_child->second.begin(), on_child->second.end());
        }
    }
}

bool referable_as(WrittenReference::To to, ObjectKind kind) {
    using To = WrittenReference::To;
    switch (to) {
        case To::Relation:
            return kind == ObjectKind::Table || kind == ObjectKind::View || kind == ObjectKind::MaterializedView ||
                   kind == ObjectKind::Sequence;
        case To::Type:
            return kind == ObjectKind::Type || kind == ObjectKind::Domain || kind == ObjectKind::Table ||
                   kind == ObjectKind::View;
        case To::Routine: return routine_kind(kind);
        case To::Sequence: return kind == ObjectKind::Sequence;
        case To::TextSearch:
            return kind == ObjectKind::TextSearchConfiguration || kind == ObjectKind::TextSearchDictionary;
    }
    return false;
}

// For each item, the other items that define what its SQL refers to. With
// `by_tree`, names the parse tree holds count too, an unqualified one
// standing for an object of that name in the item's own schema or in
// public (where the server's default search path looks).
std::vector<std::unordered_set<std::size_t>> definers_of(const std::vector<PlanItem>& items, bool skip_dollar_bodies,
                                                         bool by_tree = false) {
    const std::size_t n = items.size();
    std::unordered_map<std::pair<std::string_view, std::string_view>, std::vector<std::size_t>, PairHash> qualified;
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_name;
    for (std::size_t i = 0; i < n; ++i) {
        if (qualified_target(items[i].kind)) qualified[{items[i].schema, items[i].name}].push_back(i);
        if (routine_kind(items[i].kind)) by_name[items[i].name].push_back(i);
    }
    std::unordered_map<std::string_view, std::vector<std::size_t>> named;  // filled when first needed
    std::vector<std::unordered_set<std::size_t>> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto refs = scan_references(items[i].statement.sql, skip_dollar_bodies);
        auto& definers = out[i];
        for (const auto& [schema, name] : refs.qualified) {
            auto it = qualified.find({schema, name});
            if (it != qualified.end()) definers.insert(it->second.begin(), it->second.end());
        }
        for (const auto& name : refs.calls) {
            auto it = by_name.find(name);
            if (it != by_name.end()) definers.insert(it->second.begin(), it->second.end());
        }
        // Names the parse tree holds, or at least those in reg* literals,
        // which no scan of the text sees.
        {
            const auto refs = by_tree ? written_references(items[i].statement.sql)
                                      : literal_references(items[i].statement.sql);
            if (!refs.empty() && named.empty()) {
                for (std::size_t k = 0; k < n; ++k) named[items[k].name].push_back(k);
            }
            for (const auto& ref : refs) {
                auto it = named.find(ref.name);
                if (it == named.end()) continue;
                for (std::size_t d : it->second) {
                    const PlanItem& item = items[d];
                    if (!referable_as(ref.to, item.kind)) continue;
                    const bool in_schema = ref.schema ? item.schema == *ref.schema
                                                      : item.schema == items[i].schema || item.schema == "public";
                    if (in_schema) definers.insert(d);
                }
            }
        }
        definers.erase(i);
    }
    // Default privileges give an object its grants when it is created, so
    // their changes come before every object they may apply to: those of a
    // schema before what the schema holds, the database-wide ones (kept
    // under "pg_global") before schemas too.
    std::vector<std::size_t> defaults;
    for (std::size_t i = 0; i < n; ++i) {
        if (items[i].kind == ObjectKind::DefaultPrivileges) defaults.push_back(i);
    }
    for (std::size_t i = 0; i < n && !defaults.empty(); ++i) {
        // A schema's own default privileges name it (`in schema`): after it.
        if (items[i].kind == ObjectKind::Schema) {
            for (std::size_t d : defaults) {
                if (items[d].schema == items[i].schema) out[d].insert(i);
            }
        }
        if (!governed_by_default_privileges(items[i].kind)) continue;
        for (std::size_t d : defaults) {
            const bool global = items[d].schema == "pg_global";
            if (global || (items[i].kind != ObjectKind::Schema && items[d].schema == items[i].schema)) {
                out[i].insert(d);
            }
        }
    }
    order_partition_indexes_first(items, out);
    return out;
}

}  // namespace

namespace {

// The items of `subset` in execution order: each after the items of the
// subset that define what it refers to, ties by (kind, schema, name); what a
// cycle holds comes last in that same order.
std::vector<std::size_t> topological_order(const std::vector<PlanItem>& items, const std::vector<std::size_t>& subset,
                                           const std::vector<std::unordered_set<std::size_t>>& definers) {
    std::unordered_map<std::size_t, std::size_t> slot;
    for (std::size_t k = 0; k < subset.size(); ++k) slot.emplace(subset[k], k);
    const std::size_t n = subset.size();
    std::vector<std::vector<std::size_t>> successors(n);
    std::vector<std::size_t> in_degree(n, 0);
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t d : definers[subset[k]]) {
            auto it = slot.find(d);
            if (it == slot.end()) continue;
            successors[it->second].push_back(k);
            ++in_degree[k];
        }
    }

    auto entry = [&](std::size_t k) {
        const PlanItem& item = items[subset[k]];
        return ReadyEntry{item.schema, item.name, item.kind, k};
    };
    std::priority_queue<ReadyEntry> ready;
    for (std::size_t k = 0; k < n; ++k) {
        if (in_degree[k] == 0) ready.push(entry(k));
    }
    std::vector<std::size_t> order;
    std::vector<bool> emitted(n, false);
    while (!ready.empty()) {
        auto e = ready.top();
        ready.pop();
        order.push_back(subset[e.index]);
        emitted[e.index] = true;
        for (std::size_t s : successors[e.index]) {
            if (--in_degree[s] == 0) ready.push(entry(s));
        }
    }
    if (order.size() < n) {
        std::vector<std::size_t> rest;
        for (std::size_t k = 0; k < n; ++k) {
            if (!emitted[k]) rest.push_back(subset[k]);
        }
        std::sort(rest.begin(), rest.end(), [&](std::size_t a, std::size_t b) { return compare_plan_items(items, a, b); });
        order.insert(order.end(), rest.begin(), rest.end());
    }
    return order;
}

}  // namespace

std::vector<std::size_t> order_statements(const std::vector<PlanItem>& items, bool skip_dollar_bodies) {
    std::vector<std::size_t> all(items.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    return topological_order(items, all, definers_of(items, skip_dollar_bodies));
}

std::vector<std::size_t> order_statements_phased(const std::vector<PlanItem>& items) {
    // An item that an earlier phase refers to outside a function body (a
    // routine that a table or domain CHECK calls, say) moves to that phase,
    // with what it refers to in turn, and is ordered before its users there.
    std::vector<std::uint8_t> phase_of(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) phase_of[i] = OBJECT_KIND_PHASE[kind_index(items[i].kind)];
    const auto definers = definers_of(items, true, true);
    for (bool moved = true; moved;) {
        moved = false;
        for (std::size_t i = 0; i < items.size(); ++i) {
            for (std::size_t d : definers[i]) {
                if (phase_of[d] > phase_of[i]) {
                    phase_of[d] = phase_of[i];
                    moved = true;
                }
            }
        }
    }

    std::vector<std::size_t> order;
    for (std::uint8_t phase = 1; phase <= 5; ++phase) {
        std::vector<std::size_t> collected;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (phase_of[i] == phase) collected.push_back(i);
        }
        for (std::size_t i : topological_order(items, collected, definers)) order.push_back(i);
    }
    return order;
}

std::vector<std::size_t> order_drops(const std::vector<PlanItem>& items, const LiveDependencies& dependencies) {
    const std::size_t n = items.size();
    std::map<ObjectKey, std::size_t> index_of;
    for (std::size_t i = 0; i < n; ++i) index_of.emplace(items[i].statement.object, i);

    // A dependent is dropped before what it depends on.
    std::vector<std::vector<std::size_t>> successors(n);
    std::vector<std::size_t> in_degree(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        auto it = dependencies.find(items[i].statement.object);
        if (it == dependencies.end()) continue;
        std::set<std::size_t> before;
        for (const auto& dependent : it->second) {
            if (!dependent.key) continue;
            auto found = index_of.find(*dependent.key);
            if (found != index_of.end() && found->second != i) before.insert(found->second);
        }
        for (std::size_t d : before) {
            successors[d].push_back(i);
            ++in_degree[i];
        }
    }

    auto later = [&](std::size_t a, std::size_t b) {
        const auto& x = items[a];
        const auto& y = items[b];
        return std::tuple(kind_index(x.kind), x.schema, x.name, a) >
               std::tuple(kind_index(y.kind), y.schema, y.name, b);
    };
    // std::priority_queue hands out the greatest under its comparison; the
    // item that drops first is the greatest key.
    auto heap_less = [&](std::size_t a, std::size_t b) { return later(b, a); };
    std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(heap_less)> ready(heap_less);
    for (std::size_t i = 0; i < n; ++i) {
        if (in_degree[i] == 0) ready.push(i);
    }
    std::vector<std::size_t> order;
    std::vector<bool> emitted(n, false);
    while (order.size() < n) {
        if (ready.empty()) {
            // Only a cycle is left: break it at the item that would drop first.
            std::optional<std::size_t> first;
            for (std::size_t i = 0; i < n; ++i) {
                if (!emitted[i] && (!first || later(i, *first))) first = i;
            }
            ready.push(*first);
        }
        std::size_t i = ready.top();
        ready.pop();
        if (emitted[i]) continue;
        order.push_back(i);
        emitted[i] = true;
        for (std::size_t s : successors[i]) {
            if (--in_degree[s] == 0) ready.push(s);
        }
    }
    return order;
}

}  // namespace kelm
