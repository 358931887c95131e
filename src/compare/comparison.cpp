#include "compare/comparison.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "compare/diff.hpp"
#include "compare/roles.hpp"
#include "model/error.hpp"
#include "model/text.hpp"
#include "sql/layout.hpp"
#include "sql/sql.hpp"

namespace kelm {
namespace {

using nlohmann::json;

// Source positions say where a node was written, not what it means.
void drop_locations(json& node) {
    if (node.is_object()) node.erase("location");
    if (node.is_object() || node.is_array()) {
        for (auto& value : node) drop_locations(value);
    }
}

// An array literal cast to an array type as a whole, `(ARRAY[a, b])::t[]`,
// rewritten as the array of its elements each cast, `ARRAY[(a)::t, (b)::t]`:
// the two mean the same, and the server writes the first for a list such as
// `varchar_column IN ('x', 'y')` but reads it back as the second, so an
// object created from its own catalog text would otherwise never compare
// equal to the text it came from. Nested arrays are left as they are.
void expand_array_casts(json& node) {
    if (node.is_array()) {
        for (auto& value : node) expand_array_casts(value);
        return;
    }
    if (!node.is_object()) return;
    for (auto& [_, value] : node.items()) expand_array_casts(value);
    auto cast = node.find("TypeCast");
    if (cast == node.end() || !cast->is_object()) return;
    auto arg = cast->find("arg");
    auto type = cast->find("typeName");
    if (arg == cast->end() || type == cast->end() || !arg->contains("A_ArrayExpr")) return;
    auto bounds = type->find("arrayBounds");
    if (bounds == type->end() || !bounds->is_array() || bounds->size() != 1) return;
    json& array = (*arg)["A_ArrayExpr"];
    json elements = array.value("elements", json::array());
    for (const auto& element : elements) {
        if (element.contains("A_ArrayExpr")) return;
    }
    json element_type = *type;
    element_type.erase("arrayBounds");
    for (auto& element : elements) {
        element = json{{"TypeCast", json{{"arg", std::move(element)}, {"typeName", element_type}}}};
    }
    array["elements"] = std::move(elements);
    node = json{{"A_ArrayExpr", std::move(array)}};
}

// Lists of options (`with (...)`, `set (...)`, a routine's or a sequence's
// clauses) in one order: the server keeps storage parameters in the order
// they were last set, and no option list means anything by its order.
void sort_option_lists(json& node) {
    if (!node.is_object() && !node.is_array()) return;
    for (auto& value : node) sort_option_lists(value);
    if (!node.is_array() || node.size() < 2) return;
    for (const auto& element : node) {
        if (!element.is_object() || element.size() != 1 || !element.contains("DefElem")) return;
    }
    std::vector<std::pair<std::string, json>> keyed;
    for (auto& element : node) keyed.emplace_back(element.dump(), std::move(element));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json sorted = json::array();
    for (auto& [_, element] : keyed) sorted.push_back(std::move(element));
    node = std::move(sorted);
}

// A setting as the server keeps it: its name in any case, and a number
// written bare the same as the string the server stores (`= 5000` is
// `to '5000'`); and a role membership without its grantor, which no export
// shows and so no plan could converge.
void settle_setting(json& set) {
    if (!set.is_object()) return;
    if (auto name = set.find("name"); name != set.end() && name->is_string()) {
        *name = fold_ascii_case(name->get<std::string>());
    }
    if (auto args = set.find("args"); args != set.end() && args->is_array()) {
        for (auto& arg : *args) {
            auto constant = arg.find("A_Const");
            if (constant == arg.end() || !constant->is_object()) continue;
            if (auto i = constant->find("ival"); i != constant->end() && i->is_object()) {
                *constant = json{{"sval", {{"sval", std::to_string(i->value("ival", 0LL))}}}};
            } else if (auto f = constant->find("fval"); f != constant->end() && f->is_object()) {
                *constant = json{{"sval", {{"sval", f->value("fval", std::string())}}}};
            }
        }
    }
}

void settle_settings_and_grantors(json& node) {
    if (!node.is_object() && !node.is_array()) return;
    if (node.is_object()) {
        // A setting is a node of its own in a routine's SET clause, a field
        // of ALTER ROLE's or ALTER DATABASE's.
        if (auto set = node.find("VariableSetStmt"); set != node.end()) settle_setting(*set);
        if (auto set = node.find("setstmt"); set != node.end()) settle_setting(*set);
        if (auto grant = node.find("GrantRoleStmt"); grant != node.end() && grant->is_object()) grant->erase("grantor");
    }
    for (auto& value : node) settle_settings_and_grantors(value);
}

}  // namespace

std::optional<std::vector<json>> statement_trees(std::string_view text) {
    json tree;
    try {
        tree = parse_sql_json(text);
    } catch (const Error&) {
        return std::nullopt;
    }
    std::vector<json> out;
    auto stmts = tree.find("stmts");
    if (stmts == tree.end() || !stmts->is_array()) return out;
    for (auto& raw : *stmts) {
        auto stmt = raw.find("stmt");
        if (stmt == raw.end()) continue;
        json node = std::move(*stmt);
        drop_locations(node);
        expand_array_casts(node);
        sort_option_lists(node);
        settle_settings_and_grantors(node);
        out.push_back(std::move(node));
    }
    return out;
}

namespace {

// A statement node is an object with one member: its node type.
std::string_view node_type(const json& stmt) {
    if (!stmt.is_object() || stmt.size() != 1) return {};
    return stmt.begin().key();
}

bool is_owner_statement(const json& stmt) {
    const std::string_view type = node_type(stmt);
    if (type == "AlterOwnerStmt") return true;
    if (type != "AlterTableStmt") return false;
    const json& cmds = stmt.begin()->value("cmds", json::array());
    return !cmds.empty() && std::all_of(cmds.begin(), cmds.end(), [](const json& cmd) {
        return cmd.contains("AlterTableCmd") && cmd["AlterTableCmd"].value("subtype", "") == "AT_ChangeOwner";
    });
}

// Whether every new owner an owner statement names is `role`, by name.
bool names_owner(const json& node, std::string_view role) {
    bool named = false;
    bool other = false;
    auto visit = [&](auto& self, const json& n) -> void {
        if (n.is_object()) {
            if (auto owner = n.find("newowner"); owner != n.end()) {
                const json& spec = owner->contains("RoleSpec") ? (*owner)["RoleSpec"] : *owner;
                if (spec.value("rolename", "") == role) {
                    named = true;
                } else {
                    other = true;
                }
            }
        }
        if (n.is_object() || n.is_array()) {
            for (const auto& value : n) self(self, value);
        }
    };
    visit(visit, node);
    return named && !other;
}

// What `all` stands for, by the kind of object granted on.
const std::vector<std::string>* all_privileges(std::string_view objtype, bool columns) {
    static const std::vector<std::string> column{"insert", "references", "select", "update"};
    static const std::map<std::string, std::vector<std::string>, std::less<>> by_kind{
        {"OBJECT_TABLE", {"delete", "insert", "references", "select", "trigger", "truncate", "update"}},
        {"OBJECT_SEQUENCE", {"select", "update", "usage"}},
        {"OBJECT_FUNCTION", {"execute"}},
        {"OBJECT_PROCEDURE", {"execute"}},
        {"OBJECT_ROUTINE", {"execute"}},
        {"OBJECT_SCHEMA", {"create", "usage"}},
        {"OBJECT_DATABASE", {"connect", "create", "temporary"}},
        {"OBJECT_TYPE", {"usage"}},
        {"OBJECT_DOMAIN", {"usage"}},
        {"OBJECT_LANGUAGE", {"usage"}},
        {"OBJECT_FDW", {"usage"}},
        {"OBJECT_FOREIGN_SERVER", {"usage"}},
        {"OBJECT_LARGEOBJECT", {"select", "update"}},
        {"OBJECT_TABLESPACE", {"create"}},
        {"OBJECT_PARAMETER_ACL", {"alter system", "set"}},
    };
    if (columns) return &column;
    auto it = by_kind.find(objtype);
    return it == by_kind.end() ? nullptr : &it->second;
}

void add_privilege_entries(const json& grant, std::set<std::string>& out) {
    const bool is_grant = grant.value("is_grant", false);
    const std::string objtype = grant.value("objtype", "");
    json objects = grant.value("objects", json::array());
    if (objects.empty()) objects.push_back(nullptr);
    const json grantees = grant.value("grantees", json::array());

    struct Privilege {
        std::string name;
        json column;
    };
    std::vector<Privilege> privileges;
    auto add_names = [&](const std::vector<std::string>* names, std::string_view fallback, const json& columns) {
        std::vector<std::string> list = names ? *names : std::vector<std::string>{std::string(fallback)};
        for (const auto& name : list) {
            if (columns.empty()) {
                privileges.push_back({name, nullptr});
            } else {
                for (const auto& column : columns) privileges.push_back({name, column});
            }
        }
    };
    const json listed = grant.value("privileges", json::array());
    if (listed.empty()) add_names(all_privileges(objtype, false), "all", json::array());
    for (const auto& p : listed) {
        const json access = p.value("AccessPriv", json::object());
        const json columns = access.value("cols", json::array());
        std::string name = access.value("priv_name", "");
        if (name == "temp") name = "temporary";
        if (name.empty() || name == "all") {
            add_names(all_privileges(objtype, !columns.empty()), "all", columns);
        } else {
            add_names(nullptr, name, columns);
        }
    }

    for (const auto& object : objects) {
        for (const auto& privilege : privileges) {
            for (const auto& grantee : grantees) {
                json entry = json::object();
                entry["grant"] = is_grant;
                entry["target"] = grant.value("targtype", "");
                entry["objtype"] = objtype;
                entry["object"] = object;
                entry["privilege"] = privilege.name;
                entry["column"] = privilege.column;
                entry["grantee"] = grantee;
                entry["grant_option"] = grant.value("grant_option", false);
                entry["grantor"] = grant.value("grantor", json());
                out.insert(entry.dump());
            }
        }
    }
}

// Columns in name order: where a column sits in the table is no difference.
void order_columns_by_name(json& stmt) {
    auto elements = stmt.begin()->find("tableElts");
    if (elements == stmt.begin()->end() || !elements->is_array()) return;
    auto column_name = [](const json& e) { return e["ColumnDef"].value("colname", ""); };
    auto columns_end = std::stable_partition(elements->begin(), elements->end(),
                                             [](const json& e) { return e.contains("ColumnDef"); });
    std::stable_sort(elements->begin(), columns_end,
                     [&](const json& a, const json& b) { return column_name(a) < column_name(b); });
}

// A file's WITH NO DATA says how a materialized view is made: refreshed
// since, it is the same. A live one left without rows where the file makes
// it with them is not, as it cannot be queried.
bool same_forms(ObjectKind kind, const DefinitionForm& repository, const DefinitionForm& live) {
    if (repository == live) return true;
    if (kind != ObjectKind::MaterializedView) return false;
    auto without_no_data = [](DefinitionForm form, bool& no_data) {
        for (auto& text : form.ordered) {
            json stmt = json::parse(text);
            auto into = stmt.begin()->find("into");
            if (into == stmt.begin()->end() || !into->is_object() || !into->contains("skipData")) continue;
            no_data = no_data || into->value("skipData", false);
            into->erase("skipData");
            text = stmt.dump();
        }
        return form;
    };
    bool file_no_data = false;
    bool live_no_data = false;
    const DefinitionForm a = without_no_data(repository, file_no_data);
    const DefinitionForm b = without_no_data(live, live_no_data);
    return file_no_data && !live_no_data && a == b;
}

}  // namespace

bool same_apart_from_layout(std::string_view a, std::string_view b) {
    const auto x = layout_free_form(a);
    if (!x) return false;
    const auto y = layout_free_form(b);
    return y && *x == *y;
}

std::optional<DefinitionForm> definition_form(ObjectKind kind, std::string_view text) {
    // A role is its attributes, whether the file names only those that
    // differ from the defaults or spells every one out.
    if (kind == ObjectKind::Role) {
        if (const auto role = declared_role(text)) {
            const RoleAttributes& a = role->attributes;
            DefinitionForm form;
            form.ordered.push_back(fmt::format("role {} superuser={} createdb={} createrole={} inherit={} login={} "
                                               "replication={} bypassrls={} connection_limit={} valid_until={}",
                                               json(role->name).dump(), a.superuser, a.createdb, a.createrole,
                                               a.inherit, a.login, a.replication, a.bypassrls, a.connection_limit,
                                               json(role->valid_until.value_or("")).dump()));
            // A tree like every other entry's, so a reader of the form never
            // meets text it cannot parse.
            if (!role->comment.empty()) form.unordered.insert(json{{"RoleComment", role->comment}}.dump());
            return form;
        }
    }
    // Memberships and settings are what the statements leave, however many
    // one grants or sets again.
    const std::optional<std::string> left = statements_as_left(kind, text);
    auto trees = statement_trees(left ? std::string_view(*left) : text);
    if (!trees) return std::nullopt;
    DefinitionForm form;
    for (json& stmt : *trees) {
        const std::string_view type = node_type(stmt);
        if (type == "GrantStmt") {
            add_privilege_entries(stmt.begin().value(), form.unordered);
        } else if (type == "CommentStmt" || is_owner_statement(stmt) || is_statement_set_kind(kind)) {
            form.unordered.insert(stmt.dump());
        } else {
            if (type == "CreateStmt") order_columns_by_name(stmt);
            form.ordered.push_back(stmt.dump());
        }
    }
    return form;
}

bool same_definition(ObjectKind kind, std::string_view repository, std::string_view live) {
    if (repository == live || same_apart_from_layout(repository, live)) return true;
    auto a = definition_form(kind, repository);
    if (!a) return false;
    auto b = definition_form(kind, live);
    return b && same_forms(kind, *a, *b);
}

bool same_definition_owned_by(ObjectKind kind, std::string_view repository, std::string_view live,
                              std::string_view role) {
    if (repository == live || same_apart_from_layout(repository, live)) return true;
    auto a = definition_form(kind, repository);
    if (!a) return false;
    auto b = definition_form(kind, live);
    if (!b) return false;
    if (same_forms(kind, *a, *b)) return true;
    auto owner_statements = [](const DefinitionForm& form) {
        std::vector<std::string> out;
        for (const auto& text : form.unordered) {
            if (is_owner_statement(json::parse(text))) out.push_back(text);
        }
        return out;
    };
    if (!owner_statements(*a).empty()) return false;
    for (const auto& text : owner_statements(*b)) {
        if (!names_owner(json::parse(text), role)) return false;
        b->unordered.erase(text);
    }
    return same_forms(kind, *a, *b);
}

bool same_sql(std::string_view a, std::string_view b) {
    if (a == b || same_apart_from_layout(a, b)) return true;
    auto x = statement_trees(a);
    if (!x) return false;
    auto y = statement_trees(b);
    return y && *x == *y;
}

std::set<std::string> privilege_entries(std::string_view text) {
    std::set<std::string> out;
    auto trees = statement_trees(text);
    if (!trees) return out;
    for (const json& stmt : *trees) {
        if (node_type(stmt) == "GrantStmt") add_privilege_entries(stmt.begin().value(), out);
    }
    return out;
}

}  // namespace kelm
