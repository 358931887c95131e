#include "plan/ordering.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <queue>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "model/error.hpp"
#include "table/sql.hpp"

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

}  // namespace

std::string token_identifier(const std::vector<std::pair<std::size_t, std::size_t>>& tokens, std::string_view sql,
                             std::size_t i) {
    if (i >= tokens.size()) return {};
    std::string_view t = sql.substr(tokens[i].first, tokens[i].second - tokens[i].first);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
        std::string out;
        std::string_view inner = t.substr(1, t.size() - 2);
        for (std::size_t k = 0; k < inner.size(); ++k) {
            out += inner[k];
            if (inner[k] == '"' && k + 1 < inner.size() && inner[k + 1] == '"') ++k;
        }
        return out;
    }
    return std::string(t);
}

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
    for (const PgQuery__ScanToken* t : scanned->tokens()) {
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
        } else if (kinds[i] == PG_QUERY__TOKEN__IDENT && i + 1 < spans.size()) {
            if (kinds[i + 1] == PG_QUERY__TOKEN__ASCII_46 && i + 2 < spans.size() && kinds[i + 2] == PG_QUERY__TOKEN__IDENT) {
                refs.qualified.emplace_back(token_identifier(spans, sql, i), token_identifier(spans, sql, i + 2));
                i += 3;
                continue;
            }
            if (kinds[i + 1] == PG_QUERY__TOKEN__ASCII_40) refs.calls.push_back(token_identifier(spans, sql, i));
        }
        ++i;
    }
    return refs;
}

bool compare_plan_items(const std::vector<PlanItem>& items, std::size_t a, std::size_t b) {
    const auto& x = items[a];
    const auto& y = items[b];
    return std::tuple(kind_index(x.kind), x.schema, x.name, a) < std::tuple(kind_index(y.kind), y.schema, y.name, b);
}

namespace {

// For each item, the other items that define what its SQL refers to.
std::vector<std::unordered_set<std::size_t>> definers_of(const std::vector<PlanItem>& items, bool skip_dollar_bodies) {
    const std::size_t n = items.size();
    std::unordered_map<std::pair<std::string_view, std::string_view>, std::vector<std::size_t>, PairHash> qualified;
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_name;
    for (std::size_t i = 0; i < n; ++i) {
        if (qualified_target(items[i].kind)) qualified[{items[i].schema, items[i].name}].push_back(i);
        if (routine_kind(items[i].kind)) by_name[items[i].name].push_back(i);
    }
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
        definers.erase(i);
    }
    return out;
}

}  // namespace

std::vector<std::size_t> order_statements(const std::vector<PlanItem>& items, bool skip_dollar_bodies) {
    const std::size_t n = items.size();
    std::vector<std::vector<std::size_t>> successors(n);
    std::vector<std::size_t> in_degree(n, 0);
    const auto definers = definers_of(items, skip_dollar_bodies);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t d : definers[i]) {
            successors[d].push_back(i);
            ++in_degree[i];
        }
    }

    auto entry = [&](std::size_t i) { return ReadyEntry{items[i].schema, items[i].name, items[i].kind, i}; };
    std::priority_queue<ReadyEntry> ready;
    for (std::size_t i = 0; i < n; ++i) {
        if (in_degree[i] == 0) ready.push(entry(i));
    }
    std::vector<std::size_t> order;
    std::vector<bool> emitted(n, false);
    while (!ready.empty()) {
        auto e = ready.top();
        ready.pop();
        order.push_back(e.index);
        emitted[e.index] = true;
        for (std::size_t s : successors[e.index]) {
            if (--in_degree[s] == 0) ready.push(entry(s));
        }
    }
    if (order.size() < n) {
        std::vector<std::size_t> rest;
        for (std::size_t i = 0; i < n; ++i) {
            if (!emitted[i]) rest.push_back(i);
        }
        std::sort(rest.begin(), rest.end(), [&](std::size_t a, std::size_t b) { return compare_plan_items(items, a, b); });
        order.insert(order.end(), rest.begin(), rest.end());
    }
    return order;
}

std::vector<std::size_t> order_statements_phased(const std::vector<PlanItem>& items) {
    // An item that an earlier phase refers to outside a function body (a
    // routine that a table or domain CHECK calls, say) moves to that phase,
    // with what it refers to in turn, and is ordered before its users there.
    std::vector<std::uint8_t> phase_of(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) phase_of[i] = OBJECT_KIND_PHASE[kind_index(items[i].kind)];
    const auto definers = definers_of(items, true);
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
        if (collected.empty()) continue;
        std::vector<PlanItem> copy;
        copy.reserve(collected.size());
        for (std::size_t i : collected) copy.push_back(items[i]);
        for (std::size_t j : order_statements(copy, true)) order.push_back(collected[j]);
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
