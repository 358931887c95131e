/*
 * Lists how a repository object set differs from a live one, key by key: a key only in the
 * repository is a Create, a key only in the live set is a Drop, and a key in both whose texts do
 * not mean the same is an Alter. Each set gets a sorted KeyIndex for lookups. Texts count as the
 * same when they are equal or when both parse and deparse to the same text. The result is sorted
 * by key.
 */
#include "table/diff.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "model/error.hpp"
#include "table/sql.hpp"

namespace kelm {
namespace {

// An ordered index of a set by key. Object sets arrive sorted, so this is
// usually just the pointers in order; anything else is sorted once.
class KeyIndex {
public:
    // Sorting is skipped when the pointers are already in key order. stable_sort keeps entries
    // with equal keys in set order, so find returns the first of them.
    explicit KeyIndex(const ObjectSet& set) {
        entries_.reserve(set.size());
        for (const ObjectFile& f : set) entries_.push_back(&f);
        auto by_key = [](const ObjectFile* a, const ObjectFile* b) { return a->key < b->key; };
        if (!std::is_sorted(entries_.begin(), entries_.end(), by_key)) {
            std::stable_sort(entries_.begin(), entries_.end(), by_key);
        }
    }

    const ObjectFile* find(const ObjectKey& key) const {
        auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const ObjectFile* f, const ObjectKey& k) { return f->key < k; });
        // lower_bound stops at the first entry whose key is not below `key`, which may be a larger
        // key; the equality test turns that case into null.
        return it != entries_.end() && (*it)->key == key ? *it : nullptr;
    }

private:
    std::vector<const ObjectFile*> entries_;
};

// The library's rendering of the text's whole statement list, or nothing when
// it does not parse or deparse.
std::optional<std::string> canonical_sql(const std::string& text) {
    try {
        return deparse_sql(parse_sql(text));
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Equal texts never reach the parser. The live text is parsed only when the repository text
// renders, and a failure on either side counts as a difference.
bool same_definition(const std::string& repository, const std::string& live) {
    if (repository == live) return true;
    auto a = canonical_sql(repository);
    if (!a) return false;
    auto b = canonical_sql(live);
    return b && *a == *b;
}

}  // namespace

std::string_view diff_action_name(DiffAction action) {
    switch (action) {
        case DiffAction::Create: return "create";
        case DiffAction::Drop: return "drop";
        case DiffAction::Alter: return "alter";
    }
    // Reached only for a value outside the three enumerators.
    return "alter";
}

bool columns_destructively_changed(const std::vector<ColumnShape>& repository, const std::vector<ColumnShape>& live) {
    // A table that gives no repository columns is destructively changed as soon as the live one
    // has any column.
    if (repository.empty()) return !live.empty();
    std::unordered_map<std::string_view, std::string_view> repository_types;
    for (const ColumnShape& c : repository) repository_types[c.name] = c.type_text;  // a later duplicate wins
    // A live column that is missing from the repository, or whose type text differs, makes the
    // change destructive. Columns only the repository has do not. Example: live (a int4, b text)
    // against repository (a int8, b text): a's type differs, so the result is true.
    return std::any_of(live.begin(), live.end(), [&](const ColumnShape& c) {
        auto it = repository_types.find(c.name);
        return it == repository_types.end() || it->second != c.type_text;
    });
}

std::vector<ObjectDifference> diff_objects(const ObjectSet& repository, const ObjectSet& live) {
    const KeyIndex repository_index(repository);
    const KeyIndex live_index(live);
    std::vector<ObjectDifference> differences;
    for (const ObjectFile& desired : repository) {
        const ObjectFile* current = live_index.find(desired.key);
        if (!current) {
            // A Create is never destructive.
            differences.push_back({desired.key, false, DiffAction::Create});
            continue;
        }
        if (same_definition(desired.text, current->text)) continue;
        const bool destructive =
            desired.key.kind == ObjectKind::Table &&
            columns_destructively_changed(table_column_shapes(desired.text), table_column_shapes(current->text));
        differences.push_back({desired.key, destructive, DiffAction::Alter});
    }
    for (const ObjectFile& current : live) {
        if (repository_index.find(current.key)) continue;
        // Only dropping a schema or a table is marked destructive.
        const bool destructive = current.key.kind == ObjectKind::Schema || current.key.kind == ObjectKind::Table;
        differences.push_back({current.key, destructive, DiffAction::Drop});
    }
    // A key cannot get both a Drop and a Create or Alter, because Drop needs the key to be absent
    // from the repository. The stable sort keeps equal keys in the order they were found.
    std::stable_sort(differences.begin(), differences.end(),
                     [](const ObjectDifference& a, const ObjectDifference& b) { return a.key < b.key; });
    return differences;
}

}  // namespace kelm
