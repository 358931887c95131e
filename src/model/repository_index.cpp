/*
 * Indexes an object set by (schema, kind, name) with views into the set's own strings, then serves
 * exact lookups, which throw when a key is absent, and per-schema listings. The listing copies
 * names out and sorts them, since the unordered map gives no order to rely on.
 */
#include "model/repository_index.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "model/error.hpp"

namespace kelm {

std::size_t RepositoryIndexKeyHash::operator()(const RepositoryIndexKey& k) const noexcept {
    std::hash<std::string_view> h;
    std::size_t seed = h(k.schema);
    // The usual hash-combine step folds each later part into the running seed through shifts of
    // the seed itself.
    seed ^= h(k.name) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= static_cast<std::size_t>(kind_index(k.kind)) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}

RepositoryIndex build_repository_index(const ObjectSet& objects) {
    RepositoryIndex index;
    index.entries.reserve(objects.size());
    for (const ObjectFile& file : objects) {
        // insert_or_assign rather than emplace, so a later file with an equal key replaces the
        // earlier text.
        index.entries.insert_or_assign(RepositoryIndexKey{file.key.schema, file.key.kind, file.key.name},
                                       std::string_view(file.text));
    }
    return index;
}

std::string_view repository_file_for(const RepositoryIndex& index, std::string_view schema,
                                     std::string_view name, ObjectKind kind) {
    auto it = index.entries.find(RepositoryIndexKey{schema, kind, name});
    if (it == index.entries.end()) {
        throw Error(fmt::format("no repository file for {}", display_object_key(object_key(schema, kind, name))));
    }
    return it->second;
}

std::vector<std::pair<ObjectKind, std::string>> repository_objects_in_schema(const RepositoryIndex& index,
                                                                             std::string_view schema) {
    std::vector<std::pair<ObjectKind, std::string>> out;
    for (const auto& [key, text] : index.entries) {
        if (key.schema == schema) out.emplace_back(key.kind, std::string(key.name));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return kind_index(a.first) < kind_index(b.first);
        return a.second < b.second;
    });
    return out;
}

}  // namespace kelm
