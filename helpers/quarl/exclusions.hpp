#pragma once
// The --exclusions file: schemas and objects to leave out of the export.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kinds.hpp"

namespace quarl {

struct ObjectExclusion {
    std::string schema = "*";        // pattern
    std::optional<ObjectKind> kind;  // any kind when absent
    std::string name = "*";          // pattern
};

struct Exclusions {
    std::vector<std::string> schemas;  // patterns
    std::vector<ObjectExclusion> objects;
};

// Reads and checks the file; throws Failure on any error.
Exclusions load_exclusions(const std::filesystem::path& path);

// Shell-style pattern: "*" any run, "?" one character, "[...]" a class.
bool pattern_matches(const std::string& pattern, const std::string& text);

bool schema_excluded(const Exclusions& ex, const std::string& schema);
bool object_excluded(const Exclusions& ex, const std::string& schema, ObjectKind kind, const std::string& name);

}  // namespace quarl
