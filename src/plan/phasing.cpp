/*
 * Rewrites planned SQL for phased mode and renders the final plan text. Text is edited by byte
 * offset, using parser locations for where elements and constraints start and scanner tokens for
 * where they end. Ranges to remove are collected as Cut values and applied from the last start
 * backwards, so earlier offsets stay valid. cut_inline_foreign_keys and strip_deferred_defaults
 * each rewrite one CREATE TABLE. The defer_* functions walk the PlanItems, change their SQL in
 * place and return what they took out to run later. render_plan joins everything, with
 * commits-first statements ahead of a begin/commit block.
 */
#include "plan/phasing.hpp"

#include <algorithm>
#include <cctype>
#include <functional>

#include <fmt/format.h>

#include "compare/table_analysis.hpp"
#include "model/error.hpp"
#include "model/text.hpp"
#include "plan/ordering.hpp"
#include "sql/sql.hpp"

namespace kelm {
namespace {

// Functions, procedures and aggregates are the routines whose names defer_column_defaults looks
// for in default expressions.
bool is_routine(ObjectKind kind) {
    return kind == ObjectKind::Function || kind == ObjectKind::Procedure || kind == ObjectKind::Aggregate;
}

// The parser gives -1 for an unknown location. It is clamped to 0 so it can index the text: -1
// gives 0 and 17 gives 17.
std::size_t offset_of(int32_t location) { return location < 0 ? 0 : static_cast<std::size_t>(location); }

// One stretch of the table text to remove: the default clause of a column.
struct Cut {
    // Byte offset into the SQL of the first character removed.
    std::size_t start;
    // Byte offset one past the last character removed, so the cut's length is end - start.
    std::size_t end;
};

// The default clause of `column`, from the blanks before its keyword to the
// end of its expression. The expression ends before the column's next clause
// (a constraint or a collation) or, for the last clause, with the last token
// before the element's closing comma; comments after it stay.
std::optional<Cut> default_clause(const PgQuery__ColumnDef& column, std::size_t element_end,
                                  const std::vector<const PgQuery__ScanToken*>& tokens) {
    // The clause starts at the column's first DEFAULT constraint. A column without one has nothing
    // to cut.
    std::optional<std::size_t> start;
    for (std::size_t i = 0; i < column.n_constraints; ++i) {
        const PgQuery__Node* node = column.constraints[i];
        if (node && node->node_case == PG_QUERY__NODE__NODE_CONSTRAINT &&
            node->constraint->contype == PG_QUERY__CONSTR_TYPE__CONSTR_DEFAULT) {
            start = offset_of(node->constraint->location);
            break;
        }
    }
    if (!start) return std::nullopt;
    // The expression cannot reach past the element's end or the nearest constraint or collation
    // that starts after DEFAULT. In "a int default 0 not null", the bound is where "not null"
    // starts.
    std::size_t bound = element_end;
    for (std::size_t i = 0; i < column.n_constraints; ++i) {
        const PgQuery__Node* node = column.constraints[i];
        if (!node || node->node_case != PG_QUERY__NODE__NODE_CONSTRAINT) continue;
        const std::size_t at = offset_of(node->constraint->location);
        if (at > *start) bound = std::min(bound, at);
    }
    if (column.coll_clause && offset_of(column.coll_clause->location) > *start) {
        bound = std::min(bound, offset_of(column.coll_clause->location));
    }

    // `before` tracks the last token ahead of the clause, so the blanks before DEFAULT can be
    // taken too. `depth` counts parentheses opened inside the clause.
    std::optional<std::size_t> end;
    const PgQuery__ScanToken* before = nullptr;
    int depth = 0;
    // Tokens come in text order, so the walk stops at the first token at or past the bound.
    for (const PgQuery__ScanToken* t : tokens) {
        const std::size_t at = offset_of(t->start);
        if (at < *start) {
            before = t;
            continue;
        }
        if (at >= bound) break;
        // Comments are skipped so they never extend the cut. A comment after the expression stays
        // in the text.
        if (t->token == PG_QUERY__TOKEN__SQL_COMMENT || t->token == PG_QUERY__TOKEN__C_COMMENT) continue;
        if (t->token == PG_QUERY__TOKEN__ASCII_40) ++depth;
        if (t->token == PG_QUERY__TOKEN__ASCII_41) --depth;
        // A closing parenthesis with no opener in the clause ends it (the element list's own ")"),
        // as does a comma outside parentheses. In "x int default f(1, 2), y int", the comma inside
        // f(...) sits at depth 1 and is kept, and the walk stops at the comma after ")".
        if (depth < 0 || (depth == 0 && t->token == PG_QUERY__TOKEN__ASCII_44)) break;
        end = offset_of(t->end);
    }
    // Nothing follows DEFAULT inside the bound, so there is no expression to remove.
    if (!end) return std::nullopt;
    // The white space before the clause goes with it, unless a line comment
    // ends right there and would swallow what follows.
    std::size_t from = *start;
    // Starting at the end of the previous token removes the blanks between, for example, "int" and
    // "default". After a line comment, the cut starts at DEFAULT itself, so the newline that ends
    // the comment is kept.
    if (before && before->token != PG_QUERY__TOKEN__SQL_COMMENT) from = offset_of(before->end);
    return Cut{std::min(from, *start), *end};
}

using Tokens = std::vector<const PgQuery__ScanToken*>;

bool is_comment(const PgQuery__ScanToken* t) {
    return t->token == PG_QUERY__TOKEN__SQL_COMMENT || t->token == PG_QUERY__TOKEN__C_COMMENT;
}

// The end of the last token that starts in [from, to), comments left out.
std::size_t content_end(const Tokens& tokens, std::size_t from, std::size_t to) {
    // A range with no content token gives `from`, which callers turn into an empty or failing cut.
    std::size_t end = from;
    for (const PgQuery__ScanToken* t : tokens) {
        const std::size_t at = offset_of(t->start);
        // Tokens before `from` and comments are skipped. The first token at or past `to` ends the
        // walk, since tokens are in text order.
        if (at < from || is_comment(t)) continue;
        if (at >= to) break;
        end = offset_of(t->end);
    }
    return end;
}

// The comma at the element list's own depth that separates the element
// starting at `start` from the one before it (the last such comma before
// it), or the one after an element ending at `end` (the first after it).
const PgQuery__ScanToken* separator(const Tokens& tokens, std::size_t open, std::size_t start, bool before) {
    // Depth is counted from `open`, the list's own "(", which brings it to 1, so only depth-1
    // commas separate elements. Falling below 1 means the list's ")" was passed. In "(a int, b int
    // references t, c int)", for b the before-search keeps the comma after "a int" and the
    // after-search returns the comma after "references t".
    int depth = 0;
    const PgQuery__ScanToken* found = nullptr;
    for (const PgQuery__ScanToken* t : tokens) {
        const std::size_t at = offset_of(t->start);
        if (at < open) continue;
        if (t->token == PG_QUERY__TOKEN__ASCII_40) ++depth;
        if (t->token == PG_QUERY__TOKEN__ASCII_41) --depth;
        if (depth < 1) break;
        if (depth != 1 || t->token != PG_QUERY__TOKEN__ASCII_44) continue;
        if (before && at < start) found = t;
        if (!before && at >= start) return t;
    }
    return found;
}

// The deferrable and initially-deferred/immediate markers that can follow REFERENCES belong to
// that foreign key, so its cut is extended over them.
bool is_constraint_attribute(const PgQuery__Node* node) {
    if (!node || node->node_case != PG_QUERY__NODE__NODE_CONSTRAINT) return false;
    switch (node->constraint->contype) {
        case PG_QUERY__CONSTR_TYPE__CONSTR_ATTR_DEFERRABLE:
        case PG_QUERY__CONSTR_TYPE__CONSTR_ATTR_NOT_DEFERRABLE:
        case PG_QUERY__CONSTR_TYPE__CONSTR_ATTR_DEFERRED:
        case PG_QUERY__CONSTR_TYPE__CONSTR_ATTR_IMMEDIATE:
            return true;
        default:
            return false;
    }
}

bool is_foreign_key(const PgQuery__Node* node) {
    return node && node->node_case == PG_QUERY__NODE__NODE_CONSTRAINT &&
           node->constraint->contype == PG_QUERY__CONSTR_TYPE__CONSTR_FOREIGN;
}

// Only column definitions and table constraints have a location here. Any other element gives -1,
// and the callers skip it.
int32_t location_of(const PgQuery__Node* node) {
    if (node && node->node_case == PG_QUERY__NODE__NODE_COLUMN_DEF) return node->column_def->location;
    if (node && node->node_case == PG_QUERY__NODE__NODE_CONSTRAINT) return node->constraint->location;
    return -1;
}

}  // namespace

// `out` starts as the unchanged SQL with no keys. Every early return hands it back as is.
std::pair<std::string, std::vector<std::string>> cut_inline_foreign_keys(std::string_view sql) {
    std::pair<std::string, std::vector<std::string>> out{std::string(sql), {}};
    const auto parsed = try_parse_sql(sql);
    const PgQuery__Node* first = parsed ? parsed->first_stmt() : nullptr;
    // Only a first statement that is CREATE TABLE with a named relation is rewritten.
    if (!first || first->node_case != PG_QUERY__NODE__NODE_CREATE_STMT || !first->create_stmt->relation) return out;
    const PgQuery__CreateStmt& create = *first->create_stmt;
    // The end of the column list bounds every element's text. Without it, or without a successful
    // scan, nothing is cut.
    const auto close = column_list_end(sql);
    std::optional<ScanResult> scanned;
    try {
        scanned.emplace(scan_sql(sql));
    } catch (const Error&) {
        return out;
    }
    if (!close) return out;
    const Tokens tokens(scanned->tokens().begin(), scanned->tokens().end());
    const PgQuery__RangeVar& rel = *create.relation;
    // The table is named schema-qualified when the statement qualifies it, and otherwise by its
    // quoted bare name.
    const std::string table = rel.schemaname && *rel.schemaname ? qualified_name(rel.schemaname, rel.relname)
                                                                : quote_ident(rel.relname ? rel.relname : "");
    // The element list opens at the first "(" after the table's name.
    std::size_t open = 0;
    for (const PgQuery__ScanToken* t : tokens) {
        // If no "(" follows the name, `open` stays 0 and `separator` counts depth from the start
        // of the text.
        if (offset_of(t->start) > offset_of(rel.location) && t->token == PG_QUERY__TOKEN__ASCII_40) {
            open = offset_of(t->start);
            break;
        }
    }

    std::vector<Cut> cuts;
    for (std::size_t i = 0; i < create.n_table_elts; ++i) {
        const PgQuery__Node* element = create.table_elts[i];
        const int32_t location = location_of(element);
        if (location < 0) continue;
        // `next` is the start of the next element written after this one, or the list's end for
        // the last element. Comments between elements fall outside element_end, because
        // content_end ignores them.
        std::size_t next = *close;
        for (std::size_t j = i + 1; j < create.n_table_elts; ++j) {
            if (location_of(create.table_elts[j]) > location) {
                next = std::min(next, offset_of(location_of(create.table_elts[j])));
                break;
            }
        }
        const PgQuery__ScanToken* after = separator(tokens, open, offset_of(location), false);
        const std::size_t element_end =
            content_end(tokens, offset_of(location), after && offset_of(after->start) < next ? offset_of(after->start) : next);

        // A table-level foreign key is moved whole: its text, with runs of white space collapsed,
        // becomes "alter table <table> add <constraint text>;".
        if (is_foreign_key(element)) {
            const std::size_t start = offset_of(location);
            out.second.push_back(fmt::format("alter table {} add {};", table,
                                             collapse_whitespace_between_tokens(sql.substr(start, element_end - start))));
            // The cut runs from the preceding comma through the element, so the list stays well
            // formed. "(a int, foreign key (a) references t (id))" loses ", foreign key (a)
            // references t (id)".
            if (const PgQuery__ScanToken* comma = separator(tokens, open, start, true)) {
                cuts.push_back(Cut{offset_of(comma->start), element_end});
            } else if (after && offset_of(after->start) < *close) {
                cuts.push_back(Cut{start, offset_of(after->end)});
            } else {
                return {std::string(sql), {}};  // the only element: the table cannot go without it
            }
            continue;
        }
        if (!element || element->node_case != PG_QUERY__NODE__NODE_COLUMN_DEF) continue;
        const PgQuery__ColumnDef& column = *element->column_def;
        // Each column-level foreign key becomes an ALTER TABLE of its own. A column may carry more
        // than one.
        for (std::size_t k = 0; k < column.n_constraints; ++k) {
            if (!is_foreign_key(column.constraints[k])) continue;
            const std::size_t start = offset_of(column.constraints[k]->constraint->location);
            std::size_t end = element_end;
            std::size_t last = k;
            while (last + 1 < column.n_constraints && is_constraint_attribute(column.constraints[last + 1])) ++last;
            // The key ends before the next unrelated constraint, or before a later COLLATE clause.
            // Otherwise it runs to the element's end.
            if (last + 1 < column.n_constraints) {
                end = content_end(tokens, start, offset_of(column.constraints[last + 1]->constraint->location));
            } else if (column.coll_clause && offset_of(column.coll_clause->location) > start) {
                end = content_end(tokens, start, offset_of(column.coll_clause->location));
            }
            // REFERENCES ... becomes FOREIGN KEY (column) REFERENCES ...,
            // after the constraint's name when it has one.
            std::size_t references = start;
            // Text between the constraint's start and REFERENCES is its "constraint <name>"
            // prefix, which is empty for an unnamed key.
            for (const PgQuery__ScanToken* t : tokens) {
                if (offset_of(t->start) >= start && t->token == PG_QUERY__TOKEN__REFERENCES) {
                    references = offset_of(t->start);
                    break;
                }
            }
            std::string name = collapse_whitespace(sql.substr(start, references - start));
            if (!name.empty()) name += ' ';
            // "b int constraint fk references t" yields "alter table <table> add constraint fk
            // foreign key (b) references t;". Without a name, the prefix is omitted.
            out.second.push_back(fmt::format("alter table {} add {}foreign key ({}) {};", table, name,
                                             quote_ident(column.colname ? column.colname : ""),
                                             collapse_whitespace_between_tokens(sql.substr(references, end - references))));
            // Only the constraint's own text is cut. The blanks before it stay in the column
            // definition.
            cuts.push_back(Cut{start, end});
            // Skips the attribute constraints already covered by this cut.
            k = last;
        }
    }

    // Applying cuts from the largest start down keeps each remaining cut's offsets pointing at the
    // same text.
    std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.start > b.start; });
    for (const Cut& cut : cuts) {
        // One cut that is empty, out of range or off a character boundary abandons the whole
        // rewrite. The table then keeps all its keys and none are returned.
        if (cut.end > out.first.size() || cut.start >= cut.end || !is_char_boundary(out.first, cut.start) ||
            !is_char_boundary(out.first, cut.end)) {
            return {std::string(sql), {}};
        }
        out.first.replace(cut.start, cut.end - cut.start, "");
    }
    return out;
}

// Only table items are rewritten. Each returned foreign-key item takes the table's schema and
// name, with written_in recording the table's own object key. Keys come in item order, then in the
// order written.
std::vector<PlanItem> defer_inline_foreign_keys(std::vector<PlanItem>& items) {
    std::vector<PlanItem> out;
    for (auto& item : items) {
        if (item.kind != ObjectKind::Table) continue;
        auto [table, keys] = cut_inline_foreign_keys(item.statement.sql);
        if (keys.empty()) continue;
        item.statement.sql = std::move(table);
        for (auto& sql : keys) {
            PlanStatement key{object_key(item.schema, ObjectKind::ForeignKey, item.name), std::move(sql)};
            key.written_in = item.statement.object;
            out.push_back(PlanItem{item.schema, item.name, ObjectKind::ForeignKey, std::move(key)});
        }
    }
    return out;
}

namespace {

// The statements of `kind`'s items that `taken` picks, each as a statement of
// its own, in order; what is left stays the item's (an item left with nothing
// goes). Only items whose text holds `word`, in lower or upper case, are
// parsed.
std::vector<PlanStatement> take_statements(std::vector<PlanItem>& items, ObjectKind kind, std::string_view word,
                                           const std::function<bool(const PgQuery__Node&)>& taken) {
    // The pre-filter matches only the all-lower and all-upper spellings. An item whose text spells
    // the word in mixed case is not parsed and keeps its statements.
    std::string word_upper(word);
    for (char& c : word_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::vector<PlanStatement> out;
    for (auto& item : items) {
        if (item.kind != kind) continue;
        if (item.statement.sql.find(word) == std::string::npos &&
            item.statement.sql.find(word_upper) == std::string::npos) {
            continue;
        }
        // An item the parser rejects is left untouched.
        const auto parsed = try_parse_sql(item.statement.sql);
        if (!parsed) continue;
        std::string kept;
        std::vector<std::string> took;
        // Each statement is sliced from the item's text. Untaken ones are joined again with blank
        // lines, in their original order.
        for (const PgQuery__RawStmt* raw : parsed->stmts()) {
            std::string statement = statement_slice_text(item.statement.sql, *raw);
            if (raw->stmt && taken(*raw->stmt)) {
                took.push_back(std::move(statement));
            } else {
                if (!kept.empty()) kept += "\n\n";
                kept += statement;
            }
        }
        if (took.empty()) continue;
        // What remains gets a final line feed. An item whose statements were all taken is left
        // with empty SQL.
        item.statement.sql = kept.empty() ? std::string() : kept + "\n";
        for (auto& statement : took) out.push_back(PlanStatement{item.statement.object, std::move(statement)});
    }
    // Every item of `kind` whose SQL is empty is erased, including one that was empty before this
    // call.
    std::erase_if(items, [&](const PlanItem& item) { return item.kind == kind && item.statement.sql.empty(); });
    return out;
}

}  // namespace

std::vector<PlanStatement> defer_sequence_ownership(std::vector<PlanItem>& items) {
    // A statement is taken only if it is ALTER SEQUENCE with at least one option and every option
    // is OWNED BY. One that also sets other options stays with the sequence.
    return take_statements(items, ObjectKind::Sequence, "owned", [](const PgQuery__Node& node) {
        if (node.node_case != PG_QUERY__NODE__NODE_ALTER_SEQ_STMT || node.alter_seq_stmt->n_options == 0) return false;
        for (std::size_t i = 0; i < node.alter_seq_stmt->n_options; ++i) {
            const PgQuery__Node* option = node.alter_seq_stmt->options[i];
            if (!option || option->node_case != PG_QUERY__NODE__NODE_DEF_ELEM || !option->def_elem->defname ||
                std::string_view(option->def_elem->defname) != "owned_by") {
                return false;
            }
        }
        return true;
    });
}

std::vector<PlanStatement> defer_trigger_firings(std::vector<PlanItem>& items) {
    // An ALTER TABLE is taken only if every command enables or disables a trigger. One mixing in
    // any other command stays with the table.
    return take_statements(items, ObjectKind::Table, "trigger", [](const PgQuery__Node& node) {
        if (node.node_case != PG_QUERY__NODE__NODE_ALTER_TABLE_STMT || node.alter_table_stmt->n_cmds == 0) return false;
        for (std::size_t i = 0; i < node.alter_table_stmt->n_cmds; ++i) {
            const PgQuery__Node* cmd = node.alter_table_stmt->cmds[i];
            if (!cmd || cmd->node_case != PG_QUERY__NODE__NODE_ALTER_TABLE_CMD) return false;
            switch (cmd->alter_table_cmd->subtype) {
                case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableTrig:
                case PG_QUERY__ALTER_TABLE_TYPE__AT_DisableTrig:
                case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableAlwaysTrig:
                case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableReplicaTrig:
                    break;
                default:
                    return false;
            }
        }
        return true;
    });
}

std::string strip_deferred_defaults(std::string_view sql, const std::set<std::string>& deferred) {
    const auto parsed = try_parse_sql(sql);
    const PgQuery__Node* first = parsed ? parsed->first_stmt() : nullptr;
    if (!first || first->node_case != PG_QUERY__NODE__NODE_CREATE_STMT) return std::string(sql);
    const auto close = column_list_end(sql);
    // Without the end of the column list, or with a failed scan, the SQL is returned unchanged.
    if (!close) return std::string(sql);
    std::optional<ScanResult> scanned;
    try {
        scanned.emplace(scan_sql(sql));
    } catch (const Error&) {
        return std::string(sql);
    }
    const std::vector<const PgQuery__ScanToken*> tokens(scanned->tokens().begin(), scanned->tokens().end());

    const PgQuery__CreateStmt& create = *first->create_stmt;
    std::vector<Cut> cuts;
    for (std::size_t i = 0; i < create.n_table_elts; ++i) {
        const PgQuery__Node* node = create.table_elts[i];
        if (!node || node->node_case != PG_QUERY__NODE__NODE_COLUMN_DEF) continue;
        const PgQuery__ColumnDef& column = *node->column_def;
        // Only columns named in `deferred` lose their default. Names are compared exactly as the
        // parser gives them.
        if (!column.colname || !deferred.contains(column.colname)) continue;
        // The bound is where the next element written later starts, or the list's end.
        // default_clause itself stops at the comma before that element.
        std::size_t element_end = *close;
        for (std::size_t j = i + 1; j < create.n_table_elts; ++j) {
            const PgQuery__Node* next = create.table_elts[j];
            int32_t location = -1;
            if (next && next->node_case == PG_QUERY__NODE__NODE_COLUMN_DEF) location = next->column_def->location;
            if (next && next->node_case == PG_QUERY__NODE__NODE_CONSTRAINT) location = next->constraint->location;
            if (location > column.location) {
                element_end = std::min(element_end, offset_of(location));
                break;
            }
        }
        if (auto cut = default_clause(column, element_end, tokens)) cuts.push_back(*cut);
    }

    std::string out(sql);
    std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.start > b.start; });
    for (const Cut& cut : cuts) {
        if (cut.end > out.size() || cut.start >= cut.end || !is_char_boundary(out, cut.start) ||
            !is_char_boundary(out, cut.end)) {
            // Unlike cut_inline_foreign_keys, a bad cut is skipped and the other columns are still
            // stripped.
            continue;
        }
        // Keep a word that followed the expression apart from the one before.
        const bool joined = cut.end < out.size() && cut.start > 0 &&
                            !std::isspace(static_cast<unsigned char>(out[cut.end])) && out[cut.end] != ',' &&
                            out[cut.end] != ')';
        out.replace(cut.start, cut.end - cut.start, joined ? " " : "");
    }
    return out;
}

std::vector<PlanStatement> defer_column_defaults(std::vector<PlanItem>& items) {
    // Routines are matched by schema and name when a default qualifies the call, and by bare name
    // alone when it does not, whatever the schema.
    std::set<std::pair<std::string, std::string>> qualified;
    std::set<std::string> bare;
    for (const auto& item : items) {
        if (!is_routine(item.kind)) continue;
        qualified.emplace(item.schema, item.name);
        bare.emplace(item.name);
    }
    std::vector<PlanStatement> result;
    for (auto& item : items) {
        if (item.kind != ObjectKind::Table) continue;
        std::vector<std::string> statements;
        std::set<std::string> deferred;
        // column_definition_texts and column_default_text work on the table text. A column without
        // a default is skipped.
        for (const auto& column : column_definition_texts(item.statement.sql)) {
            auto expression = column_default_text(column.definition);
            if (!expression) continue;
            // A default is deferred when any reference it makes names a routine the same plan
            // holds.
            auto refs = scan_references(*expression, false);
            bool defer = false;
            for (const auto& q : refs.qualified) defer = defer || qualified.contains(q);
            for (const auto& c : refs.calls) defer = defer || bare.contains(c);
            if (!defer) continue;
            statements.push_back(fmt::format("alter table\t\t{}\n\talter column\t{}\n\t\tset default\t{};",
                                             qualified_name(item.schema, item.name), quote_ident(column.name),
                                             *expression));
            deferred.insert(column.name);
        }
        if (deferred.empty()) continue;
        // The default is removed from CREATE TABLE only for the columns that got a SET DEFAULT
        // statement, so each deferred default is set exactly once.
        item.statement.sql = strip_deferred_defaults(item.statement.sql, deferred);
        for (auto& s : statements) {
            // Each SET DEFAULT is keyed as the table itself, not as the routine it calls.
            result.push_back(PlanStatement{object_key(item.schema, ObjectKind::Table, item.name), std::move(s)});
        }
    }
    return result;
}

std::string render_plan(const Plan& plan) {
    if (plan.statements.empty()) return {};
    std::vector<std::string_view> first;
    // The preamble heads `rest`. When some statements commit first, it therefore runs inside the
    // transaction, after them.
    std::vector<std::string_view> rest(plan.preamble.begin(), plan.preamble.end());
    std::size_t in_transaction = 0;
    // A password a role file gives is run, never printed or recorded.
    std::vector<std::string> hidden;
    // Reserving room for every statement means emplace_back never reallocates. The string_views
    // taken into `hidden` therefore stay valid until the text is built.
    hidden.reserve(plan.statements.size());
    for (const auto& s : plan.statements) {
        std::string_view sql = s.sql;
        if (s.object.kind == ObjectKind::Role) sql = hidden.emplace_back(without_passwords(s.sql));
        if (s.commits_first) {
            first.push_back(sql);
        } else {
            rest.push_back(sql);
            ++in_transaction;
        }
    }
    // With nothing committing first, the preamble and statements are joined without begin/commit.
    if (first.empty()) return fmt::format("{}\n", fmt::join(rest, "\n\n"));
    // Spelled out so that the printed plan, run as it stands, does what
    // apply does.
    std::vector<std::string_view> parts{kCommitsFirstNote};
    parts.insert(parts.end(), first.begin(), first.end());
    // When every statement commits first, there is no transaction block, and the preamble is not
    // printed either.
    if (in_transaction > 0) {
        parts.push_back("begin;");
        parts.insert(parts.end(), rest.begin(), rest.end());
        parts.push_back("commit;");
    }
    return fmt::format("{}\n", fmt::join(parts, "\n\n"));
}

}  // namespace kelm
