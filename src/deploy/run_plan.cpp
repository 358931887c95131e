/*
 * Runs a plan's statements against the database and, before anything runs, checks ALTER TABLE
 * statements against the live rows so that ones the server would reject can be refused. Each plan
 * unit is split into single statements by statements_of. Units marked commits_first run one by one
 * outside any transaction, and the rest then run after the preamble inside one transaction:
 * run_plan pipelines them, while run_plan_retrying puts each under a savepoint and retries
 * failures in rounds. Error contexts number pieces across the whole plan the same way
 * plan_statement_count counts them. rows_reject parses the SQL and sends only select queries, and
 * refuse_what_rows_reject turns its answer into an error with advice.
 */
#include "deploy/run_plan.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "compare/file_statements.hpp"
#include "db/query.hpp"
#include "model/text.hpp"
#include "sql/sql.hpp"

namespace kelm {
namespace {

// One planned unit may hold several statements; each is sent alone, through
// the extended protocol (so the server refuses a piece it reads as more than
// one statement), and the error names the one that failed with positions
// pointing into it.
std::vector<std::string> statements_of(std::string_view sql) {
    std::vector<std::string> out;
    try {
        for (auto& piece : split_sql(sql)) {
            // Pieces that are nothing but white space are dropped, so they are neither sent nor
            // counted in plan_statement_count.
            if (!trim_white_space(piece).empty()) out.push_back(std::move(piece));
        }
    } catch (const Error&) {
        // The server reports what the splitter could not read.
        out.assign(1, std::string(sql));
    }
    return out;
}

// Counted as "Applying N statement(s)" counts them: piece `piece` of the
// plan statement `index`, among every piece of the plan in its order. A
// build from files names the file too: the statement that failed is one
// somebody wrote there.
std::string statement_context(const Plan& plan, std::size_t index, std::size_t piece, std::string_view sql,
                              bool from_files = false) {
    // The number is 1-based across the plan. For example, if units 0 and 1 split into 2 and 3
    // pieces, then piece 1 of unit 2 is number 1 + 1 + 2 + 3 = 7.
    std::size_t number = piece + 1;
    for (std::size_t i = 0; i < index; ++i) number += statements_of(plan.statements[i].sql).size();
    const ObjectKey& key = plan.statements[index].object;
    // The file named is the one for written_in when it is set, otherwise the one for the object
    // itself.
    const ObjectKey& file = plan.statements[index].written_in.value_or(key);
    const std::string head = statement_head(sql);
    // The head of a role statement goes through without_passwords before it enters the message.
    return fmt::format("running plan statement {} of {} for {}{} ({})", number, plan_statement_count(plan),
                       display_object_key(key), from_files ? " in " + object_file_path(file) : std::string(),
                       key.kind == ObjectKind::Role ? without_passwords(head) : head);
}

// Pieces run in order and nothing here catches, so the first piece that throws stops the rest of
// the unit.
void run_statement(DatabaseClient& client, const Plan& plan, std::size_t index, bool from_files = false) {
    const std::vector<std::string> pieces = statements_of(plan.statements[index].sql);
    for (std::size_t piece = 0; piece < pieces.size(); ++piece) {
        with_context([&] { return statement_context(plan, index, piece, pieces[piece], from_files); },
                     [&] { execute_statement(client, pieces[piece]); });
    }
}

}  // namespace

std::size_t plan_statement_count(const Plan& plan) {
    std::size_t count = 0;
    // Uses the same split as run_statement and run_plan, so this total matches the numbers
    // statement_context gives, units that commit first included.
    for (const auto& statement : plan.statements) count += statements_of(statement.sql).size();
    return count;
}

// Walks the text line by line. For "-- note\n\n  create   table t (" it skips the comment line and
// the blank line and returns the third line trimmed and collapsed. Only lines that start with "--"
// are skipped, so a comment after code on the same line stays. If every line is blank or a
// comment, the result is empty.
std::string statement_head(std::string_view sql) {
    std::size_t from = 0;
    while (from < sql.size()) {
        std::size_t nl = sql.find('\n', from);
        // When no newline is left, the rest of the text is the last line.
        std::string_view line = sql.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
        std::string_view trimmed = trim_white_space(line);
        if (!trimmed.empty() && !trimmed.starts_with("--")) return collapse_whitespace(trimmed);
        if (nl == std::string_view::npos) break;
        from = nl + 1;
    }
    return {};
}

void run_plan(DatabaseClient& client, const Plan& plan) {
    bool transaction = false;
    // First pass, in plan order: each commits_first unit runs at once, before any transactional
    // work. The pass also notes whether any other unit exists.
    for (std::size_t i = 0; i < plan.statements.size(); ++i) {
        if (plan.statements[i].commits_first) {
            run_statement(client, plan, i);
        } else {
            transaction = true;
        }
    }
    // With no transactional unit, neither the preamble nor an empty transaction is run.
    if (!transaction) return;
    // The rest is pipelined: the server runs thousands of statements of a
    // scratch build without waiting for a round trip between them.
    std::vector<std::string> sqls;
    // sqls and owners grow in step and share indices, so the failure index returned by
    // execute_statements maps back to its unit and piece.
    std::vector<std::pair<std::size_t, std::size_t>> owners;  // the plan statement and piece each is
    for (std::size_t i = 0; i < plan.statements.size(); ++i) {
        if (plan.statements[i].commits_first) continue;
        std::size_t piece = 0;
        for (auto& sql : statements_of(plan.statements[i].sql)) {
            sqls.push_back(std::move(sql));
            owners.emplace_back(i, piece++);
        }
    }
    in_transaction(client, [&] {
        // The preamble runs inside the same transaction, ahead of every unit.
        for (const auto& line : plan.preamble) execute_batch(client, line);
        // execute_statements reports a failure as a value instead of throwing. The context is
        // attached here, and the throw happens inside the lambda, so it leaves through
        // in_transaction.
        if (auto failure = execute_statements(client, sqls)) {
            const auto [i, piece] = owners[failure->index];
            failure->error.add_context(statement_context(plan, i, piece, sqls[failure->index]));
            throw failure->error;
        }
    });
}

void run_plan_retrying(DatabaseClient& client, const Plan& plan) {
    // pending holds the indices of the units that do not commit first, in plan order.
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < plan.statements.size(); ++i) {
        if (plan.statements[i].commits_first) {
            run_statement(client, plan, i);
        } else {
            pending.push_back(i);
        }
    }
    if (pending.empty()) return;
    in_transaction(client, [&] {
        for (const auto& line : plan.preamble) execute_batch(client, line);
        // Each round tries every pending unit and keeps the ones that fail for the next round. For
        // example, with pending {3, 5, 7} where 5 needs what 7 makes, round one leaves {5} and
        // round two runs 5 on its own. The loop ends because each round either shrinks pending or
        // throws.
        while (!pending.empty()) {
            std::vector<std::size_t> failed;
            std::optional<Error> first;
            for (std::size_t i : pending) {
                // One savepoint name is reused. Each savepoint is released or rolled back before
                // the next is taken, so only one is open at a time.
                execute_batch(client, "savepoint kelm_unit");
                try {
                    // Passing true makes the context name the file the object is written in.
                    run_statement(client, plan, i, true);
                    execute_batch(client, "release savepoint kelm_unit");
                } catch (const Error& e) {
                    // Rolling back to the savepoint undoes whatever the failed unit's earlier
                    // pieces did and keeps the transaction usable for the units after it.
                    execute_batch(client, "rollback to savepoint kelm_unit");
                    // first is declared inside the round, so the error thrown is the first failure
                    // of the round that made no progress.
                    if (!first) first = e;
                    failed.push_back(i);
                }
            }
            // When every pending unit failed, another round would repeat the same attempts, so the
            // loop stops here.
            if (failed.size() == pending.size()) throw *first;
            pending = std::move(failed);
        }
    });
}

namespace {

// The table an ALTER TABLE names, as a relation to read rows from: its
// children too unless written ONLY, as the statement reaches them.
std::string rows_of(const PgQuery__RangeVar& relation) {
    // inh is false when ONLY was written. The "only " prefix makes the row queries read just that
    // table, the same rows the ALTER reaches.
    std::string out = relation.inh ? "" : "only ";
    if (relation.schemaname && *relation.schemaname) out += quote_ident(relation.schemaname) + ".";
    return out + quote_ident(relation.relname ? relation.relname : "");
}

// The same name without ONLY, used in messages and in to_regclass lookups. With no schema, the
// name stays unqualified and the server resolves it through search_path.
std::string table_display(const PgQuery__RangeVar& relation) {
    const std::string name = quote_ident(relation.relname ? relation.relname : "");
    if (!relation.schemaname || !*relation.schemaname) return name;
    return quote_ident(relation.schemaname) + "." + name;
}

// A new column gets values in existing rows from a default, identity or generation. This checks
// both the ColumnDef fields and the constraint list, skipping nodes that are not constraints.
bool fills_its_rows(const PgQuery__ColumnDef& column) {
    if (column.raw_default || (column.identity && *column.identity) || (column.generated && *column.generated)) {
        return true;
    }
    for (std::size_t k = 0; k < column.n_constraints; ++k) {
        const PgQuery__Node* node = column.constraints[k];
        if (node->node_case != PG_QUERY__NODE__NODE_CONSTRAINT) continue;
        switch (node->constraint->contype) {
            case PG_QUERY__CONSTR_TYPE__CONSTR_DEFAULT:
            case PG_QUERY__CONSTR_TYPE__CONSTR_IDENTITY:
            case PG_QUERY__CONSTR_TYPE__CONSTR_GENERATED: return true;
            default: break;
        }
    }
    return false;
}

bool identity(const PgQuery__ColumnDef& column) {
    if (column.identity && *column.identity) return true;
    for (std::size_t k = 0; k < column.n_constraints; ++k) {
        const PgQuery__Node* node = column.constraints[k];
        if (node->node_case == PG_QUERY__NODE__NODE_CONSTRAINT &&
            node->constraint->contype == PG_QUERY__CONSTR_TYPE__CONSTR_IDENTITY) {
            return true;
        }
    }
    return false;
}

// A PRIMARY KEY constraint also counts, since it makes the column NOT NULL.
bool not_null(const PgQuery__ColumnDef& column) {
    if (column.is_not_null) return true;
    for (std::size_t k = 0; k < column.n_constraints; ++k) {
        const PgQuery__Node* node = column.constraints[k];
        if (node->node_case != PG_QUERY__NODE__NODE_CONSTRAINT) continue;
        const auto type = node->constraint->contype;
        if (type == PG_QUERY__CONSTR_TYPE__CONSTR_NOTNULL || type == PG_QUERY__CONSTR_TYPE__CONSTR_PRIMARY) return true;
    }
    return false;
}

// Whether the database holds the table (one the plan creates is not there
// yet, and has no rows), and the column when one is named.
bool holds(DatabaseClient& client, const PgQuery__RangeVar& relation, const char* column = nullptr) {
    // The display name is passed as a literal to to_regclass, which yields null for a missing name
    // instead of raising an error. A column also has to match attname exactly and must not be a
    // dropped column.
    const std::string table = quote_literal(table_display(relation));
    if (!column) {
        return query_exists(client, fmt::format("select 1 where pg_catalog.to_regclass({}) is not null", table));
    }
    return query_exists(client, fmt::format("select 1 from pg_catalog.pg_attribute where attrelid = "
                                            "pg_catalog.to_regclass({}) and attname = {} and not attisdropped",
                                            table, quote_literal(column)));
}

// The text of a check's expression: from where the parser places it to the
// parenthesis that closes the one before it.
std::optional<std::string> check_expression(std::string_view sql, const PgQuery__Constraint& check) {
    // Scanning starts at the first token at or after the constraint's location and moves to the
    // next "(" token. From there it counts nesting depth: for "check (a > (b + 1))", the depth
    // goes 1, 2, 1, 0, and the text between the outer parentheses is returned as written. If the
    // scan fails or no closing parenthesis is found, the result is empty and the check is not
    // judged.
    if (!check.raw_expr) return std::nullopt;
    std::optional<ScanResult> scanned;
    try {
        scanned.emplace(scan_sql(sql));
    } catch (const Error&) {
        return std::nullopt;
    }
    // The expression's first token is the one the constraint's "check (" leads to.
    const auto& tokens = scanned->tokens();
    std::size_t i = 0;
    while (i < tokens.size() && tokens[i]->start < check.location) ++i;
    while (i < tokens.size() && sql.substr(tokens[i]->start, tokens[i]->end - tokens[i]->start) != "(") ++i;
    if (i >= tokens.size()) return std::nullopt;
    const std::size_t start = static_cast<std::size_t>(tokens[i]->end);
    int depth = 1;
    for (++i; i < tokens.size(); ++i) {
        const std::string_view token = sql.substr(tokens[i]->start, tokens[i]->end - tokens[i]->start);
        if (token == "(") ++depth;
        if (token == ")" && --depth == 0) return std::string(sql.substr(start, tokens[i]->start - start));
    }
    return std::nullopt;
}

// Returns the texts of the String nodes in a constraint's column list.
std::vector<std::string> key_columns(PgQuery__Node* const* items, std::size_t n) {
    return string_node_texts({items, n});
}

// Whether a query that finds a row breaking a constraint finds one; a query
// the server cannot run (it names what the plan makes) finds none.
bool finds_a_row(DatabaseClient& client, const std::string& query) {
    try {
        return query_exists(client, query);
    } catch (const Error&) {
        return false;
    }
}

// What the rows of `relation` break of a constraint an ALTER TABLE adds:
// the query that finds such a row, when the constraint is one that is
// validated as it is added and the table and its columns are there.
std::optional<std::string> breaking_rows_query(DatabaseClient& client, std::string_view sql,
                                               const PgQuery__RangeVar& relation, const PgQuery__Constraint& c) {
    // A NOT VALID constraint, or a table the database does not hold yet, has no existing rows to
    // judge.
    if (c.skip_validation || !holds(client, relation)) return std::nullopt;
    const std::string rows = rows_of(relation);
    // An empty column list yields false, so a constraint that names no columns gets no query.
    auto columns_held = [&](const std::vector<std::string>& columns) {
        return !columns.empty() && std::all_of(columns.begin(), columns.end(), [&](const std::string& column) {
            return holds(client, relation, column.c_str());
        });
    };
    switch (c.contype) {
        case PG_QUERY__CONSTR_TYPE__CONSTR_CHECK: {
            const auto expression = check_expression(sql, c);
            if (!expression) return std::nullopt;
            // A row breaks the check only when the expression is false. A null result passes,
            // because "not (null)" is null and the where clause drops the row.
            return fmt::format("select 1 from {} where not ({}) limit 1", rows, *expression);
        }
        case PG_QUERY__CONSTR_TYPE__CONSTR_UNIQUE:
        case PG_QUERY__CONSTR_TYPE__CONSTR_PRIMARY: {
            const auto columns = key_columns(c.keys, c.n_keys);
            if (!columns_held(columns)) return std::nullopt;
            const std::string list = fmt::format("{}", fmt::join(quote_idents(columns), ", "));
            std::vector<std::string> present;
            for (const auto& column : columns) present.push_back(quote_ident(column) + " is not null");
            // A primary key is broken either by a null in any key column or by a duplicate key.
            // The union all feeds both searches into one "limit 1". For keys a and b: "where not
            // (a is not null and b is not null)", then "group by a, b having count(*) > 1".
            if (c.contype == PG_QUERY__CONSTR_TYPE__CONSTR_PRIMARY) {
                return fmt::format("select 1 from {0} where not ({1}) union all (select 1 from {0} group by {2} "
                                   "having count(*) > 1 limit 1) limit 1",
                                   rows, fmt::join(present, " and "), list);
            }
            // Rows with a null key column are left out, because nulls never collide under a unique
            // constraint. With NULLS NOT DISTINCT they stay in, and group by puts nulls together,
            // so they count as duplicates.
            return fmt::format("select 1 from {} {}group by {} having count(*) > 1 limit 1", rows,
                               c.nulls_not_distinct ? "" : fmt::format("where {} ", fmt::join(present, " and ")),
                               list);
        }
        case PG_QUERY__CONSTR_TYPE__CONSTR_FOREIGN: {
            const auto columns = key_columns(c.fk_attrs, c.n_fk_attrs);
            const auto referenced = key_columns(c.pk_attrs, c.n_pk_attrs);
            // The referenced columns must be listed and match the referencing columns one for one.
            // A foreign key that leaves them out gets an empty list, has a count that differs, and
            // is not judged.
            if (!c.pktable || !columns_held(columns) || referenced.size() != columns.size()) return std::nullopt;
            std::vector<std::string> present;
            std::vector<std::string> matched;
            // Only rows whose referencing columns are all set are searched. matched pairs each
            // referenced column r with its referencing column c by position.
            for (std::size_t i = 0; i < columns.size(); ++i) {
                present.push_back("c." + quote_ident(columns[i]) + " is not null");
                matched.push_back(fmt::format("r.{} = c.{}", quote_ident(referenced[i]), quote_ident(columns[i])));
            }
            // A table the plan makes holds no rows yet.
            if (!holds(client, *c.pktable)) {
                // When the referenced table is not there yet, any such row has nothing to match,
                // so any such row breaks the key.
                return fmt::format("select 1 from {} c where {} limit 1", rows, fmt::join(present, " and "));
            }
            return fmt::format("select 1 from {} c where {} and not exists (select 1 from {} r where {}) limit 1", rows,
                               fmt::join(present, " and "), table_display(*c.pktable), fmt::join(matched, " and "));
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<RowsReject> rows_reject(std::string_view sql, DatabaseClient& client) {
    // SQL that fails to parse gets no verdict. Statements and their commands are read in order,
    // the first reject found is returned, and each command is judged against the database as it is
    // now.
    const auto parsed = try_parse_sql(sql);
    if (!parsed) return std::nullopt;
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        if (!raw->stmt || raw->stmt->node_case != PG_QUERY__NODE__NODE_ALTER_TABLE_STMT) continue;
        const PgQuery__AlterTableStmt& alter = *raw->stmt->alter_table_stmt;
        if (!alter.relation) continue;
        for (std::size_t c = 0; c < alter.n_cmds; ++c) {
            const PgQuery__Node* node = alter.cmds[c];
            if (node->node_case != PG_QUERY__NODE__NODE_ALTER_TABLE_CMD) continue;
            const PgQuery__AlterTableCmd& cmd = *node->alter_table_cmd;
            if (cmd.subtype == PG_QUERY__ALTER_TABLE_TYPE__AT_AddColumn && cmd.def &&
                cmd.def->node_case == PG_QUERY__NODE__NODE_COLUMN_DEF) {
                const PgQuery__ColumnDef& column = *cmd.def->column_def;
                const std::string name = quote_ident(column.colname ? column.colname : "");
                // This check runs before the NOT NULL check and does not depend on rows. Any
                // pg_inherits row with this table as parent means it has partitions or child
                // tables.
                if (identity(column) &&
                    query_exists(client, fmt::format("select 1 from pg_catalog.pg_inherits where inhparent = "
                                                     "pg_catalog.to_regclass({})",
                                                     quote_literal(table_display(*alter.relation))))) {
                    return RowsReject{RowsReject::Why::IdentityOverChildren,
                                      fmt::format("column {} is added as an identity column to table {}, which has "
                                                  "partitions or child tables, where the server cannot add it",
                                                  name, table_display(*alter.relation))};
                }
                // Only a NOT NULL column that nothing fills, added to a table that exists, can
                // meet rows it would leave empty.
                if (!not_null(column) || fills_its_rows(column) || !holds(client, *alter.relation)) continue;
                // Any row at all is enough to reject. rows_of keeps ONLY, so children are read
                // only when the ALTER reaches them.
                if (query_exists(client, fmt::format("select 1 from {} limit 1", rows_of(*alter.relation)))) {
                    return RowsReject{RowsReject::Why::EmptyColumnOverRows,
                                      fmt::format("column {} is added NOT NULL without a default to table {}, which "
                                                  "holds rows",
                                                  name, table_display(*alter.relation))};
                }
            } else if (cmd.subtype == PG_QUERY__ALTER_TABLE_TYPE__AT_AddConstraint && cmd.def &&
                       cmd.def->node_case == PG_QUERY__NODE__NODE_CONSTRAINT) {
                const PgQuery__Constraint& constraint = *cmd.def->constraint;
                const auto query = breaking_rows_query(client, sql, *alter.relation, constraint);
                if (query && finds_a_row(client, *query)) {
                    return RowsReject{RowsReject::Why::RowsBreakConstraint,
                                      fmt::format("constraint {} is added to table {}, and rows there break it",
                                                  quote_ident(constraint.conname ? constraint.conname : ""),
                                                  table_display(*alter.relation))};
                }
            } else if (cmd.subtype == PG_QUERY__ALTER_TABLE_TYPE__AT_SetNotNull && cmd.name &&
                       holds(client, *alter.relation, cmd.name)) {
                if (query_exists(client, fmt::format("select 1 from {} where {} is null limit 1",
                                                     rows_of(*alter.relation), quote_ident(cmd.name)))) {
                    return RowsReject{RowsReject::Why::NullsUnderNotNull,
                                      fmt::format("column {} of table {} holds NULLs, which NOT NULL rejects",
                                                  quote_ident(cmd.name), table_display(*alter.relation))};
                }
            }
        }
    }
    return std::nullopt;
}

// Only Table and ForeignKey statements are inspected, in plan order. The first reject throws, so
// nothing else is inspected after it.
void refuse_what_rows_reject(const Plan& plan, DatabaseClient& client) {
    for (const PlanStatement& statement : plan.statements) {
        if (statement.object.kind != ObjectKind::Table && statement.object.kind != ObjectKind::ForeignKey) continue;
        if (const auto reject = rows_reject(statement.sql, client)) {
            // Every value of Why sets a route in the switch below, so the message always ends with
            // advice.
            const char* route = "";
            switch (reject->why) {
                case RowsReject::Why::EmptyColumnOverRows:
                    route = "give it a default, or add it with a change script (column_add with :nullable, "
                            "execute_sql to fill it, column_set_not_null)";
                    break;
                case RowsReject::Why::NullsUnderNotNull:
                    route = "fill them with a change script (execute_sql) first";
                    break;
                case RowsReject::Why::IdentityOverChildren:
                    route = "leave identity out of the file, or make the table anew";
                    break;
                case RowsReject::Why::RowsBreakConstraint:
                    route = "mend the rows with a change script (execute_sql) first, or declare it NOT VALID in "
                            "its file (a change script's constraint_add_not_valid adds it so)";
                    break;
            }
            throw Error(fmt::format("refusing to plan: {}: {}", reject->what, route));
        }
    }
}

}  // namespace kelm
