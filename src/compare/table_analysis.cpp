/*
 * Recovers pieces of the source text of table, column and enum definitions by pairing parse-tree
 * nodes with their locations and with scanner tokens. element_sources cuts the first CREATE
 * TABLE's elements at their locations and at the closing parenthesis that column_list_end finds.
 * table_constraint_texts and column_definition_texts clean those cuts and strip leading names with
 * past_leading_name. The column helpers parse a single definition inside a probe CREATE TABLE and
 * map its locations back by the probe's prefix length. Most functions give an empty result or
 * nothing for text that does not parse.
 */
#include "compare/table_analysis.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "model/error.hpp"
#include "model/text.hpp"
#include "sql/sql.hpp"

namespace kelm {
namespace {

// Stands for a missing location, which the parser reports as -1. As a start it is never below an
// end, so slice gives the empty view; as a next start, min() passes over it.
constexpr std::size_t kUnknownOffset = std::numeric_limits<std::size_t>::max();

// Each of these returns null for a null node or for one of another kind, so callers can test and
// cast in one step.
const PgQuery__CreateStmt* as_create_stmt(const PgQuery__Node* node) {
    return node && node->node_case == PG_QUERY__NODE__NODE_CREATE_STMT ? node->create_stmt : nullptr;
}

const PgQuery__ColumnDef* as_column_def(const PgQuery__Node* node) {
    return node && node->node_case == PG_QUERY__NODE__NODE_COLUMN_DEF ? node->column_def : nullptr;
}

const PgQuery__Constraint* as_constraint(const PgQuery__Node* node) {
    return node && node->node_case == PG_QUERY__NODE__NODE_CONSTRAINT ? node->constraint : nullptr;
}

std::span<PgQuery__Node* const> elements(const PgQuery__CreateStmt& create) {
    return {create.table_elts, create.n_table_elts};
}

std::span<PgQuery__Node* const> column_constraints(const PgQuery__ColumnDef& column) {
    return {column.constraints, column.n_constraints};
}

std::size_t offset_of(int32_t location) {
    return location >= 0 ? static_cast<std::size_t>(location) : kUnknownOffset;
}

// Gives the empty view instead of throwing when the bounds are reversed or equal, run past the
// end, or are rejected by is_char_boundary.
std::string_view slice(std::string_view text, std::size_t start, std::size_t end) {
    if (start >= end || end > text.size() || !is_char_boundary(text, start) || !is_char_boundary(text, end)) {
        return {};
    }
    return text.substr(start, end - start);
}

// Trim, drop every trailing comma, trim again.
std::string_view clean(std::string_view text) {
    // An element's source runs up to the next element, so it ends with the comma between them.
    // Trimming on both sides of the comma removal handles "a int , " too, giving "a int".
    text = trim_white_space(text);
    while (!text.empty() && text.back() == ',') text.remove_suffix(1);
    return trim_white_space(text);
}

// The source text of every element of the first statement's CREATE TABLE,
// paired with its node. An element runs from its own location (0 for an
// element without one, such as LIKE) to the next element's start or the end
// of the column list, whichever is smaller.
struct ElementSource {
    const PgQuery__Node* node;
    std::string_view source;
};

// Only the first statement is read. Without the end of its column list the last element has no
// end, so nothing is returned.
std::vector<ElementSource> element_sources(std::string_view sql, const ParseResult& parsed) {
    const PgQuery__CreateStmt* create = as_create_stmt(parsed.first_stmt());
    if (!create) return {};
    const auto close = column_list_end(sql);
    if (!close) return {};
    const auto elts = elements(*create);
    std::vector<std::size_t> starts;
    starts.reserve(elts.size());
    for (const PgQuery__Node* e : elts) {
        if (auto* c = as_constraint(e)) {
            starts.push_back(offset_of(c->location));
        } else if (auto* col = as_column_def(e)) {
            starts.push_back(offset_of(col->location));
        } else {
            // An element of another kind starts at 0, so its source begins at the start of the
            // text and takes in the statement's head.
            starts.push_back(0);
        }
    }
    std::vector<ElementSource> out;
    out.reserve(elts.size());
    for (std::size_t i = 0; i < elts.size(); ++i) {
        // Example: in "create table t (a int, b text)" the columns start at 16 and 23 and the list
        // closes at 29, which gives "a int, " and "b text".
        const std::size_t end = i + 1 < elts.size() ? std::min(*close, starts[i + 1]) : *close;
        out.push_back({elts[i], slice(sql, starts[i], end)});
    }
    return out;
}

// These are the letters pg_constraint.contype uses; kinds with no letter here, such as NOT NULL
// and DEFAULT, give a blank.
char constraint_letter(PgQuery__ConstrType type) {
    switch (type) {
        case PG_QUERY__CONSTR_TYPE__CONSTR_CHECK: return 'c';
        case PG_QUERY__CONSTR_TYPE__CONSTR_PRIMARY: return 'p';
        case PG_QUERY__CONSTR_TYPE__CONSTR_UNIQUE: return 'u';
        case PG_QUERY__CONSTR_TYPE__CONSTR_EXCLUSION: return 'x';
        case PG_QUERY__CONSTR_TYPE__CONSTR_FOREIGN: return 'f';
        default: return ' ';
    }
}

// Looks only at the column's own constraints, not at table-level ones.
bool has_constraint(const PgQuery__ColumnDef& column, PgQuery__ConstrType type) {
    for (const PgQuery__Node* n : column_constraints(column)) {
        if (auto* c = as_constraint(n); c && c->contype == type) return true;
    }
    return false;
}

// Counts parentheses by characters, for text the scanner rejects: lines as
// normalize_definition_text splits them, single quotes toggling a skipped
// stretch that never carries over to the next line.
std::vector<std::int32_t> paren_depth_by_characters(std::string_view sql) {
    std::vector<std::int32_t> depths;
    std::size_t pos = 0;
    while (pos < sql.size()) {
        auto lf = sql.find('\n', pos);
        std::size_t end = lf == std::string_view::npos ? sql.size() : lf;
        std::int32_t depth = 0;
        bool quoted = false;
        for (std::size_t i = pos; i < end; ++i) {
            const char c = sql[i];
            if (c == '\'') {
                quoted = !quoted;
            } else if (!quoted && c == '(') {
                ++depth;
            } else if (!quoted && c == ')') {
                --depth;
            }
        }
        depths.push_back(depth);
        pos = lf == std::string_view::npos ? sql.size() : lf + 1;
    }
    return depths;
}

}  // namespace

// True when the first statement is made with PARTITION OF or OF a type; such a table's columns
// come from the parent or the type, not from its own list.
bool takes_columns_elsewhere(std::string_view sql) {
    auto parsed = try_parse_sql(sql);
    if (!parsed) return false;
    const PgQuery__CreateStmt* create = as_create_stmt(parsed->first_stmt());
    return create && (create->partbound || create->of_typename);
}

// Reads every CREATE TABLE in the text and skips column elements that have no type. A column
// counts as nullable when it carries no NOT NULL constraint of its own.
std::vector<ColumnShape> table_column_shapes(std::string_view sql) {
    auto parsed = try_parse_sql(sql);
    if (!parsed) return {};
    std::vector<ColumnShape> shapes;
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        const PgQuery__CreateStmt* create = as_create_stmt(raw ? raw->stmt : nullptr);
        if (!create) continue;
        for (const PgQuery__Node* e : elements(*create)) {
            const PgQuery__ColumnDef* column = as_column_def(e);
            if (!column || !column->type_name) continue;
            shapes.push_back(ColumnShape{column->colname ? column->colname : "", type_name_text(*column->type_name),
                                         !has_constraint(*column, PG_QUERY__CONSTR_TYPE__CONSTR_NOTNULL)});
        }
    }
    return shapes;
}

// Gives the offset of the first ')' that brings the depth from 1 back to 0, which for a CREATE
// TABLE is the end of its column list. Text the scanner rejects, or text with no such parenthesis,
// gives nothing.
std::optional<std::size_t> column_list_end(std::string_view sql) {
    std::optional<ScanResult> scanned;
    try {
        scanned.emplace(scan_sql(sql));
    } catch (const Error&) {
        return std::nullopt;
    }
    std::int64_t depth = 0;
    for (const PgQuery__ScanToken* t : scanned->tokens()) {
        if (t->token == PG_QUERY__TOKEN__ASCII_40) {
            ++depth;
        } else if (t->token == PG_QUERY__TOKEN__ASCII_41) {
            if (depth == 1) return offset_of(t->start);
            --depth;
        }
    }
    return std::nullopt;
}

// The offset past the leading tokens of `text` when they are `keyword` (if
// given) and then a name the server reads as `name`, quoted or not, in any
// case; nothing otherwise.
std::optional<std::size_t> past_leading_name(std::string_view text, std::optional<int> keyword, std::string_view name) {
    // Tokens come from the scanner, so comments and white space between them are passed over, and
    // offsets are within `text`. Example: "CONSTRAINT pk primary key (id)" with the name "pk"
    // gives 13, the end of "pk".
    std::optional<ScanResult> scanned;
    try {
        scanned.emplace(scan_sql(text));
    } catch (const Error&) {
        return std::nullopt;
    }
    std::size_t at = 0;
    const auto tokens = scanned->tokens();
    if (keyword) {
        if (tokens.size() <= at || tokens[at]->token != *keyword) return std::nullopt;
        ++at;
    }
    if (tokens.size() <= at || scanned_name(*tokens[at], text) != name) return std::nullopt;
    return static_cast<std::size_t>(tokens[at]->end);
}

// A named constraint's text loses its "CONSTRAINT name" head, so bodies can be compared apart from
// their names; the name is kept beside the text. When the head does not read as that name, the
// text stays whole.
std::vector<TableConstraintText> table_constraint_texts(std::string_view sql) {
    auto parsed = try_parse_sql(sql);
    if (!parsed) return {};
    std::vector<TableConstraintText> out;
    for (const auto& [node, source] : element_sources(sql, *parsed)) {
        const PgQuery__Constraint* c = as_constraint(node);
        if (!c) continue;
        std::string_view text = clean(source);
        std::optional<std::string> name;
        if (c->conname && *c->conname) name = c->conname;
        if (name) {
            if (auto end = past_leading_name(text, PG_QUERY__TOKEN__CONSTRAINT, *name)) {
                text = trim_white_space_start(text.substr(*end));
            }
        }
        out.push_back(
            TableConstraintText{collapse_whitespace_between_tokens(text), std::move(name), constraint_letter(c->contype)});
    }
    return out;
}

// The column's name is taken off the front, leaving its type and clauses: "a int not null," gives
// "int not null". A column with nothing after its name is left out.
std::vector<ColumnDefinitionText> column_definition_texts(std::string_view sql) {
    auto parsed = try_parse_sql(sql);
    if (!parsed) return {};
    std::vector<ColumnDefinitionText> out;
    for (const auto& [node, source] : element_sources(sql, *parsed)) {
        const PgQuery__ColumnDef* column = as_column_def(node);
        if (!column) continue;
        const std::string name = column->colname ? column->colname : "";
        std::string_view text = trim_white_space_start(source);
        if (auto end = past_leading_name(text, std::nullopt, name)) text.remove_prefix(*end);
        text = clean(text);
        if (!text.empty()) out.push_back(ColumnDefinitionText{name, collapse_whitespace_between_tokens(text)});
    }
    return out;
}

namespace {

// One column's definition text read as the only column of a table: the
// parse, the column in it, and where a location of the probe falls in the
// definition.
struct ProbedColumn {
    // The definition is parsed after this prefix, as column "c" of table "t". A location in the
    // probe minus the prefix's 18 characters is the offset in the definition.
    static constexpr std::string_view kPrefix = "create table t (c ";
    std::optional<ParseResult> parsed;
    const PgQuery__ColumnDef* column = nullptr;

    // Locations inside the prefix clamp to 0. Example: for "int default 0" the DEFAULT constraint
    // sits at 22 in the probe, which is 4 in the definition.
    std::size_t offset(std::int32_t location) const {
        return location < static_cast<std::int32_t>(kPrefix.size()) ? std::size_t{0}
                                                                     : static_cast<std::size_t>(location) - kPrefix.size();
    }
};

// column stays null when the probe does not parse (a definition with an unbalanced parenthesis,
// say) or when its first element is not a column.
ProbedColumn probe_column(std::string_view definition) {
    ProbedColumn out;
    out.parsed = try_parse_sql(fmt::format("{}{});", ProbedColumn::kPrefix, definition));
    if (!out.parsed) return out;
    const PgQuery__CreateStmt* create = as_create_stmt(out.parsed->first_stmt());
    if (create && create->n_table_elts > 0) out.column = as_column_def(create->table_elts[0]);
    return out;
}

}  // namespace

std::optional<std::string> column_default_text(std::string_view definition) {
    const ProbedColumn probe = probe_column(definition);
    if (!probe.column) return std::nullopt;
    const PgQuery__ColumnDef* column = probe.column;
    auto offset_in_definition = [&](const PgQuery__Constraint& c) { return probe.offset(c.location); };
    std::optional<std::size_t> start;
    for (const PgQuery__Node* n : column_constraints(*column)) {
        if (auto* c = as_constraint(n); c && c->contype == PG_QUERY__CONSTR_TYPE__CONSTR_DEFAULT) {
            // Only the first DEFAULT clause is taken.
            start = offset_in_definition(*c);
            break;
        }
    }
    if (!start) return std::nullopt;
    // The default runs to the nearest constraint that starts after it, or else to the end. In "int
    // default now() not null" the slice runs from 4 to 18, which is "default now() ".
    std::size_t end = definition.size();
    for (const PgQuery__Node* n : column_constraints(*column)) {
        if (auto* c = as_constraint(n)) {
            const std::size_t off = offset_in_definition(*c);
            if (off > *start) end = std::min(end, off);
        }
    }
    std::string_view text = trim_white_space(slice(definition, *start, end));
    // The text must begin with the keyword, written all lower case or all upper case. Its seven
    // characters are then dropped, leaving "now()"; a bare keyword with nothing after it gives
    // nothing.
    if (text.size() <= 6 || !(text.starts_with("default") || text.starts_with("DEFAULT"))) return std::nullopt;
    text = trim_white_space(text.substr(7));
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::string column_definition_without_not_null(std::string_view definition) {
    const ProbedColumn probe = probe_column(definition);
    // A definition that does not parse comes back unchanged.
    if (!probe.column) return std::string(definition);
    const PgQuery__ColumnDef* column = probe.column;
    auto offset = [&](std::int32_t location) { return probe.offset(location); };
    // A clause runs to where the next one starts; a collation stands among
    // the constraints too.
    std::vector<std::size_t> starts;
    std::vector<std::size_t> not_null;
    for (const PgQuery__Node* n : column_constraints(*column)) {
        if (auto* c = as_constraint(n)) {
            starts.push_back(offset(c->location));
            if (c->contype == PG_QUERY__CONSTR_TYPE__CONSTR_NOTNULL) not_null.push_back(offset(c->location));
        }
    }
    // Without the collation's start, a NOT NULL written before COLLATE would be cut together with
    // it.
    if (column->coll_clause) starts.push_back(offset(column->coll_clause->location));
    std::sort(starts.begin(), starts.end());
    std::string out(definition);
    std::sort(not_null.rbegin(), not_null.rend());
    // Clauses are cut from the last to the first so that earlier offsets stay valid; each runs to
    // the next clause start above it. Example: "int not null default 0" has starts 4 and 13, so 4
    // to 13 is cut, leaving "int default 0".
    for (const std::size_t at : not_null) {
        auto next = std::upper_bound(starts.begin(), starts.end(), at);
        const std::size_t end = next == starts.end() ? out.size() : *next;
        out.erase(at, end - at);
    }
    return std::string(trim_white_space(out));
}

std::optional<std::string> column_collation(std::string_view definition) {
    const ProbedColumn probe = probe_column(definition);
    const PgQuery__ColumnDef* column = probe.column;
    if (!column || !column->coll_clause) return std::nullopt;
    // The collation's name parts are quoted by quote_idents and joined with dots, so a
    // schema-qualified collation keeps its schema.
    const auto names = string_node_texts({column->coll_clause->collname, column->coll_clause->n_collname});
    if (names.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(quote_idents(names), "."));
}

std::optional<std::string> column_comment_statement(std::string_view sql, std::string_view column) {
    std::vector<std::string> statements;
    try {
        // Text that split_sql cannot split gives nothing; statements that do not parse are passed
        // over.
        statements = split_sql(sql);
    } catch (const Error&) {
        return std::nullopt;
    }
    for (const std::string& statement : statements) {
        auto parsed = try_parse_sql(statement);
        if (!parsed) continue;
        const PgQuery__Node* first = parsed->first_stmt();
        if (!first || first->node_case != PG_QUERY__NODE__NODE_COMMENT_STMT || !first->comment_stmt) continue;
        const PgQuery__CommentStmt& comment = *first->comment_stmt;
        if (comment.objtype != PG_QUERY__OBJECT_TYPE__OBJECT_COLUMN) continue;
        const PgQuery__Node* object = comment.object;
        if (!object || object->node_case != PG_QUERY__NODE__NODE_LIST || !object->list || object->list->n_items == 0) {
            continue;
        }
        const PgQuery__Node* last = object->list->items[object->list->n_items - 1];
        // Only the last part of the commented name is compared with `column`, and the first
        // statement that matches wins.
        if (!last || last->node_case != PG_QUERY__NODE__NODE_STRING || !last->string || !last->string->sval ||
            std::string_view(last->string->sval) != column) {
            continue;
        }
        // Trailing semicolons are dropped and exactly one is put back, so a text ending in ";;"
        // and one ending in no semicolon both end in a single ";".
        std::string_view text = trim_white_space(statement);
        while (!text.empty() && text.back() == ';') text.remove_suffix(1);
        return fmt::format("{};", trim_white_space_end(text));
    }
    return std::nullopt;
}

// Only the first statement is read, and the first primary key among its elements wins. A
// column-level key gives that column, a table-level key gives its key columns in order, and no key
// gives an empty list.
std::vector<std::string> primary_key_columns(std::string_view sql) {
    auto parsed = try_parse_sql(sql);
    if (!parsed) return {};
    const PgQuery__CreateStmt* create = as_create_stmt(parsed->first_stmt());
    if (!create) return {};
    for (const PgQuery__Node* e : elements(*create)) {
        if (const PgQuery__ColumnDef* column = as_column_def(e)) {
            if (has_constraint(*column, PG_QUERY__CONSTR_TYPE__CONSTR_PRIMARY)) {
                return {column->colname ? column->colname : ""};
            }
        } else if (const PgQuery__Constraint* c = as_constraint(e);
                   c && c->contype == PG_QUERY__CONSTR_TYPE__CONSTR_PRIMARY) {
            return string_node_texts({c->keys, c->n_keys});
        }
    }
    return {};
}

// Each entry is the net change in depth from parenthesis tokens that start on that line, so
// parentheses inside strings and comments do not count. Text the scanner rejects is counted by
// characters instead.
std::vector<std::int32_t> paren_depth_by_line(std::string_view sql) {
    std::optional<ScanResult> scanned;
    try {
        scanned.emplace(scan_sql(sql));
    } catch (const Error&) {
        return paren_depth_by_characters(sql);
    }
    std::vector<std::size_t> line_starts{0};
    for (std::size_t i = 0; i < sql.size(); ++i) {
        if (sql[i] == '\n') line_starts.push_back(i + 1);
    }
    std::vector<std::int32_t> depths(line_starts.size(), 0);
    for (const PgQuery__ScanToken* t : scanned->tokens()) {
        int delta = t->token == PG_QUERY__TOKEN__ASCII_40 ? 1 : t->token == PG_QUERY__TOKEN__ASCII_41 ? -1 : 0;
        if (delta == 0 || t->start < 0) continue;
        // The last line start not after the token.
        auto after = std::upper_bound(line_starts.begin(), line_starts.end(), static_cast<std::size_t>(t->start));
        depths[static_cast<std::size_t>(after - line_starts.begin()) - 1] += delta;
    }
    return depths;
}

// The first CREATE TYPE ... AS ENUM among the statements gives its labels in order. An enum with
// no labels gives an empty list, while a text with no enum, or one that does not parse, gives
// nothing.
std::optional<std::vector<std::string>> enum_labels(std::string_view sql) {
    auto parsed = try_parse_sql(sql);
    if (!parsed) return std::nullopt;
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        const PgQuery__Node* n = raw ? raw->stmt : nullptr;
        if (n && n->node_case == PG_QUERY__NODE__NODE_CREATE_ENUM_STMT && n->create_enum_stmt) {
            return string_node_texts({n->create_enum_stmt->vals, n->create_enum_stmt->n_vals});
        }
    }
    return std::nullopt;
}

}  // namespace kelm
