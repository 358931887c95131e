#pragma once
// The form in which two definitions of one object are compared: the parser's
// own trees with every source location removed, so layout, keyword case,
// optional quoting and SQL comments do not count while every clause the
// parser keeps does. Rendering the trees back to SQL first would lose the
// clauses the renderer does not know.
//
// What does not count either, because the database keeps no trace of it:
// the order of a file's comment, owner and privilege statements; how
// privileges are spelled (several privileges, objects or grantees in one
// statement, `all`, their order), since they compare as single
// (object, privilege, grantee, grant option) entries; the order of a table's
// columns; the order of the statements of role memberships, default
// privileges and settings files.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/object.hpp"

namespace kelm {

struct DefinitionForm {
    std::vector<std::string> ordered;  // statement trees whose order counts
    std::set<std::string> unordered;   // comments, owners, privilege entries

    friend bool operator==(const DefinitionForm&, const DefinitionForm&) = default;
};

// Whether two texts differ only in layout and SQL comments, told without
// parsing: false when it cannot be told for certain (a backslash, or a "$"
// right after a word, in either text).
bool same_apart_from_layout(std::string_view a, std::string_view b);

// Nothing when the text does not parse.
std::optional<DefinitionForm> definition_form(ObjectKind kind, std::string_view text);

// Byte-equal texts, texts that differ only in layout and SQL comments, or
// texts with equal forms; a text that does not parse is the same only as
// itself up to layout.
bool same_definition(ObjectKind kind, std::string_view repository, std::string_view live);

// As same_definition, and an object the repository gives no owner statement
// belongs to whoever applies it: a live owner statement naming `role` does
// not count then.
bool same_definition_owned_by(ObjectKind kind, std::string_view repository, std::string_view live,
                              std::string_view role);

// The statement trees of a text as the comparison reads them: source
// locations dropped, an array cast as a whole read as its elements cast, and
// option lists sorted; none when the text does not parse.
std::optional<std::vector<nlohmann::json>> statement_trees(std::string_view text);

// Whether two SQL texts say the same statements in the same order: byte-equal,
// equal up to layout and SQL comments, or equal parse trees without source
// locations.
bool same_sql(std::string_view a, std::string_view b);

// The single (object, privilege, column, grantee, grant option) entries of
// the GRANT and REVOKE statements of `text`, each as one text; empty when
// the text holds none or does not parse.
std::set<std::string> privilege_entries(std::string_view text);

}  // namespace kelm
