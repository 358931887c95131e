#pragma once
// The repository's definitions by object key, shared by change-script
// rendering, align, the executor-run macros and the seed loader.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/object.hpp"

namespace kelm {

// A key whose texts live in the object set the index was built from.
struct RepositoryIndexKey {
    std::string_view schema;
    ObjectKind kind{};
    std::string_view name;
    friend bool operator==(const RepositoryIndexKey&, const RepositoryIndexKey&) = default;
};

struct RepositoryIndexKeyHash {
    std::size_t operator()(const RepositoryIndexKey& k) const noexcept;
};

// Refers to the keys and texts of the object set it was built from without
// copying them: that set must outlive the index and stay unchanged. Read-only
// once built; iteration order is not defined.
struct RepositoryIndex {
    std::unordered_map<RepositoryIndexKey, std::string_view, RepositoryIndexKeyHash> entries;
};

// Every object file in list order; a later equal key replaces an earlier one.
RepositoryIndex build_repository_index(const ObjectSet& objects);
// The index would point into a temporary.
RepositoryIndex build_repository_index(ObjectSet&& objects) = delete;

// The definition text stored for (schema, kind, name), compared bytewise;
// throws "no repository file for {}" with the key's display form.
std::string_view repository_file_for(const RepositoryIndex& index, std::string_view schema,
                                     std::string_view name, ObjectKind kind);

// Every indexed object of exactly this schema, per-schema files (empty name)
// included, sorted by kind index, then name bytewise.
std::vector<std::pair<ObjectKind, std::string>> repository_objects_in_schema(
    const RepositoryIndex& index, std::string_view schema);

}  // namespace kelm
