#include "compare/diff.hpp"

#include <algorithm>
#include <string>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "compare/comparison.hpp"
#include "compare/roles.hpp"
#include "compare/table_analysis.hpp"
#include "model/parallel.hpp"
#include "sql/sql.hpp"

namespace kelm {
namespace {

// A set's objects in key order. Object sets arrive sorted, so this is
// usually just their addresses in order; anything else is sorted once.
std::vector<const ObjectFile*> key_order(const ObjectSet& set) {
    std::vector<const ObjectFile*> entries;
    entries.reserve(set.size());
    for (const ObjectFile& f : set) entries.push_back(&f);
    auto by_key = [](const ObjectFile* a, const ObjectFile* b) { return a->key < b->key; };
    if (!std::is_sorted(entries.begin(), entries.end(), by_key)) std::stable_sort(entries.begin(), entries.end(), by_key);
    return entries;
}

// A memberships or settings file whose statements leave nothing (a setting
// set to its default, a membership granted and revoked) is no file.
bool declares_nothing(const ObjectFile& file) {
    const std::optional<std::string> left = statements_as_left(file.key.kind, file.text);
    return left && left->empty();
}

}  // namespace

bool loses_rows(const ObjectDifference& difference) {
    if (!difference.destructive) return false;
    if (difference.action == DiffAction::Drop) {
        return difference.key.kind == ObjectKind::Table || difference.key.kind == ObjectKind::Schema;
    }
    return true;
}

bool is_statement_set_kind(ObjectKind kind) {
    return kind == ObjectKind::RoleMemberships || kind == ObjectKind::DefaultPrivileges || kind == ObjectKind::Settings;
}

std::string_view diff_action_name(DiffAction action) {
    switch (action) {
        case DiffAction::Create: return "create";
        case DiffAction::Drop: return "drop";
        case DiffAction::Alter: return "alter";
    }
    return "alter";
}

bool columns_destructively_changed(const std::vector<ColumnShape>& repository, const std::vector<ColumnShape>& live) {
    if (repository.empty()) return !live.empty();
    std::unordered_map<std::string_view, std::string_view> repository_types;
    for (const ColumnShape& c : repository) repository_types[c.name] = c.type_text;  // a later duplicate wins
    return std::any_of(live.begin(), live.end(), [&](const ColumnShape& c) {
        auto it = repository_types.find(c.name);
        return it == repository_types.end() || it->second != c.type_text;
    });
}

std::string destructive_column_detail(const std::vector<ColumnShape>& repository, const std::vector<ColumnShape>& live) {
    std::unordered_map<std::string_view, std::string_view> repository_types;
    for (const ColumnShape& c : repository) repository_types[c.name] = c.type_text;
    std::vector<std::string> parts;
    for (const ColumnShape& c : live) {
        auto it = repository_types.find(c.name);
        if (it == repository_types.end()) {
            parts.push_back(fmt::format("column {} is dropped (column_drop; column_rename if it is renamed)",
                                        quote_ident(c.name)));
        } else if (it->second != c.type_text) {
            parts.push_back(fmt::format("column {} changes type from {} to {} (column_retype)", quote_ident(c.name),
                                        c.type_text, it->second));
        }
    }
    return fmt::format("{}", fmt::join(parts, "; "));
}

std::vector<ObjectDifference> diff_objects(const ObjectSet& repository, const ObjectSet& live) {
    // Both sides in key order, walked side by side: each object is matched
    // with its counterpart in one pass instead of one lookup per object.
    const auto desired = key_order(repository);
    const auto current = key_order(live);
    std::vector<ObjectDifference> differences;
    // Every drop loses a definition; a table's or a schema's loses rows too.
    auto drop = [&](const ObjectFile& f) {
        std::string detail;
        if (f.key.kind == ObjectKind::Table) detail = "the table is dropped with its rows (table_drop; table_rename if it is renamed)";
        if (f.key.kind == ObjectKind::Schema) detail = "the schema is dropped (kelm drops no schema: drop it by hand)";
        differences.push_back({f.key, true, DiffAction::Drop, std::move(detail)});
    };
    // Pairs present on both sides, judged afterwards: each judgement may
    // parse both texts, and they are independent of each other.
    struct Pair {
        const ObjectFile* want;
        const ObjectFile* have;
        std::size_t position;  // where its alteration would go in `differences`
        bool same = false;
        bool destructive = false;
        std::string detail{};
    };
    std::vector<Pair> pairs;
    std::size_t j = 0;
    const ObjectKey* previous = nullptr;  // the last repository key, which a live object may repeat
    for (const ObjectFile* want : desired) {
        for (; j < current.size() && current[j]->key < want->key; ++j) {
            if (!previous || current[j]->key != *previous) drop(*current[j]);
        }
        previous = &want->key;
        if (j == current.size() || current[j]->key != want->key) {
            if (!declares_nothing(*want)) differences.push_back({want->key, false, DiffAction::Create});
            continue;
        }
        pairs.push_back({want, current[j], differences.size()});
    }
    for (; j < current.size(); ++j) {
        if (!previous || current[j]->key != *previous) drop(*current[j]);
    }

    for_each_index_in_parallel(pairs.size(), [&](std::size_t i) {
        Pair& p = pairs[i];
        p.same = same_definition(p.want->key.kind, p.want->text, p.have->text);
        if (!p.same && p.want->key.kind == ObjectKind::Type) {
            // An enum value the repository no longer lists is lost with
            // every row that holds it.
            const auto wanted = enum_labels(p.want->text);
            const auto held = enum_labels(p.have->text);
            if (!wanted || !held) return;
            std::vector<std::string> removed;
            for (const auto& label : *held) {
                if (std::find(wanted->begin(), wanted->end(), label) == wanted->end()) {
                    removed.push_back(quote_literal(label));
                }
            }
            if (removed.empty()) return;
            p.destructive = true;
            p.detail = fmt::format("enum value(s) {} are removed (enum_remove_values; enum_rename_value if renamed)",
                                   fmt::join(removed, ", "));
            return;
        }
        if (p.same || p.want->key.kind != ObjectKind::Table) return;
        // A partition's or a typed table's columns are its parent's or its
        // type's: a text that lists none drops none.
        if (takes_columns_elsewhere(p.want->text) || takes_columns_elsewhere(p.have->text)) return;
        const auto wanted = table_column_shapes(p.want->text);
        const auto held = table_column_shapes(p.have->text);
        p.destructive = columns_destructively_changed(wanted, held);
        if (p.destructive) p.detail = destructive_column_detail(wanted, held);
    });
    // Each alteration goes where the walk met it: after the differences
    // found before it, in key order.
    std::vector<ObjectDifference> merged;
    merged.reserve(differences.size() + pairs.size());
    std::size_t taken = 0;
    for (Pair& p : pairs) {
        for (; taken < p.position; ++taken) merged.push_back(std::move(differences[taken]));
        if (!p.same) merged.push_back({p.want->key, p.destructive, DiffAction::Alter, std::move(p.detail)});
    }
    for (; taken < differences.size(); ++taken) merged.push_back(std::move(differences[taken]));
    // Already in key order; the sort only matters for repeated keys.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const ObjectDifference& a, const ObjectDifference& b) { return a.key < b.key; });
    return merged;
}

void declare_directory_schemas(ObjectSet& repository, const ObjectSet& live) {
    std::set<std::string> with_objects;
    std::set<std::string> with_file;
    for (const ObjectFile& object : repository) {
        if (object.key.schema == "pg_global") continue;
        (object.key.kind == ObjectKind::Schema ? with_file : with_objects).insert(object.key.schema);
    }
    bool added = false;
    for (const std::string& schema : with_objects) {
        if (with_file.contains(schema)) continue;
        const ObjectKey key{schema, ObjectKind::Schema, ""};
        auto it = std::lower_bound(live.begin(), live.end(), key,
                                   [](const ObjectFile& f, const ObjectKey& k) { return f.key < k; });
        std::string text = it != live.end() && it->key == key
                               ? it->text
                               : fmt::format("create schema if not exists {};\n", quote_ident(schema));
        repository.push_back(ObjectFile{key, std::move(text)});
        added = true;
    }
    if (added) sort_object_set(repository);
}

}  // namespace kelm
