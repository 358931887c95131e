#include "compare/roles.hpp"

#include "sql/sql.hpp"

namespace kelm {
namespace {

std::optional<bool> boolean_of(const PgQuery__Node* node) {
    if (node == nullptr) return std::nullopt;
    if (node->node_case == PG_QUERY__NODE__NODE_BOOLEAN && node->boolean) return node->boolean->boolval != 0;
    if (node->node_case == PG_QUERY__NODE__NODE_INTEGER && node->integer) return node->integer->ival != 0;
    return std::nullopt;
}

// False when an option is one this reader does not carry over.
bool read_option(const PgQuery__DefElem& option, DeclaredRole& role) {
    const std::string_view name = option.defname ? option.defname : "";
    RoleAttributes& a = role.attributes;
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
    bool created = false;
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        const PgQuery__Node* n = raw ? raw->stmt : nullptr;
        if (!n) return std::nullopt;
        if (n->node_case == PG_QUERY__NODE__NODE_CREATE_ROLE_STMT && !created && n->create_role_stmt->role) {
            const auto& stmt = *n->create_role_stmt;
            role.name = stmt.role;
            // CREATE USER is CREATE ROLE ... LOGIN.
            role.attributes.login = stmt.stmt_type == PG_QUERY__ROLE_STMT_TYPE__ROLESTMT_USER;
            if (!read_options({stmt.options, stmt.n_options}, role)) return std::nullopt;
            created = true;
            continue;
        }
        if (n->node_case == PG_QUERY__NODE__NODE_ALTER_ROLE_STMT && created && n->alter_role_stmt->role &&
            n->alter_role_stmt->role->rolename && role.name == n->alter_role_stmt->role->rolename) {
            const auto& stmt = *n->alter_role_stmt;
            if (!read_options({stmt.options, stmt.n_options}, role)) return std::nullopt;
            continue;
        }
        if (n->node_case == PG_QUERY__NODE__NODE_COMMENT_STMT && created &&
            n->comment_stmt->objtype == PG_QUERY__OBJECT_TYPE__OBJECT_ROLE && n->comment_stmt->object &&
            n->comment_stmt->object->node_case == PG_QUERY__NODE__NODE_STRING && n->comment_stmt->object->string &&
            role.name == n->comment_stmt->object->string->sval) {
            role.comment = n->comment_stmt->comment ? n->comment_stmt->comment : "";
            role.comment_statement = statement_slice_text(text, *raw);
            continue;
        }
        return std::nullopt;
    }
    if (!created) return std::nullopt;
    return role;
}

}  // namespace kelm
