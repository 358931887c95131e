/*
 * Loads the exclusions TOML file into an Exclusions value and answers whether a schema or an
 * object is excluded. load_exclusions accepts only the top-level keys schemas, an array of
 * strings, and objects, an array of tables with schema, name and kind, and throws Failure naming
 * the file and a line and column for anything else. The match functions test names with
 * shell-style patterns through fnmatch, and an excluded schema excludes every object in it.
 */
#include "exclusions.hpp"

#include <fmt/format.h>
#include <fnmatch.h>

#include <toml++/toml.h>

#include "pg.hpp"

namespace quarl {

bool pattern_matches(const std::string& pattern, const std::string& text) {
    // Flags 0: matching is case-sensitive, and "*" also matches "/" and a leading ".".
    return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

bool schema_excluded(const Exclusions& ex, const std::string& schema) {
    for (const auto& p : ex.schemas) {
        if (pattern_matches(p, schema)) return true;
    }
    return false;
}

bool object_excluded(const Exclusions& ex, const std::string& schema, ObjectKind kind, const std::string& name) {
    if (schema_excluded(ex, schema)) return true;
    for (const auto& o : ex.objects) {
        // An entry without a kind applies to every kind; one with a different kind is passed over.
        if (o.kind && *o.kind != kind) continue;
        // schema and name default to "*", so an entry that gives only a kind excludes that kind in
        // every schema.
        if (pattern_matches(o.schema, schema) && pattern_matches(o.name, name)) return true;
    }
    return false;
}

namespace {

std::string where(const toml::source_region& r) {
    return fmt::format("line {}, column {}", r.begin.line, r.begin.column);
}

// node.value<std::string>() is empty for a node that is not a string, which is reported with the
// key and the node's position.
std::string string_value(const toml::node& node, const std::string& key) {
    auto v = node.value<std::string>();
    if (!v) throw Failure(fmt::format("{} must be a string ({})", key, where(node.source())));
    return *v;
}

}  // namespace

Exclusions load_exclusions(const std::filesystem::path& path) {
    const std::string shown = path.string();
    toml::table doc;
    try {
        doc = toml::parse_file(shown);
    } catch (const toml::parse_error& e) {
        // Syntax errors come from the parse itself and get the file name here, since they are
        // thrown before the inner try.
        throw Failure(fmt::format("reading exclusions {}: {} ({})", shown, e.description(), where(e.source())));
    }
    Exclusions ex;
    // Every Failure raised while checking keys is caught once and rethrown with the file name
    // prefixed, so the inner messages carry only the position.
    try {
        for (const auto& [key, node] : doc) {
            if (key == "schemas") {
                const toml::array* arr = node.as_array();
                if (!arr) throw Failure(fmt::format("schemas must be an array of strings ({})", where(node.source())));
                for (const auto& item : *arr) ex.schemas.push_back(string_value(item, "schemas"));
            } else if (key == "objects") {
                const toml::array* arr = node.as_array();
                if (!arr) throw Failure(fmt::format("objects must be an array of tables ({})", where(node.source())));
                for (const auto& item : *arr) {
                    const toml::table* t = item.as_table();
                    if (!t) throw Failure(fmt::format("objects must be an array of tables ({})", where(item.source())));
                    ObjectExclusion o;
                    for (const auto& [k, v] : *t) {
                        if (k == "schema") {
                            o.schema = string_value(v, "schema");
                        } else if (k == "name") {
                            o.name = string_value(v, "name");
                        } else if (k == "kind") {
                            std::string kind = string_value(v, "kind");
                            o.kind = kind_from_text(kind);
                            // kind_from_text gives an empty optional for text it does not know,
                            // which is an error, not "any kind".
                            if (!o.kind) throw Failure(fmt::format("unknown kind \"{}\" ({})", kind, where(v.source())));
                        } else {
                            throw Failure(fmt::format("unknown key \"{}\" in objects ({})", k.str(), where(k.source())));
                        }
                    }
                    ex.objects.push_back(std::move(o));
                }
            } else {
                throw Failure(fmt::format("unknown key \"{}\" ({})", key.str(), where(key.source())));
            }
        }
    } catch (const Failure& f) {
        throw Failure(fmt::format("reading exclusions {}: {}", shown, f.what()));
    }
    return ex;
}

}  // namespace quarl
