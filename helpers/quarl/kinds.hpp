#pragma once
// The kinds of schema object are kelm's own; quarl adds only how a kind is
// named in an exclusions file and where cluster-wide objects go.

#include <optional>
#include <string_view>

#include "model/object.hpp"

namespace quarl {

using kelm::ObjectKind;

// A kind by its display name ("materialized view") or its directory or file
// name ("materialized_views", "schema.sql", "schema").
inline std::optional<ObjectKind> kind_from_text(std::string_view text) {
    for (ObjectKind kind : kelm::all_object_kinds()) {
        if (text == kelm::object_kind_name(kind)) return kind;
        if (auto dir = kelm::kind_directory(kind); dir && text == *dir) return kind;
        if (auto file = kelm::kind_file(kind)) {
            if (text == *file) return kind;
            if (text.size() + 4 == file->size() && file->substr(0, text.size()) == text) return kind;
        }
    }
    return std::nullopt;
}

// Cluster-wide objects (roles, memberships, role settings, database-wide
// default privileges) go to this directory. No user schema can carry the
// reserved "pg_" prefix, so it never collides with a real schema.
inline constexpr std::string_view global_directory = "pg_global";

}  // namespace quarl
