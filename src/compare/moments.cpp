#include "compare/moments.hpp"

#include <set>
#include <string>

#include "model/text.hpp"

namespace kelm {
namespace {

bool date_time_type(const PgQuery__TypeName* type) {
    if (!type || type->n_names == 0) return false;
    static const std::set<std::string> kinds{"timestamp", "timestamptz", "date", "time", "timetz"};
    const auto names = string_node_texts({type->names, type->n_names});
    return !names.empty() && kinds.contains(names.back());
}

// A literal that names a moment relative to when the server reads it.
std::optional<std::string> moment_literal(const PgQuery__Node* node) {
    if (!node || node->node_case != PG_QUERY__NODE__NODE_A_CONST ||
        node->a_const->val_case != PG_QUERY__A__CONST__VAL_SVAL || !node->a_const->sval->sval) {
        return std::nullopt;
    }
    std::string value = fold_ascii_case(trim_white_space(node->a_const->sval->sval));
    if (value == "now" || value == "today" || value == "tomorrow" || value == "yesterday") return value;
    return std::nullopt;
}

}  // namespace

// A default the server reads once, when the table is made: a date or time
// literal that names a moment relative to it ('now', 'today', 'tomorrow',
// 'yesterday'), taken as a constant. No two builds agree on it.
std::optional<std::string> moment_default(const PgQuery__ColumnDef& column) {
    for (std::size_t i = 0; i < column.n_constraints; ++i) {
        const PgQuery__Node* node = column.constraints[i];
        if (!node || node->node_case != PG_QUERY__NODE__NODE_CONSTRAINT ||
            node->constraint->contype != PG_QUERY__CONSTR_TYPE__CONSTR_DEFAULT) {
            continue;
        }
        const PgQuery__Node* expr = node->constraint->raw_expr;
        const PgQuery__TypeName* type = column.type_name;
        if (expr && expr->node_case == PG_QUERY__NODE__NODE_TYPE_CAST) {
            type = expr->type_cast->type_name;
            expr = expr->type_cast->arg;
        }
        if (!date_time_type(type)) continue;
        if (auto moment = moment_literal(expr)) return moment;
    }
    return std::nullopt;
}

std::set<std::string> date_time_columns(const ParseResult& parsed) {
    std::set<std::string> out;
    for (const PgQuery__RawStmt* raw : parsed.stmts()) {
        if (!raw->stmt || raw->stmt->node_case != PG_QUERY__NODE__NODE_CREATE_STMT) continue;
        const PgQuery__CreateStmt& create = *raw->stmt->create_stmt;
        for (std::size_t i = 0; i < create.n_table_elts; ++i) {
            const PgQuery__Node* element = create.table_elts[i];
            if (element && element->node_case == PG_QUERY__NODE__NODE_COLUMN_DEF && element->column_def->colname &&
                date_time_type(element->column_def->type_name)) {
                out.insert(element->column_def->colname);
            }
        }
    }
    return out;
}

// Such a literal anywhere in a statement where the server takes it as a date
// or time: cast to one, the default of a column or domain of one, or
// compared with a column of one that the file's tables declare. The server
// reads it once, as a constant, so no two builds agree on what it made.
std::optional<std::string> moment_read_once(const PgQuery__Node& statement, const std::set<std::string>& columns) {
    std::optional<std::string> found;
    auto column_of = [&](const PgQuery__Node* node) -> bool {
        if (!node || node->node_case != PG_QUERY__NODE__NODE_COLUMN_REF || node->column_ref->n_fields == 0) return false;
        const PgQuery__Node* last = node->column_ref->fields[node->column_ref->n_fields - 1];
        return last && last->node_case == PG_QUERY__NODE__NODE_STRING && last->string->sval &&
               columns.contains(last->string->sval);
    };
    visit_messages(&statement.base, [&](const ProtobufCMessage& m) {
        if (found) return;
        if (m.descriptor == &pg_query__type_cast__descriptor) {
            const auto& cast = reinterpret_cast<const PgQuery__TypeCast&>(m);
            if (date_time_type(cast.type_name)) found = moment_literal(cast.arg);
        } else if (m.descriptor == &pg_query__a__expr__descriptor) {
            const auto& expr = reinterpret_cast<const PgQuery__AExpr&>(m);
            if (column_of(expr.lexpr)) found = moment_literal(expr.rexpr);
            if (!found && column_of(expr.rexpr)) found = moment_literal(expr.lexpr);
        } else if (m.descriptor == &pg_query__column_def__descriptor) {
            found = moment_default(reinterpret_cast<const PgQuery__ColumnDef&>(m));
        } else if (m.descriptor == &pg_query__alter_table_cmd__descriptor) {
            const auto& cmd = reinterpret_cast<const PgQuery__AlterTableCmd&>(m);
            if (cmd.subtype == PG_QUERY__ALTER_TABLE_TYPE__AT_ColumnDefault && cmd.name && columns.contains(cmd.name)) {
                found = moment_literal(cmd.def);
            }
        } else if (m.descriptor == &pg_query__create_domain_stmt__descriptor) {
            const auto& domain = reinterpret_cast<const PgQuery__CreateDomainStmt&>(m);
            for (std::size_t i = 0; i < domain.n_constraints && !found; ++i) {
                const PgQuery__Node* c = domain.constraints[i];
                if (date_time_type(domain.type_name) && c && c->node_case == PG_QUERY__NODE__NODE_CONSTRAINT &&
                    c->constraint->contype == PG_QUERY__CONSTR_TYPE__CONSTR_DEFAULT) {
                    found = moment_literal(c->constraint->raw_expr);
                }
            }
        }
    });
    return found;
}

bool mentions_a_moment(std::string_view text) {
    const std::string folded = fold_ascii_case(text);
    for (const char* word : {"now", "today", "tomorrow", "yesterday"}) {
        if (folded.find(word) != std::string::npos) return true;
    }
    return false;
}

}  // namespace kelm
