/*
 * Turns parsed macro commands into the SQL they run. render_macro_sql visits a command with
 * Renderer, which formats a fixed statement from the command's names, returns the object's
 * repository file whole, or builds the statement from that file's text (column_add, column_retype,
 * constraint_add); align, seed, enum_remove_values and sequence_sync throw instead. Text taken
 * from the script itself, such as call arguments, a using expression or execute_sql, is parsed
 * back and refused unless it is one statement of the expected kind. render_constraint_add finds a
 * foreign key's definition in the exporter's form in its foreign-key file, or by parsing
 * hand-written ALTER TABLE and CREATE TABLE text, naming unnamed keys as the server would;
 * foreign_keys_added_with_columns lists the keys that ADD COLUMN clauses declare.
 */
#include "changescript/render.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "compare/table_analysis.hpp"
#include "model/text.hpp"
#include "sql/sql.hpp"

namespace kelm {

namespace {

std::string qualified(const SchemaQualifiedName& name) { return qualified_name(name.schema, name.name); }

// The column is printed unquoted, with the table's schema and name.
Error column_not_found(std::string_view column, const SchemaQualifiedName& table) {
    return Error(fmt::format("column \"{}\" not found in {}.{}'s file", column, table.schema, table.name));
}

// Looks the column up by exact name among the definitions in the table's file and adds it with
// that definition, trimmed; with the nullable flag the definition first goes through
// column_definition_without_not_null, so a line can add nullable a column the file declares NOT
// NULL. When the file also holds a comment statement for the column, it follows on its own line in
// the same rendered text.
std::string render_column_add(const macro::ColumnAdd& c, const RepositoryIndex& index) {
    std::string_view text = repository_file_for(index, c.table.schema, c.table.name, ObjectKind::Table);
    auto columns = column_definition_texts(text);
    auto it = std::find_if(columns.begin(), columns.end(), [&](const auto& col) { return col.name == c.column; });
    if (it == columns.end()) throw column_not_found(c.column, c.table);
    std::string definition = c.nullable ? column_definition_without_not_null(it->definition) : it->definition;
    std::string statement = fmt::format("alter table {} add column {} {};", qualified(c.table), quote_ident(c.column),
                                        trim_white_space(definition));
    if (auto comment = column_comment_statement(text, c.column)) return statement + "\n" + *comment;
    return statement;
}

// The one statement that `sql` parses to, when it parses to exactly one.
std::optional<ParseResult> single_statement(std::string_view sql) {
    // None when the text fails to parse (only kelm Error is caught), parses to more than one
    // statement, or to one with no statement node.
    try {
        ParseResult parsed = parse_sql(sql);
        if (parsed.stmts().size() != 1 || parsed.stmts()[0]->stmt == nullptr) return std::nullopt;
        return parsed;
    } catch (const Error&) {
        return std::nullopt;
    }
}

// A serial type is an integer type with a sequence and a default, which a
// column's type cannot say: the column takes the integer type (the plan
// after the script adds the sequence and the default).
std::string_view column_type_of(std::string_view type) {
    // Only these exact spellings are mapped; any other type text, in whatever case, is returned
    // unchanged.
    if (type == "smallserial" || type == "serial2") return "int2";
    if (type == "serial" || type == "serial4") return "int4";
    if (type == "bigserial" || type == "serial8") return "int8";
    return type;
}

// The type comes from table_column_shapes' text for the column, mapped by column_type_of, and a
// collation the file's definition names is repeated. With a file type of bigserial and
// "s.t:c:c::bigint" the statement reads "alter table <s.t> alter column <c> type int8 using
// c::bigint;", names as qualified and quote_ident write them.
std::string render_column_retype(const macro::ColumnRetype& c, const RepositoryIndex& index) {
    std::string_view text = repository_file_for(index, c.table.schema, c.table.name, ObjectKind::Table);
    auto shapes = table_column_shapes(text);
    auto it = std::find_if(shapes.begin(), shapes.end(), [&](const auto& s) { return s.name == c.column; });
    if (it == shapes.end()) throw column_not_found(c.column, c.table);
    // A new type resets the column's collation to the type's: the file's
    // own goes with it.
    std::string collation;
    for (const auto& column : column_definition_texts(text)) {
        if (column.name != c.column) continue;
        if (auto named = column_collation(column.definition)) collation = " collate " + *named;
    }
    std::string sql = fmt::format("alter table {} alter column {} type {}{} using {};", qualified(c.table),
                                  quote_ident(c.column), column_type_of(it->type_text), collation, c.using_expression);
    // The expression is spliced into the statement: text that ends it early
    // and goes on ("x; drop table t", "x, drop column y") must not run.
    const auto parsed = single_statement(sql);
    // The rendered text must parse as exactly one ALTER TABLE holding one command; node stays null
    // when single_statement found no single statement.
    const PgQuery__Node* node = parsed ? parsed->stmts()[0]->stmt : nullptr;
    if (node == nullptr || node->node_case != PG_QUERY__NODE__NODE_ALTER_TABLE_STMT ||
        node->alter_table_stmt->n_cmds != 1) {
        throw Error(fmt::format("column_retype using must be a single expression, got '{}'", c.using_expression));
    }
    return sql;
}

// The argument text is spliced after the name and the whole is parsed back: it must be one CALL,
// so "(1); drop table t" (two statements) or text that completes no call is refused.
std::string render_call(const macro::Call& c) {
    std::string sql = fmt::format("call {} {};", qualified(c.function), c.arguments);
    const auto parsed = single_statement(sql);
    const PgQuery__Node* node = parsed ? parsed->stmts()[0]->stmt : nullptr;
    if (node == nullptr || node->node_case != PG_QUERY__NODE__NODE_CALL_STMT) {
        throw Error(fmt::format("call arguments must complete a single procedure call, got '{}'", c.arguments));
    }
    return sql;
}

// Matches the exporter's lower-case "add constraint" at the start of a line, indentation allowed;
// a line written in another case does not start a clause.
bool starts_add_constraint(std::string_view line) {
    return trim_white_space_start(line).starts_with("add constraint");
}

std::string render_execute_sql(std::string_view sql);

// Holds the index by reference for one visit; render_macro_sql builds it as a temporary, so it
// never outlives the call.
struct Renderer {
    const RepositoryIndex& index;

    // These four are run by the change-script orchestration and have no statement rendered here;
    // reaching any of them throws.
    std::string operator()(const macro::Align&) const {
        throw Error("align must be executed via the change-script orchestration");
    }
    std::string operator()(const macro::Seed&) const {
        throw Error("seed must be executed via the change-script orchestration");
    }
    std::string operator()(const macro::EnumRemoveValues&) const {
        throw Error("enum_remove_values must be executed via the change-script orchestration");
    }
    std::string operator()(const macro::SequenceSync&) const {
        throw Error("sequence_sync must be executed via the change-script orchestration");
    }
    std::string operator()(const macro::Call& c) const { return render_call(c); }
    // table_create runs the table's repository file whole, whatever statements it holds;
    // index_create below does the same with the index's file.
    std::string operator()(const macro::TableCreate& c) const {
        return std::string(repository_file_for(index, c.table.schema, c.table.name, ObjectKind::Table));
    }
    std::string operator()(const macro::TableDrop& c) const {
        return fmt::format("drop table {};", qualified(c.table));
    }
    std::string operator()(const macro::TableRename& c) const {
        return fmt::format("alter table {} rename to {};", qualified(c.table), quote_ident(c.new_name));
    }
    std::string operator()(const macro::ColumnAdd& c) const { return render_column_add(c, index); }
    std::string operator()(const macro::ColumnDrop& c) const {
        return fmt::format("alter table {} drop column {};", qualified(c.table), quote_ident(c.column));
    }
    std::string operator()(const macro::ColumnRename& c) const {
        return fmt::format("alter table {} rename column {} to {};", qualified(c.table), quote_ident(c.old_name),
                           quote_ident(c.new_name));
    }
    std::string operator()(const macro::ColumnSetNotNull& c) const {
        return fmt::format("alter table {} alter column {} set not null;", qualified(c.table), quote_ident(c.column));
    }
    std::string operator()(const macro::ColumnRetype& c) const { return render_column_retype(c, index); }
    std::string operator()(const macro::EnumAddValue& c) const {
        // Enum values are values, not identifiers, so they are quoted as literals; names
        // everywhere else go through quote_ident.
        return fmt::format("alter type {} add value {};", qualified(c.enum_type), quote_literal(c.value));
    }
    std::string operator()(const macro::EnumRenameValue& c) const {
        return fmt::format("alter type {} rename value {} to {};", qualified(c.enum_type), quote_literal(c.old_value),
                           quote_literal(c.new_value));
    }
    std::string operator()(const macro::ConstraintDrop& c) const {
        return fmt::format("alter table {} drop constraint {};", qualified(c.table), quote_ident(c.constraint));
    }
    std::string operator()(const macro::ConstraintAdd& c) const {
        return render_constraint_add(index, c.table.schema, c.table.name, c.constraint, false);
    }
    std::string operator()(const macro::ConstraintAddNotValid& c) const {
        return render_constraint_add(index, c.table.schema, c.table.name, c.constraint, true);
    }
    std::string operator()(const macro::ConstraintValidate& c) const {
        return fmt::format("alter table {} validate constraint {};", qualified(c.table), quote_ident(c.constraint));
    }
    std::string operator()(const macro::TriggerDisable& c) const {
        return fmt::format("alter table {} disable trigger {};", qualified(c.table), quote_ident(c.trigger));
    }
    std::string operator()(const macro::TriggerEnable& c) const {
        return fmt::format("alter table {} enable trigger {};", qualified(c.table), quote_ident(c.trigger));
    }
    std::string operator()(const macro::IndexCreate& c) const {
        return std::string(repository_file_for(index, c.index.schema, c.index.name, ObjectKind::Index));
    }
    std::string operator()(const macro::IndexDrop& c) const {
        return fmt::format("drop index {};", qualified(c.index));
    }
    std::string operator()(const macro::SequenceSet& c) const {
        // setval takes the sequence as text it resolves to a regclass, so the qualified name is
        // passed as a string literal; the value is formatted as a plain decimal integer.
        return fmt::format("select setval({}, {});", quote_literal(qualified(c.sequence)), c.value);
    }
    std::string operator()(const macro::Analyze& c) const { return fmt::format("analyze {};", qualified(c.table)); }
    std::string operator()(const macro::ExecuteSql& c) const { return render_execute_sql(c.sql); }
};

}  // namespace

// Picks Renderer's overload for the command's alternative, so adding a variant to MacroCommand
// needs an overload there.
std::string render_macro_sql(const MacroCommand& command, const RepositoryIndex& index) {
    return std::visit(Renderer{index}, command);
}

namespace {

// `text` from `at` with a leading `constraint <name>` cut: what follows the
// name of a named constraint.
std::string without_constraint_name(std::string_view text) {
    // Scans the trimmed text; when the first token is CONSTRAINT in any case and at least two more
    // follow, the text from the third token on is returned, so "CONSTRAINT \"fk a\" FOREIGN KEY
    // (a) REFERENCES p" gives "FOREIGN KEY (a) REFERENCES p", a quoted name being one token.
    // Otherwise, or when the scan fails, the trimmed text is returned as it is.
    text = trim_white_space(text);
    try {
        const ScanResult scanned = scan_sql(text);
        const auto tokens = scanned.tokens();
        if (tokens.size() >= 3 && fold_ascii_case(text.substr(tokens[0]->start, tokens[0]->end - tokens[0]->start)) ==
                                      "constraint") {
            return std::string(trim_white_space(text.substr(static_cast<std::size_t>(tokens[2]->start))));
        }
    } catch (const Error&) {
    }
    return std::string(text);
}

// The name the server gives a foreign key declared without one: the table's,
// the columns' joined by "_", and "fkey".
std::string unnamed_foreign_key_name(std::string_view table, const std::vector<std::string>& columns) {
    // Columns ["a", "b"] are joined to "a_b" and handed to server_chosen_name with the table and
    // "fkey". The loop stops once the joined text passes 63 characters, so later columns of a long
    // list are not joined.
    std::string joined;
    for (const auto& column : columns) {
        if (!joined.empty()) joined += '_';
        joined += column;
        if (joined.size() > 63) break;
    }
    return server_chosen_name(table, joined, "fkey");
}

// Keeps only String nodes with a value, skipping anything else, so the result can be shorter than
// n.
std::vector<std::string> string_list(PgQuery__Node* const* items, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
        if (items[i] && items[i]->node_case == PG_QUERY__NODE__NODE_STRING && items[i]->string->sval) {
            out.emplace_back(items[i]->string->sval);
        }
    }
    return out;
}

// A foreign key's definition from FOREIGN KEY on, written from its parse
// tree (a column's REFERENCES has no text of that form).
std::string foreign_key_definition(const PgQuery__Constraint& k, const std::vector<std::string>& columns) {
    // The parse tree writes each referential action as one character; 'a', null, empty or any
    // other code gives "", so no ON UPDATE or ON DELETE clause is written for it.
    auto action = [](const char* code) -> std::string_view {
        switch (code && *code ? *code : 'a') {
            case 'r': return "restrict";
            case 'c': return "cascade";
            case 'n': return "set null";
            case 'd': return "set default";
            default: return "";
        }
    };
    // Only what the key states is added: the target's schema when given, the referenced columns
    // when listed, MATCH FULL only for 'f', and a SET NULL or SET DEFAULT column list only with an
    // ON DELETE. A key on a referencing s.p (id) with delete code 'c' gives "foreign key (a)
    // references s.p (id) on delete cascade", names as quote_ident writes them.
    std::string out = fmt::format("foreign key ({}) references ", join(quote_idents(columns), ", "));
    const PgQuery__RangeVar& target = *k.pktable;
    if (target.schemaname && *target.schemaname) out += quote_ident(target.schemaname) + ".";
    out += quote_ident(target.relname ? target.relname : "");
    if (const auto referenced = string_list(k.pk_attrs, k.n_pk_attrs); !referenced.empty()) {
        out += fmt::format(" ({})", join(quote_idents(referenced), ", "));
    }
    if (k.fk_matchtype && *k.fk_matchtype == 'f') out += " match full";
    if (const auto update = action(k.fk_upd_action); !update.empty()) out += fmt::format(" on update {}", update);
    if (const auto del = action(k.fk_del_action); !del.empty()) {
        out += fmt::format(" on delete {}", del);
        if (const auto set = string_list(k.fk_del_set_cols, k.n_fk_del_set_cols); !set.empty()) {
            out += fmt::format(" ({})", join(quote_idents(set), ", "));
        }
    }
    if (k.deferrable) out += " deferrable";
    if (k.initdeferred) out += " initially deferred";
    return out;
}

// A foreign key of a CREATE TABLE that the server names: a column's
// REFERENCES, or one declared at table level without a name.
std::optional<std::string> foreign_key_the_server_names(const PgQuery__CreateStmt& create,
                                                        std::string_view constraint) {
    // The table name is the relation's name without its schema. A column's REFERENCES is matched
    // by its own name when it has one, else by the name made from the table and that one column; a
    // table-level key counts here only when unnamed, named ones being found through
    // table_constraint_texts first. Entries without a referenced table are skipped.
    const std::string table = create.relation && create.relation->relname ? create.relation->relname : "";
    for (std::size_t i = 0; i < create.n_table_elts; ++i) {
        const PgQuery__Node* element = create.table_elts[i];
        if (!element) continue;
        if (element->node_case == PG_QUERY__NODE__NODE_COLUMN_DEF) {
            const PgQuery__ColumnDef& column = *element->column_def;
            for (std::size_t j = 0; j < column.n_constraints; ++j) {
                const PgQuery__Node* c = column.constraints[j];
                if (!c || c->node_case != PG_QUERY__NODE__NODE_CONSTRAINT) continue;
                const PgQuery__Constraint& k = *c->constraint;
                if (k.contype != PG_QUERY__CONSTR_TYPE__CONSTR_FOREIGN || !k.pktable || !column.colname) continue;
                const std::vector<std::string> columns{column.colname};
                const std::string name = k.conname && *k.conname ? k.conname : unnamed_foreign_key_name(table, columns);
                if (name == constraint) return foreign_key_definition(k, columns);
            }
        } else if (element->node_case == PG_QUERY__NODE__NODE_CONSTRAINT) {
            const PgQuery__Constraint& k = *element->constraint;
            if (k.contype != PG_QUERY__CONSTR_TYPE__CONSTR_FOREIGN || !k.pktable || (k.conname && *k.conname)) continue;
            const auto columns = string_list(k.fk_attrs, k.n_fk_attrs);
            if (unnamed_foreign_key_name(table, columns) == constraint) return foreign_key_definition(k, columns);
        }
    }
    return std::nullopt;
}

// A foreign key named `constraint` as a file may write it however people
// write SQL: added by an ALTER TABLE (any case, quoted or not, one clause
// among others) or declared in a CREATE TABLE, at table level or as a
// column's REFERENCES, named or with the name the server gives it. Its
// definition, from FOREIGN KEY on.
std::optional<std::string> written_foreign_key(std::string_view text, std::string_view constraint) {
    // Tried in turn: the table_constraint_texts elements, by exact name; then, when the text
    // parses, each CREATE TABLE's server-named keys and each ALTER TABLE's named FOREIGN KEY
    // clauses. Text that does not parse gives none after the first step.
    for (const auto& element : table_constraint_texts(text)) {
        if (element.contype == 'f' && element.name == constraint) return element.definition;
    }
    const auto parsed = try_parse_sql(text);
    if (!parsed) return std::nullopt;
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        const PgQuery__Node* node = raw ? raw->stmt : nullptr;
        if (node && node->node_case == PG_QUERY__NODE__NODE_CREATE_STMT) {
            if (auto definition = foreign_key_the_server_names(*node->create_stmt, constraint)) return definition;
        }
        if (!node || node->node_case != PG_QUERY__NODE__NODE_ALTER_TABLE_STMT) continue;
        const auto& alter = *node->alter_table_stmt;
        // A stmt_len of 0 means the statement runs to the end of the text, as the last one does
        // when no semicolon ends it.
        const std::size_t statement_end =
            raw->stmt_len > 0 ? static_cast<std::size_t>(raw->stmt_location + raw->stmt_len) : text.size();
        // Where each clause's definition starts: the next one ends the one before.
        std::vector<std::size_t> starts;
        // Constraint and column definitions are the clauses whose locations are gathered; sorted,
        // each marks where the gathered clause before it stops.
        for (std::size_t i = 0; i < alter.n_cmds; ++i) {
            const PgQuery__Node* c = alter.cmds[i];
            const PgQuery__Node* def = c && c->node_case == PG_QUERY__NODE__NODE_ALTER_TABLE_CMD ? c->alter_table_cmd->def : nullptr;
            if (def && def->node_case == PG_QUERY__NODE__NODE_CONSTRAINT) starts.push_back(def->constraint->location);
            if (def && def->node_case == PG_QUERY__NODE__NODE_COLUMN_DEF) starts.push_back(def->column_def->location);
        }
        std::sort(starts.begin(), starts.end());
        for (std::size_t i = 0; i < alter.n_cmds; ++i) {
            const PgQuery__Node* c = alter.cmds[i];
            if (!c || c->node_case != PG_QUERY__NODE__NODE_ALTER_TABLE_CMD) continue;
            const PgQuery__Node* def = c->alter_table_cmd->def;
            if (!def || def->node_case != PG_QUERY__NODE__NODE_CONSTRAINT) continue;
            const auto& k = *def->constraint;
            if (k.contype != PG_QUERY__CONSTR_TYPE__CONSTR_FOREIGN || !k.conname || constraint != k.conname) continue;
            // In "alter table t add constraint fk foreign key (a) references p, add column b int;"
            // the key's text runs up to the column definition's start, taking in ", add column";
            // the cut at the last comma leaves "constraint fk foreign key (a) references p", and
            // without_constraint_name returns "foreign key (a) references p".
            const std::size_t start = static_cast<std::size_t>(k.location);
            auto next = std::upper_bound(starts.begin(), starts.end(), start);
            std::size_t end = std::min(next == starts.end() ? statement_end : *next, text.size());
            std::string_view clause = trim_white_space(text.substr(start, end - start));
            // The next clause's ADD, or the statement's end, follow.
            if (next != starts.end()) {
                const auto comma = clause.rfind(',');
                if (comma != std::string_view::npos) clause = trim_white_space(clause.substr(0, comma));
            }
            while (!clause.empty() && clause.back() == ';') clause = trim_white_space(clause.substr(0, clause.size() - 1));
            return without_constraint_name(clause);
        }
    }
    return std::nullopt;
}

}  // namespace

// Looks in the table's foreign-key file first. When that file cannot be had, the table's own file
// is searched for the key; if that also fails or holds no such key, `throw;` rethrows the first
// lookup's error, since it is the exception being handled.
std::string render_constraint_add(const RepositoryIndex& index, std::string_view schema, std::string_view table,
                                  std::string_view constraint, bool not_valid) {
    // A key written by hand, by its definition from FOREIGN KEY on.
    auto added = [&](const std::string& definition) {
        // Hand-written keys render in the same layout as the exporter-form result at the end, tabs
        // included, with the name passed through quote_ident and NOT VALID appended when asked.
        return fmt::format("alter table\t\t{}\n\tadd constraint\t{} {}{};", qualified_name(schema, table),
                           quote_ident(constraint), definition, not_valid ? " not valid" : "");
    };
    // The foreign-key file, or for a key written in its table's CREATE
    // TABLE, the table's file.
    std::string_view text;
    try {
        text = repository_file_for(index, schema, table, ObjectKind::ForeignKey);
    } catch (const Error&) {
        std::optional<std::string> definition;
        try {
            definition = written_foreign_key(repository_file_for(index, schema, table, ObjectKind::Table), constraint);
        } catch (const Error&) {
        }
        if (!definition) throw;
        return added(*definition);
    }
    // The name is searched in double quotes: a clause starts at a line that begins "add
    // constraint" and holds the quoted name anywhere on it, the first such line winning.
    std::string needle = fmt::format("\"{}\"", constraint);

    // Every line is kept, the last one even when empty, with a "\r" before each "\n" removed so
    // both line ends read the same.
    std::vector<std::string_view> lines;
    for (std::string_view rest = text;;) {
        auto newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }

    auto start = std::find_if(lines.begin(), lines.end(), [&](std::string_view line) {
        return starts_add_constraint(line) && line.find(needle) != std::string_view::npos;
    });
    // No exporter-form clause: the key is sought as written by hand in this file, then in the
    // table's file when the index has one (looked up directly, so its absence throws nothing), and
    // only then is the error raised.
    if (start == lines.end()) {
        // Written by hand rather than in the exporter's form.
        if (auto definition = written_foreign_key(text, constraint)) {
            return added(*definition);
        }
        if (auto table_file = index.entries.find({schema, ObjectKind::Table, table}); table_file != index.entries.end()) {
            if (auto definition = written_foreign_key(table_file->second, constraint)) return added(*definition);
        }
        throw Error(fmt::format("constraint \"{}\" not found in {}.{}'s foreign-key file", constraint, schema, table));
    }
    // The clause runs from its line up to the next "add constraint" line or the file's end;
    // trailing white space and any trailing ";" and "," are stripped so one clause of a
    // comma-joined ALTER TABLE renders as a statement of its own, "alter table\t\t<table>\n\tadd
    // constraint ... not valid;" when not_valid is set.
    std::string body(trim_white_space_start(*start));
    for (auto it = start + 1; it != lines.end() && !starts_add_constraint(*it); ++it) {
        body += '\n';
        body += *it;
    }
    body.resize(trim_white_space_end(body).size());
    while (!body.empty() && (body.back() == ';' || body.back() == ',')) body.pop_back();
    return fmt::format("alter table\t\t{}\n\t{}{};", qualified_name(schema, table), body, not_valid ? " not valid" : "");
}

namespace {

// Rows is let through; Ddl and Other are refused with different messages.
enum class Verdict { Rows, Ddl, Other };

// The lower-cased first keyword of `sql`, comments skipped.
std::string first_keyword(std::string_view sql) {
    // Empty when the scan fails or finds only comments; it labels refused statements, e.g. "alter"
    // for ALTER TABLE or "begin" for BEGIN.
    try {
        const ScanResult scanned = scan_sql(sql);
        for (const PgQuery__ScanToken* token : scanned.tokens()) {
            if (token->token == PG_QUERY__TOKEN__SQL_COMMENT || token->token == PG_QUERY__TOKEN__C_COMMENT) continue;
            return fold_ascii_case(sql.substr(token->start, token->end - token->start));
        }
    } catch (const Error&) {
    }
    return {};
}

// What an execute_sql statement is: one that reads or writes rows, DDL, or
// something else that has no place there. A statement that wraps another
// (EXPLAIN, which runs it under ANALYZE; PREPARE) is what it wraps; EXECUTE
// runs what was prepared out of sight. `label` names what is refused.
Verdict judge(const PgQuery__Node* node, std::string_view sql, std::string& label) {
    // SELECT INTO creates a table, so it counts as DDL. EXPLAIN and PREPARE are judged by the
    // statement inside them, so "explain analyze create table x as select 1" is refused as "create
    // table as". Any node not listed is DDL labelled by its first keyword; a null node counts as
    // rows.
    if (!node) return Verdict::Rows;
    switch (node->node_case) {
        case PG_QUERY__NODE__NODE_SELECT_STMT:
            if (node->select_stmt->into_clause) {
                label = "select into";
                return Verdict::Ddl;
            }
            return Verdict::Rows;
        case PG_QUERY__NODE__NODE_INSERT_STMT:
        case PG_QUERY__NODE__NODE_UPDATE_STMT:
        case PG_QUERY__NODE__NODE_DELETE_STMT:
        case PG_QUERY__NODE__NODE_MERGE_STMT:
        case PG_QUERY__NODE__NODE_CALL_STMT:
        case PG_QUERY__NODE__NODE_LOCK_STMT:
            return Verdict::Rows;
        case PG_QUERY__NODE__NODE_EXPLAIN_STMT: return judge(node->explain_stmt->query, sql, label);
        case PG_QUERY__NODE__NODE_PREPARE_STMT: return judge(node->prepare_stmt->query, sql, label);
        case PG_QUERY__NODE__NODE_CREATE_TABLE_AS_STMT:
            label = node->create_table_as_stmt->is_select_into ? "select into" : "create table as";
            return Verdict::Ddl;
        case PG_QUERY__NODE__NODE_EXECUTE_STMT: label = "execute"; return Verdict::Other;
        case PG_QUERY__NODE__NODE_VARIABLE_SET_STMT: label = "set"; return Verdict::Other;
        case PG_QUERY__NODE__NODE_TRANSACTION_STMT: label = first_keyword(sql); return Verdict::Other;
        case PG_QUERY__NODE__NODE_COPY_STMT: label = "copy"; return Verdict::Other;
        default: label = first_keyword(sql); return Verdict::Ddl;
    }
}

// Whether the statement calls set_config: a setting made for the session
// (not only for its transaction) would reach what runs after the line on
// the same connection, the plan included, as a SET would.
bool calls_set_config(std::string_view sql) {
    // True when an identifier token reading set_config in any case is followed by "(", comments
    // between them skipped; "pg_catalog.set_config(" matches too, while a string literal holding
    // the word is one string token and does not. A scan failure gives false.
    try {
        const ScanResult scanned = scan_sql(sql);
        bool named = false;
        for (const PgQuery__ScanToken* token : scanned.tokens()) {
            if (token->token == PG_QUERY__TOKEN__SQL_COMMENT || token->token == PG_QUERY__TOKEN__C_COMMENT) continue;
            if (named && token->token == PG_QUERY__TOKEN__ASCII_40) return true;
            named = token->token == PG_QUERY__TOKEN__IDENT &&
                    fold_ascii_case(sql.substr(token->start, token->end - token->start)) == "set_config";
        }
    } catch (const Error&) {
    }
    return false;
}

// A single, parsable statement that reads or writes rows, returned unchanged.
std::string render_execute_sql(std::string_view sql) {
    // The text is first split to count statements, then parsed whole; either failure is rethrown
    // with context saying the SQL must parse. "update t set a = 1; select 1" counts 2 and is
    // refused; text whose pieces are all blank is returned unchanged without being judged.
    std::vector<std::string> statements;
    try {
        statements = split_sql(sql);
    } catch (Error& e) {
        e.add_context("execute_sql must hold SQL kelm can parse");
        throw;
    }
    auto count = std::count_if(statements.begin(), statements.end(),
                               [](const std::string& s) { return !trim_white_space(s).empty(); });
    if (count > 1) {
        throw Error(fmt::format("execute_sql takes a single statement; found {}. Split it across change-script lines.",
                                count));
    }
    if (count == 0) return std::string(sql);
    std::optional<ParseResult> parsed;
    try {
        parsed.emplace(parse_sql(sql));
    } catch (Error& e) {
        e.add_context("execute_sql must hold SQL kelm can parse");
        throw;
    }
    std::string label;
    // Only the first statement is judged, the count having shown it is the only non-blank one;
    // Rows passes unless it calls set_config, which then takes the Other refusal with "set_config"
    // as its label.
    switch (judge(parsed->first_stmt(), sql, label)) {
        case Verdict::Rows:
            if (!calls_set_config(sql)) return std::string(sql);
            label = "set_config";
            [[fallthrough]];
        case Verdict::Other:
            throw Error(fmt::format("execute_sql refuses '{}': it runs one statement that reads or writes rows "
                                    "(select, insert, update, delete, merge, call, lock)",
                                    label));
        case Verdict::Ddl:
            throw Error(fmt::format("execute_sql refuses DDL ('{}'); use the named structural macros instead", label));
    }
    return std::string(sql);
}

}  // namespace

// Each ALTER TABLE ... ADD COLUMN whose column declares a foreign key contributes that key's name:
// its own when given, else the name made from the relation's unqualified name and that column, so
// "alter table s.t add column c int references s.p" yields the name built from t, c and "fkey".
// Text that does not parse yields none; other statements and clauses are skipped.
std::vector<std::string> foreign_keys_added_with_columns(std::string_view sql) {
    std::vector<std::string> out;
    const auto parsed = try_parse_sql(sql);
    if (!parsed) return out;
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        const PgQuery__Node* node = raw ? raw->stmt : nullptr;
        if (!node || node->node_case != PG_QUERY__NODE__NODE_ALTER_TABLE_STMT || !node->alter_table_stmt->relation) {
            continue;
        }
        const PgQuery__AlterTableStmt& alter = *node->alter_table_stmt;
        const std::string table = alter.relation->relname ? alter.relation->relname : "";
        for (std::size_t i = 0; i < alter.n_cmds; ++i) {
            const PgQuery__Node* cmd = alter.cmds[i];
            if (!cmd || cmd->node_case != PG_QUERY__NODE__NODE_ALTER_TABLE_CMD) continue;
            const PgQuery__Node* def = cmd->alter_table_cmd->def;
            if (cmd->alter_table_cmd->subtype != PG_QUERY__ALTER_TABLE_TYPE__AT_AddColumn || !def ||
                def->node_case != PG_QUERY__NODE__NODE_COLUMN_DEF || !def->column_def->colname) {
                continue;
            }
            const PgQuery__ColumnDef& column = *def->column_def;
            for (std::size_t j = 0; j < column.n_constraints; ++j) {
                const PgQuery__Node* c = column.constraints[j];
                if (!c || c->node_case != PG_QUERY__NODE__NODE_CONSTRAINT ||
                    c->constraint->contype != PG_QUERY__CONSTR_TYPE__CONSTR_FOREIGN) {
                    continue;
                }
                const char* name = c->constraint->conname;
                out.push_back(name && *name ? std::string(name) : unnamed_foreign_key_name(table, {column.colname}));
            }
        }
    }
    return out;
}

}  // namespace kelm
