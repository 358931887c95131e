#include "plan/roles.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "model/error.hpp"
#include "plan/statements.hpp"
#include "table/sql.hpp"

namespace kelm {
namespace {

constexpr std::string_view kRoleFileReason =
    "the role exists in the cluster already, and its file holds more than CREATE ROLE with attributes and a "
    "comment; alter the existing role by hand or in a change script";
constexpr std::string_view kExpiryReason =
    "the role exists in the cluster already with a VALID UNTIL date that the repository does not declare, and "
    "ALTER ROLE cannot remove one; declare it or clear it by hand";

struct DeclaredRole {
    ClusterRole attributes;
    std::optional<std::string> valid_until;
    std::optional<std::string> comment_statement;  // as written
};

std::optional<bool> boolean_of(const PgQuery__Node* node) {
    if (node == nullptr) return std::nullopt;
    if (node->node_case == PG_QUERY__NODE__NODE_BOOLEAN && node->boolean) return node->boolean->boolval != 0;
    if (node->node_case == PG_QUERY__NODE__NODE_INTEGER && node->integer) return node->integer->ival != 0;
    return std::nullopt;
}

// False when an option is one this planner does not carry over.
bool read_option(const PgQuery__DefElem& option, DeclaredRole& role) {
    const std::string_view name = option.defname ? option.defname : "";
    ClusterRole& a = role.attributes;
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
        if (!value) return false;
        *target = *value;
        return true;
    }
    if (name == "connectionlimit") {
        if (!option.arg || option.arg->node_case != PG_QUERY__NODE__NODE_INTEGER || !option.arg->integer) return false;
        a.connection_limit = option.arg->integer->ival;
        return true;
    }
    if (name == "validUntil") {
        if (!option.arg || option.arg->node_case != PG_QUERY__NODE__NODE_STRING || !option.arg->string) return false;
        role.valid_until = option.arg->string->sval;
        return true;
    }
    // An export never shows a password, and one the role already has belongs
    // to whoever uses it in the other databases; SYSID has no effect.
    return name == "password" || name == "sysid";
}

// Memberships written into CREATE ROLE (IN ROLE, ROLE, ADMIN), or any other
// statement, give nothing.
std::optional<DeclaredRole> declared_role(std::string_view name, std::string_view text) {
    std::optional<ParseResult> parsed;
    try {
        parsed = parse_sql(text);
    } catch (const Error&) {
        return std::nullopt;
    }
    DeclaredRole role;
    bool created = false;
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        const PgQuery__Node* n = raw ? raw->stmt : nullptr;
        if (n && n->node_case == PG_QUERY__NODE__NODE_CREATE_ROLE_STMT && n->create_role_stmt && !created &&
            n->create_role_stmt->role && n->create_role_stmt->role == name) {
            const auto& stmt = *n->create_role_stmt;
            role.attributes.login = stmt.stmt_type == PG_QUERY__ROLE_STMT_TYPE__ROLESTMT_USER;
            for (std::size_t i = 0; i < stmt.n_options; ++i) {
                const PgQuery__Node* o = stmt.options[i];
                if (!o || o->node_case != PG_QUERY__NODE__NODE_DEF_ELEM || !o->def_elem) return std::nullopt;
                if (!read_option(*o->def_elem, role)) return std::nullopt;
            }
            created = true;
            continue;
        }
        if (n && n->node_case == PG_QUERY__NODE__NODE_COMMENT_STMT && n->comment_stmt &&
            n->comment_stmt->objtype == PG_QUERY__OBJECT_TYPE__OBJECT_ROLE && n->comment_stmt->object &&
            n->comment_stmt->object->node_case == PG_QUERY__NODE__NODE_STRING && n->comment_stmt->object->string &&
            n->comment_stmt->object->string->sval == name) {
            role.attributes.comment = n->comment_stmt->comment ? n->comment_stmt->comment : "";
            role.comment_statement = statement_slice_text(text, *raw);
            continue;
        }
        return std::nullopt;
    }
    if (!created) return std::nullopt;
    return role;
}

}  // namespace

ForwardSql existing_role_sql(std::string_view name, std::string_view desired, const ClusterRole& live) {
    const auto declared = declared_role(name, desired);
    if (!declared) return {true, std::string(kRoleFileReason)};
    const ClusterRole& want = declared->attributes;
    if (live.expires && !declared->valid_until) return {true, std::string(kExpiryReason)};

    std::vector<std::string> options;
    auto attribute = [&](bool wanted, bool have, const char* word) {
        if (wanted != have) options.push_back(fmt::format("{}{}", wanted ? "" : "no", word));
    };
    attribute(want.superuser, live.superuser, "superuser");
    attribute(want.createdb, live.createdb, "createdb");
    attribute(want.createrole, live.createrole, "createrole");
    attribute(want.inherit, live.inherit, "inherit");
    attribute(want.login, live.login, "login");
    attribute(want.replication, live.replication, "replication");
    attribute(want.bypassrls, live.bypassrls, "bypassrls");
    if (want.connection_limit != live.connection_limit) {
        options.push_back(fmt::format("connection limit {}", want.connection_limit));
    }
    // The live date is not compared: its spelling is the server's.
    if (declared->valid_until) options.push_back(fmt::format("valid until {}", quote_literal(*declared->valid_until)));

    std::vector<std::string> statements;
    if (!options.empty()) {
        statements.push_back(fmt::format("alter role\t\t{}\n\twith {};", quote_ident(name), fmt::join(options, " ")));
    }
    if (want.comment != live.comment) {
        statements.push_back(want.comment.empty() ? fmt::format("comment on role\t{}\n\tis\t\tnull;", quote_ident(name))
                                                  : *declared->comment_statement);
    }
    return {false, fmt::format("{}", fmt::join(statements, "\n\n"))};
}

}  // namespace kelm
