/*
 * Parses SQL with libpg_query into a JSON tree and strips its location and statement offset
 * fields, so texts that differ only in layout give equal strings.
 */
#include "tovn_support.hpp"

#include <pg_query.h>

#include <nlohmann/json.hpp>

namespace kelm::testing {
namespace {

// Recurses through objects and arrays at any depth; erasing a key an object lacks does nothing.
void drop_offsets(nlohmann::json& node) {
    if (node.is_object()) {
        node.erase("location");
        node.erase("stmt_location");
        node.erase("stmt_len");
        for (auto& [key, value] : node.items()) {
            drop_offsets(value);
        }
    } else if (node.is_array()) {
        for (auto& value : node) {
            drop_offsets(value);
        }
    }
}

}  // namespace

std::optional<std::string> parse_tree_without_offsets(const std::string& sql) {
    PgQueryParseResult result = pg_query_parse(sql.c_str());
    std::optional<std::string> tree;
    if (!result.error) {
        nlohmann::json json = nlohmann::json::parse(result.parse_tree);
        drop_offsets(json);
        tree = json.dump();
    }
    // The result is freed whether or not the parse failed.
    pg_query_free_parse_result(result);
    return tree;
}

}  // namespace kelm::testing
