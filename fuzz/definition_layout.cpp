// Telling definitions apart by layout and keyword case alone: whenever two
// texts are said to differ only in those, the parser must agree. The other
// text is the first with every blank and line feed widened, and then also
// with the case of every ASCII letter swapped, inside literals, quoted names,
// bodies and numbers too, where that changes what the text says: a scan that
// missed where one of those begins or ends would call the two the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "compare/comparison.hpp"
#include "model/error.hpp"
#include "sql/sql.hpp"

namespace {

void drop_locations(nlohmann::json& node) {
    if (node.is_object()) node.erase("location");
    if (node.is_object() || node.is_array()) {
        for (auto& value : node) drop_locations(value);
    }
}

// The statements' trees: without source positions, and without the wrapper
// that says where each statement starts and how long it is.
std::optional<nlohmann::json> tree(std::string_view text) {
    nlohmann::json parsed;
    try {
        parsed = kelm::parse_sql_json(text);
    } catch (const kelm::Error&) {
        return std::nullopt;
    }
    nlohmann::json statements = nlohmann::json::array();
    if (auto stmts = parsed.find("stmts"); stmts != parsed.end()) {
        for (auto& raw : *stmts) statements.push_back(raw.value("stmt", nlohmann::json()));
    }
    drop_locations(statements);
    return statements;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string a(reinterpret_cast<const char*>(data), size);
    std::string b;
    for (const char c : a) {
        if (c == ' ') {
            b += "\t ";
        } else if (c == '\n') {
            b += "\n\n";
        } else {
            b += c;
        }
    }
    std::string swapped = b;
    for (char& c : swapped) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    for (const std::string* other : {&b, &swapped}) {
        if (kelm::same_apart_from_layout(a, *other) && tree(a) != tree(*other)) std::abort();
    }
    return 0;
}
