/*
 * Plans, for each sequence the plan creates, a setval that moves it past values already in use by
 * the integer columns that take their default from it. numbered_columns parses a table's text and
 * finds integer columns whose default is nextval of a schema-qualified sequence literal.
 * continue_new_sequences compares the desired and current text of altered tables and gathers, per
 * new sequence, each such column's max plus the last value of any sequence the column used before.
 * It then emits one guarded setval per sequence.
 */
#include "plan/sequence_values.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "model/text.hpp"
#include "sql/sql.hpp"

namespace kelm {
namespace {

using QualifiedName = std::pair<std::string, std::string>;

// The sequence a default takes the next value of, when it names it
// qualified in a literal (the form the exporter writes).
std::optional<QualifiedName> next_value_of(const PgQuery__Node* expr) {
    if (!expr || expr->node_case != PG_QUERY__NODE__NODE_FUNC_CALL) return std::nullopt;
    const PgQuery__FuncCall& call = *expr->func_call;
    const auto names = string_node_texts({call.funcname, call.n_funcname});
    if (names.empty() || names.back() != "nextval" || call.n_args != 1) return std::nullopt;
    // A bare nextval is accepted; a two-part name must be pg_catalog.nextval.
    if (names.size() == 2 && names.front() != "pg_catalog") return std::nullopt;
    const PgQuery__String* literal = string_constant(call.args[0]);
    if (!literal || !literal->sval) return std::nullopt;
    const auto parts = literal_names(literal->sval);
    // Only a literal naming schema and sequence counts, so an unqualified 'seq' yields one part
    // and is skipped.
    if (parts.size() != 2) return std::nullopt;
    return QualifiedName{parts[0], parts[1]};
}

bool integer_type(const PgQuery__TypeName* type) {
    // Arrays are rejected and only the last name part is checked, so int4 and pg_catalog.int4 both
    // match.
    if (!type || type->n_array_bounds > 0) return false;
    const auto names = string_node_texts({type->names, type->n_names});
    return !names.empty() && (names.back() == "int2" || names.back() == "int4" || names.back() == "int8");
}

struct NumberedColumn {
    std::string column;
    QualifiedName sequence;
};

// The integer columns of a table's text whose default is nextval of a
// qualified sequence, in the CREATE TABLE or set after it.
std::vector<NumberedColumn> numbered_columns(std::string_view text) {
    std::vector<NumberedColumn> out;
    const auto parsed = try_parse_sql(text);
    if (!parsed) return out;
    // Filled while CREATE columns are read, so a default set by a later ALTER counts only for a
    // column declared integer earlier in the same text.
    std::set<std::string> integers;
    auto add = [&](const char* column, const PgQuery__Node* expr) {
        if (!column || !integers.contains(column)) return;
        if (auto sequence = next_value_of(expr)) out.push_back({column, std::move(*sequence)});
    };
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        const PgQuery__Node* stmt = raw->stmt;
        if (stmt && stmt->node_case == PG_QUERY__NODE__NODE_CREATE_STMT) {
            const PgQuery__CreateStmt& create = *stmt->create_stmt;
            for (std::size_t i = 0; i < create.n_table_elts; ++i) {
                const PgQuery__Node* elt = create.table_elts[i];
                if (elt->node_case != PG_QUERY__NODE__NODE_COLUMN_DEF || !elt->column_def->colname) continue;
                const PgQuery__ColumnDef& column = *elt->column_def;
                if (!integer_type(column.type_name)) continue;
                integers.insert(column.colname);
                for (std::size_t k = 0; k < column.n_constraints; ++k) {
                    const PgQuery__Node* c = column.constraints[k];
                    if (c->node_case == PG_QUERY__NODE__NODE_CONSTRAINT &&
                        c->constraint->contype == PG_QUERY__CONSTR_TYPE__CONSTR_DEFAULT) {
                        add(column.colname, c->constraint->raw_expr);
                    }
                }
            }
        } else if (stmt && stmt->node_case == PG_QUERY__NODE__NODE_ALTER_TABLE_STMT) {
            const PgQuery__AlterTableStmt& alter = *stmt->alter_table_stmt;
            for (std::size_t i = 0; i < alter.n_cmds; ++i) {
                const PgQuery__Node* cmd = alter.cmds[i];
                if (cmd->node_case == PG_QUERY__NODE__NODE_ALTER_TABLE_CMD &&
                    cmd->alter_table_cmd->subtype == PG_QUERY__ALTER_TABLE_TYPE__AT_ColumnDefault) {
                    // For a column-default command the command's name is the column; add ignores
                    // it unless that column was seen as an integer.
                    add(cmd->alter_table_cmd->name, cmd->alter_table_cmd->def);
                }
            }
        }
    }
    return out;
}

}  // namespace

std::vector<PlanStatement> continue_new_sequences(const std::vector<ObjectDifference>& differences,
                                                  const std::map<ObjectKey, std::string_view>& desired_text,
                                                  const std::map<ObjectKey, std::string_view>& current_text) {
    std::set<QualifiedName> created;
    for (const auto& d : differences) {
        // Only sequences this plan creates are moved; if there are none, nothing is planned.
        if (d.key.kind == ObjectKind::Sequence && d.action == DiffAction::Create) created.emplace(d.key.schema, d.key.name);
    }
    std::vector<PlanStatement> out;
    if (created.empty()) return out;
    // Per new sequence: the values it must go past.
    std::map<QualifiedName, std::vector<std::string>> past;
    std::map<QualifiedName, std::set<QualifiedName>> before;
    for (const auto& d : differences) {
        // Only tables being altered are examined, and only when their desired text is known.
        if (d.key.kind != ObjectKind::Table || d.action != DiffAction::Alter) continue;
        const auto text = desired_text.find(d.key);
        if (text == desired_text.end()) continue;
        std::map<std::string, QualifiedName> live;
        if (const auto current = current_text.find(d.key); current != current_text.end()) {
            // Maps each live column to the sequence its current default uses, so a column that
            // switches sequences can be detected.
            for (auto& [column, sequence] : numbered_columns(current->second)) live.emplace(column, std::move(sequence));
        }
        for (const auto& [column, sequence] : numbered_columns(text->second)) {
            if (!created.contains(sequence)) continue;
            past[sequence].push_back(
                fmt::format("(select max({}) from {})", quote_ident(column), qualified_name(d.key.schema, d.key.name)));
            // When the column's default moves from another sequence, the new one must also pass
            // the values the old one handed out.
            if (auto old = live.find(column); old != live.end() && old->second != sequence) {
                before[sequence].insert(old->second);
            }
        }
    }
    for (auto& [sequence, values] : past) {
        for (const auto& old : before[sequence]) {
            // The case yields null when the old sequence was never called; greatest skips nulls.
            values.push_back(fmt::format("(select case when \"is_called\" then \"last_value\" end from {})",
                                         qualified_name(old.first, old.second)));
        }
        // For example, max(id) 41 and old last_value 57 give m = 57, and setval then makes the
        // next value 58. When every input is null, as with empty tables and no old values, m is
        // null, the where clause fails, and no setval runs; the same happens outside the
        // sequence's range or for a descending sequence.
        out.push_back(PlanStatement{
            ObjectKey{sequence.first, ObjectKind::Sequence, sequence.second},
            fmt::format("select\t\tpg_catalog.setval({}, \"x\".\"m\")\n"
                        "\tfrom\t\t(select greatest({}) as \"m\") as \"x\"\n"
                        "\tjoin\t\tpg_catalog.pg_sequences as \"q\"\n"
                        "\t\ton\t\"q\".\"schemaname\" = {} and \"q\".\"sequencename\" = {}\n"
                        "\twhere\t\t\"x\".\"m\" between \"q\".\"start_value\" and \"q\".\"max_value\"\n"
                        "\t\tand\t\"q\".\"increment_by\" > 0;",
                        quote_literal(qualified_name(sequence.first, sequence.second)), join(values, ", "),
                        quote_literal(sequence.first), quote_literal(sequence.second))});
    }
    return out;
}

}  // namespace kelm
