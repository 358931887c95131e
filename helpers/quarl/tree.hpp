#pragma once
// The exported tree in memory: files keyed by their path in the repository
// layout, each built from fragments that are sorted before writing, so the
// output does not depend on the order in which the catalog returned rows.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "exclusions.hpp"
#include "kinds.hpp"

namespace quarl {

struct Fragment {
    std::string sort_key;
    std::string text;
    std::vector<unsigned> roles;  // roles this fragment names (owners, grantees, ...)
};

struct TreeFile {
    std::string schema;
    ObjectKind kind;
    std::string name;
    std::vector<Fragment> fragments;
};

class Tree {
public:
    explicit Tree(const Exclusions& exclusions) : exclusions_(exclusions) {}

    // Whether the exclusions leave this object out.
    bool excluded(const std::string& schema, ObjectKind kind, const std::string& name) const;

    // Adds one fragment to the object's file; ignored when excluded.
    void add(const std::string& schema, ObjectKind kind, const std::string& name, std::string sort_key, std::string text,
             std::vector<unsigned> roles = {});

    // Drops every file of a schema directory.
    void drop_schema(const std::string& schema);
    // Schema directories and the kinds they hold.
    std::map<std::string, std::set<ObjectKind>> schema_contents() const;
    // Every role named by a fragment.
    std::set<unsigned> referenced_roles() const;

    // Writes every file below root (an existing, empty directory).
    void write(const std::filesystem::path& root) const;
    size_t file_count() const { return files_.size(); }

private:
    const Exclusions& exclusions_;
    std::map<std::string, TreeFile> files_;  // relative path -> file
};

// The file text of a set of fragments: sorted by key, joined by a blank line
// (by nothing for the statement lists), keywords lower-cased and every line
// right-trimmed.
std::string render_file(std::vector<Fragment> fragments, bool statement_list);

}  // namespace quarl
