/*
 * Reads role texts from parser trees into forms that can be compared. declared_role walks a role
 * file's statements in order and gives nothing at the first one it cannot account for. It feeds
 * the options of the one CREATE ROLE, and of any ALTER ROLE of the same name, through read_options
 * and read_option into a DeclaredRole. role_membership_statements and role_setting_statements
 * replay GRANT/REVOKE or ALTER ROLE SET/RESET in order, holding state in a map beside a vector of
 * first-seen order. Statements they cannot read are kept with the count of entries held when they
 * were met, and interleaved merges both back into one list.
 */
#include "compare/roles.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "model/text.hpp"
#include "sql/sql.hpp"

namespace kelm {
namespace {

// Accepts a flag's value as a boolean or an integer node, nonzero meaning true; any other node, or
// none, gives nothing.
std::optional<bool> boolean_of(const PgQuery__Node* node) {
    if (node == nullptr) return std::nullopt;
    if (node->node_case == PG_QUERY__NODE__NODE_BOOLEAN && node->boolean) return node->boolean->boolval != 0;
    if (node->node_case == PG_QUERY__NODE__NODE_INTEGER && node->integer) return node->integer->ival != 0;
    return std::nullopt;
}

// False when an option is one this reader does not carry over.
bool read_option(const PgQuery__DefElem& option, DeclaredRole& role) {
    // An option without a name matches nothing below and so makes the role unreadable.
    const std::string_view name = option.defname ? option.defname : "";
    RoleAttributes& a = role.attributes;
    // The parser's option names are matched, not the keywords as written: LOGIN and NOLOGIN both
    // arrive as "canlogin", with a true or false value.
    bool* target = name == "superuser"       ? &a.superuser
                   : name == "createdb"      ? &a.createdb
                   : name == "createrole"    ? &a.createrole
                   : name == "inherit"       ? &a.inherit
                   : name == "canlogin"      ? &a.login
                   : name == "isreplication" ? &a.replication
                   : name == "bypassrls"     ? &a.bypassrls
                                             : nullptr;
    if (target) {
        auto value = boolean_of(option.arg);
        // A flag whose value is neither boolean nor integer fails the whole role rather than
        // leaving the attribute at its default.
        if (!value) return false;
        *target = *value;
        return true;
    }
    if (name == "connectionlimit") {
        // CONNECTION LIMIT must arrive as an integer node; the number is stored as given.
        if (!option.arg || option.arg->node_case != PG_QUERY__NODE__NODE_INTEGER || !option.arg->integer) return false;
        a.connection_limit = option.arg->integer->ival;
        return true;
    }
    // The name is matched case-sensitively, as the parser spells it. The timestamp stays the
    // string written, so two spellings of one moment compare as different.
    if (name == "validUntil") {
        if (!option.arg || option.arg->node_case != PG_QUERY__NODE__NODE_STRING || !option.arg->string) return false;
        role.valid_until = option.arg->string->sval;
        return true;
    }
    // An export never shows a password, and one the role already has belongs
    // to whoever uses it in the other databases; SYSID has no effect.
    return name == "password" || name == "sysid";
}

// Stops at the first element that is not a DefElem or that read_option refuses. `role` may by then
// hold some options, but declared_role discards it.
bool read_options(std::span<PgQuery__Node* const> options, DeclaredRole& role) {
    for (const PgQuery__Node* o : options) {
        if (!o || o->node_case != PG_QUERY__NODE__NODE_DEF_ELEM || !o->def_elem) return false;
        if (!read_option(*o->def_elem, role)) return false;
    }
    return true;
}

}  // namespace

std::optional<DeclaredRole> declared_role(std::string_view text) {
    const auto parsed = try_parse_sql(text);
    if (!parsed) return std::nullopt;
    DeclaredRole role;
    // Makes sure only one CREATE ROLE is read: a second one matches no branch and falls to the
    // refusal at the end.
    bool created = false;
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        const PgQuery__Node* n = raw ? raw->stmt : nullptr;
        // A statement with no tree makes the whole text unreadable.
        if (!n) return std::nullopt;
        if (n->node_case == PG_QUERY__NODE__NODE_CREATE_ROLE_STMT && !created && n->create_role_stmt->role) {
            const auto& stmt = *n->create_role_stmt;
            role.name = stmt.role;
            // CREATE USER is CREATE ROLE ... LOGIN.
            role.attributes.login = stmt.stmt_type == PG_QUERY__ROLE_STMT_TYPE__ROLESTMT_USER;
            // The LOGIN default from CREATE USER is set before the options are read, so an
            // explicit NOLOGIN still wins.
            if (!read_options({stmt.options, stmt.n_options}, role)) return std::nullopt;
            created = true;
            continue;
        }
        // An ALTER ROLE counts only after the CREATE, and only for the same plain name. One for
        // another role, or for CURRENT_USER (which has no name), fails the text, and so does ALTER
        // ROLE ... SET, which is a different node. Options apply over those already read, so the
        // last value of each attribute wins.
        if (n->node_case == PG_QUERY__NODE__NODE_ALTER_ROLE_STMT && created && n->alter_role_stmt->role &&
            n->alter_role_stmt->role->rolename && role.name == n->alter_role_stmt->role->rolename) {
            const auto& stmt = *n->alter_role_stmt;
            if (!read_options({stmt.options, stmt.n_options}, role)) return std::nullopt;
            continue;
        }
        // A later COMMENT replaces an earlier one. COMMENT ... IS NULL stores the empty comment
        // but still keeps the statement as written.
        if (n->node_case == PG_QUERY__NODE__NODE_COMMENT_STMT && created &&
            n->comment_stmt->objtype == PG_QUERY__OBJECT_TYPE__OBJECT_ROLE && n->comment_stmt->object &&
            n->comment_stmt->object->node_case == PG_QUERY__NODE__NODE_STRING && n->comment_stmt->object->string &&
            role.name == n->comment_stmt->object->string->sval) {
            role.comment = n->comment_stmt->comment ? n->comment_stmt->comment : "";
            role.comment_statement = statement_slice_text(text, *raw);
            continue;
        }
        // Any statement before the CREATE ROLE, or of any other kind, makes the text unreadable.
        return std::nullopt;
    }
    // An empty text reaches here with nothing created.
    if (!created) return std::nullopt;
    return role;
}

namespace {

// `count` statements made by `made`, with the statements kept as written
// (each after the number of made ones it followed) among them; those kept
// after more than there are now (some were taken back since) go last.
std::vector<std::string> interleaved(std::size_t count, const std::vector<std::pair<std::size_t, std::string>>& kept,
                                     const std::function<std::string(std::size_t)>& made) {
    std::vector<std::string> out;
    std::size_t next_kept = 0;
    // Example: count 3 with kept [(0,"a"), (2,"b"), (5,"c")] gives a, made(0), made(1), b,
    // made(2), c. Kept statements never change order among themselves. One recorded after more
    // entries waits, and so does every one after it, even one recorded after fewer, since counts
    // fall when entries are taken back.
    for (std::size_t i = 0; i < count; ++i) {
        while (next_kept < kept.size() && kept[next_kept].first <= i) out.push_back(kept[next_kept++].second);
        out.push_back(made(i));
    }
    while (next_kept < kept.size()) out.push_back(kept[next_kept++].second);
    return out;
}

}  // namespace

std::vector<std::string> role_membership_statements(std::string_view text) {
    const auto parsed = try_parse_sql(text);
    // An unparsable text comes back as one entry, unchanged.
    if (!parsed) return {std::string(text)};
    using Membership = std::pair<std::string, std::string>;  // role, member
    std::vector<Membership> order;
    std::map<Membership, bool> admin;  // held memberships, with their admin option
    std::vector<std::pair<std::size_t, std::string>> kept;  // unread statements, after that many memberships
    // On the granted side, reads AccessPriv items without a column list, which is how the parser
    // writes the roles of GRANT role. On the member side, reads role specs that are plain names.
    // Any other item, such as CURRENT_USER or PUBLIC as a member, gives nothing, and the statement
    // is then kept as written.
    auto names = [](PgQuery__Node* const* items, std::size_t n, bool granted) -> std::optional<std::vector<std::string>> {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n; ++i) {
            const PgQuery__Node* item = items[i];
            if (granted && item && item->node_case == PG_QUERY__NODE__NODE_ACCESS_PRIV && item->access_priv->priv_name &&
                item->access_priv->n_cols == 0) {
                out.emplace_back(item->access_priv->priv_name);
            } else if (!granted && item && item->node_case == PG_QUERY__NODE__NODE_ROLE_SPEC &&
                       item->role_spec->roletype == PG_QUERY__ROLE_SPEC_TYPE__ROLESPEC_CSTRING &&
                       item->role_spec->rolename) {
                out.emplace_back(item->role_spec->rolename);
            } else {
                return std::nullopt;
            }
        }
        return out;
    };
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        const PgQuery__Node* node = raw->stmt;
        const PgQuery__GrantRoleStmt* grant =
            node && node->node_case == PG_QUERY__NODE__NODE_GRANT_ROLE_STMT ? node->grant_role_stmt : nullptr;
        const auto roles = grant ? names(grant->granted_roles, grant->n_granted_roles, true) : std::nullopt;
        const auto members = grant ? names(grant->grantee_roles, grant->n_grantee_roles, false) : std::nullopt;
        // Statements that are not role grants land here too, kept after the memberships held so
        // far.
        if (!roles || !members) {
            kept.emplace_back(order.size(), statement_slice_text(text, *raw));
            continue;
        }
        for (const auto& role : *roles) {
            for (const auto& member : *members) {
                const Membership m{role, member};
                auto held = admin.find(m);
                if (grant->is_grant) {
                    if (held == admin.end()) {
                        order.push_back(m);
                        admin[m] = grant->admin_opt;
                    } else {
                        // Granting a held membership again never takes its admin option away. For
                        // example, "grant a to b with admin option" followed by "grant a to b"
                        // leaves the option held.
                        held->second = held->second || grant->admin_opt;
                    }
                } else if (held != admin.end()) {
                    // REVOKE ADMIN OPTION FOR keeps the membership and clears only the flag.
                    if (grant->admin_opt) {
                        held->second = false;
                    } else {
                        // A full revoke drops the membership from both the map and the order, so
                        // the two stay in step. A revoke of a membership not held leaves nothing
                        // behind, not even its statement.
                        admin.erase(held);
                        order.erase(std::find(order.begin(), order.end(), m));
                    }
                }
            }
        }
    }
    // Each held membership is written afresh with quote_ident, so two spellings of one grant come
    // out the same.
    return interleaved(order.size(), kept, [&](std::size_t i) {
        const auto& [role, member] = order[i];
        return fmt::format("grant {} to {}{};", quote_ident(role), quote_ident(member),
                           admin.at(order[i]) ? " with admin option" : "");
    });
}

std::vector<std::string> role_setting_statements(std::string_view text) {
    const auto parsed = try_parse_sql(text);
    if (!parsed) return {std::string(text)};
    // Ordered by role, then database, then setting name. The database is empty for a setting that
    // holds in every database.
    struct Setting {
        std::string role;
        std::string database;
        std::string name;
        auto operator<=>(const Setting&) const = default;
    };
    std::vector<Setting> order;
    std::map<Setting, std::string> statements;  // held settings, with the statement that set each
    std::vector<std::pair<std::size_t, std::string>> kept;  // unread statements, after that many settings
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        const PgQuery__Node* node = raw->stmt;
        const PgQuery__AlterRoleSetStmt* alter =
            node && node->node_case == PG_QUERY__NODE__NODE_ALTER_ROLE_SET_STMT ? node->alter_role_set_stmt : nullptr;
        const PgQuery__VariableSetStmt* set = alter ? alter->setstmt : nullptr;
        // Readable means the role is given by a plain name, there is a setting name (RESET ALL has
        // none), and the statement is not SET ... FROM CURRENT, whose value comes from the
        // session.
        const bool readable = set && alter->role && alter->role->roletype == PG_QUERY__ROLE_SPEC_TYPE__ROLESPEC_CSTRING &&
                              alter->role->rolename &&
                              (set->kind == PG_QUERY__VARIABLE_SET_KIND__VAR_RESET_ALL || (set->name && *set->name)) &&
                              set->kind != PG_QUERY__VARIABLE_SET_KIND__VAR_SET_CURRENT;
        if (!readable) {
            kept.emplace_back(order.size(), statement_slice_text(text, *raw));
            continue;
        }
        const std::string role = alter->role->rolename;
        const std::string database = alter->database ? alter->database : "";
        // Removes matching settings from the order and the map together, so each entry in one has
        // its pair in the other.
        auto forget = [&](const auto& matches) {
            std::erase_if(order, matches);
            std::erase_if(statements, [&](const auto& held) { return matches(held.first); });
        };
        switch (set->kind) {
            case PG_QUERY__VARIABLE_SET_KIND__VAR_RESET_ALL:
                // RESET ALL clears only that role's settings in that database; the same role's
                // settings with another database, or with none, stay.
                forget([&](const Setting& s) { return s.role == role && s.database == database; });
                break;
            // SET ... TO DEFAULT and RESET both remove the setting.
            case PG_QUERY__VARIABLE_SET_KIND__VAR_SET_DEFAULT:
            case PG_QUERY__VARIABLE_SET_KIND__VAR_RESET: {
                const Setting gone{role, database, set->name};
                forget([&](const Setting& s) { return s == gone; });
                break;
            }
            default: {
                const Setting setting{role, database, set->name};
                // A setting set again keeps its first place but takes the latest statement. For
                // example, work_mem set to 4MB and then to 8MB comes out once, as the 8MB
                // statement, where the 4MB one stood.
                if (!statements.contains(setting)) order.push_back(setting);
                statements[setting] = statement_slice_text(text, *raw);
            }
        }
    }
    return interleaved(order.size(), kept, [&](std::size_t i) { return statements.at(order[i]); });
}

// Only role-membership and settings texts are rewritten; for any other kind the caller gets
// nothing.
std::optional<std::string> statements_as_left(ObjectKind kind, std::string_view text) {
    if (kind == ObjectKind::RoleMemberships) return join(role_membership_statements(text), "\n");
    if (kind == ObjectKind::Settings) return join(role_setting_statements(text), "\n");
    return std::nullopt;
}

}  // namespace kelm
