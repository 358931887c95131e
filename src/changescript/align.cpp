/*
 * Builds the SQL that brings one repository object, or every object of a schema, up to its
 * repository text without dropping anything. The align_* helpers query the live catalog through
 * the DatabaseClient, compare it with what the file declares, and emit only the additions: a
 * create schema, missing enum labels, missing composite attributes or missing table columns.
 * Functions, procedures, views and triggers instead return their create-or-replace text.
 * align_object chooses a helper by ObjectKind, align_command_sql resolves a command to one object
 * or walks a whole schema, and check_align_command does the same kind resolution and file lookup
 * without touching the database.
 */
#include "changescript/align.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "compare/table_analysis.hpp"
#include "db/query.hpp"
#include "model/tree.hpp"
#include "sql/sql.hpp"

namespace kelm {

namespace {

// An empty list gives nullopt, which callers pass up as "nothing to run"; otherwise the parts are
// joined, e.g. {"a;", "b;"} with "\n" gives "a;\nb;".
std::optional<std::string> joined_or_absent(const std::vector<std::string>& parts, std::string_view separator) {
    if (parts.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(parts, separator));
}

// Collecting the single-column rows into a set makes the later membership checks independent of
// row order, and duplicate rows collapse into one.
std::set<std::string> live_names(DatabaseClient& client, const std::string& sql) {
    auto rows = query_strings(client, sql);
    return {rows.begin(), rows.end()};
}

// A schema that already exists returns its file text unchanged. Otherwise a create schema is put
// before that text so its statements have a schema to land in. The name is quoted as a literal for
// the catalog lookup and as an identifier for the DDL.
std::string align_schema(std::string_view schema, std::string_view text, DatabaseClient& client) {
    bool exists = query_exists(
        client, fmt::format("\nselect\t\t\t1\n\tfrom\t\t\"pg_catalog\".\"pg_namespace\"\n\twhere\t\t\"nspname\" = {}\n",
                            quote_literal(schema)));
    if (exists) return std::string(text);
    return fmt::format("create schema {};\n\n{}", quote_ident(schema), text);
}

// Each file label the live enum lacks gets its own alter type ... add value, in file order. Live
// labels that the file no longer lists are left alone. A type that does not exist yet returns no
// rows, so every label is added, and a fully aligned enum gives nullopt.
std::optional<std::string> align_enum(std::string_view schema, std::string_view name,
                                      const std::vector<std::string>& labels, DatabaseClient& client) {
    auto live = live_names(
        client,
        fmt::format("\nselect\t\t\t\"e\".\"enumlabel\"\n\tfrom\t\t\"pg_catalog\".\"pg_enum\" \"e\"\n\tjoin\t\t"
                    "\"pg_catalog\".\"pg_type\" \"t\"\n\t\ton\t\"t\".\"oid\" = \"e\".\"enumtypid\"\n\tjoin\t\t"
                    "\"pg_catalog\".\"pg_namespace\" \"n\"\n\t\ton\t\"n\".\"oid\" = \"t\".\"typnamespace\"\n\twhere\t\t"
                    "\"n\".\"nspname\" = {}\n\t\tand\t\"t\".\"typname\" = {}\n",
                    quote_literal(schema), quote_literal(name)));
    std::vector<std::string> statements;
    for (const auto& label : labels) {
        if (live.contains(label)) continue;
        statements.push_back(
            fmt::format("alter type {} add value {};", qualified_name(schema, name), quote_literal(label)));
    }
    return joined_or_absent(statements, "\n");
}

// (attribute name, type text) of the first CREATE TYPE ... AS (...) of the text.
std::optional<std::vector<std::pair<std::string, std::string>>> composite_attributes(std::string_view text) {
    // A text that fails to parse means "not a composite" rather than an error; align_command_sql
    // relies on this to skip range and base types in a schema walk.
    std::optional<ParseResult> parsed;
    try {
        parsed.emplace(parse_sql(text));
    } catch (const Error&) {
        return std::nullopt;
    }
    // Only the first composite-type statement counts, and it is returned even if it yields no
    // attributes. nullopt means that no such statement exists.
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        if (raw->stmt == nullptr || raw->stmt->node_case != PG_QUERY__NODE__NODE_COMPOSITE_TYPE_STMT) continue;
        const PgQuery__CompositeTypeStmt* stmt = raw->stmt->composite_type_stmt;
        std::vector<std::pair<std::string, std::string>> attributes;
        for (std::size_t i = 0; i < stmt->n_coldeflist; ++i) {
            const PgQuery__Node* node = stmt->coldeflist[i];
            // Entries that are not column definitions, and columns without a type name, are
            // dropped rather than causing a failure.
            if (node->node_case != PG_QUERY__NODE__NODE_COLUMN_DEF) continue;
            const PgQuery__ColumnDef* column = node->column_def;
            if (column->type_name == nullptr) continue;
            attributes.emplace_back(column->colname, type_name_text(*column->type_name));
        }
        return attributes;
    }
    return std::nullopt;
}

// Attributes that are in the file but not live get alter type ... add attribute, in file order.
// Types are not compared, so a live attribute of the same name counts as present whatever its
// type.
std::optional<std::string> align_composite(std::string_view schema, std::string_view name, std::string_view text,
                                           DatabaseClient& client) {
    auto attributes = composite_attributes(text);
    // A named type that is neither an enum nor a composite fails here rather than being skipped
    // silently; the schema walk filters such types out before it reaches this call.
    if (!attributes) throw Error(fmt::format("align_composite called on non-composite type {}.{}", schema, name));
    // attnum > 0 excludes system columns, and the attisdropped filter excludes dropped ones, so a
    // previously dropped attribute of the same name is added again.
    auto live = live_names(
        client,
        fmt::format("\nselect\t\t\t\"a\".\"attname\"\n\tfrom\t\t\"pg_catalog\".\"pg_attribute\" \"a\"\n\tjoin\t\t"
                    "\"pg_catalog\".\"pg_class\" \"c\"\n\t\ton\t\"c\".\"oid\" = \"a\".\"attrelid\"\n\tjoin\t\t"
                    "\"pg_catalog\".\"pg_type\" \"t\"\n\t\ton\t\"t\".\"typrelid\" = \"c\".\"oid\"\n\tjoin\t\t"
                    "\"pg_catalog\".\"pg_namespace\" \"n\"\n\t\ton\t\"n\".\"oid\" = \"t\".\"typnamespace\"\n\twhere\t\t"
                    "\"n\".\"nspname\" = {}\n\t\tand\t\"t\".\"typname\" = {}\n\t\tand\t\"a\".\"attnum\" > 0\n\t\tand\t"
                    "not \"a\".\"attisdropped\"\n",
                    quote_literal(schema), quote_literal(name)));
    std::vector<std::string> statements;
    for (const auto& [attribute, type] : *attributes) {
        if (live.contains(attribute)) continue;
        statements.push_back(fmt::format("alter type {} add attribute {} {};", qualified_name(schema, name),
                                         quote_ident(attribute), type));
    }
    return joined_or_absent(statements, "\n");
}

// Each missing column gets one alter table ... add column, followed by that column's comment
// statement when the file has one. NOT NULL is stripped from the added definition, because
// PostgreSQL refuses to add a NOT NULL column without a default to a table that has rows. White
// space between tokens is collapsed so the definition fits the one-line statement.
std::optional<std::string> align_table(std::string_view schema, std::string_view name, std::string_view text,
                                       DatabaseClient& client) {
    auto live = live_names(client, fmt::format("\nselect\t\t\t\"column_name\"\n\tfrom\t\t\"information_schema\".\"columns\"\n"
                                               "\twhere\t\t\"table_schema\" = {}\n\t\tand\t\"table_name\" = {}\n",
                                               quote_literal(schema), quote_literal(name)));
    std::vector<std::string> statements;
    for (const auto& column : column_definition_texts(text)) {
        if (live.contains(column.name)) continue;
        const std::string definition = column_definition_without_not_null(column.definition);
        std::string statement = fmt::format("alter table\t\t{}\n\tadd column\t{} {};", qualified_name(schema, name),
                                            quote_ident(column.name), collapse_whitespace_between_tokens(definition));
        if (auto comment = column_comment_statement(text, column.name)) statement += "\n" + *comment;
        statements.push_back(std::move(statement));
    }
    // Blank lines separate the statements, since each one may carry its comment statement on the
    // following line.
    return joined_or_absent(statements, "\n\n");
}

// Both the check and the run throw this same error, so a refused kind reads alike before and
// during an apply.
Error not_executable(ObjectKind kind) {
    return Error(fmt::format("align of a {} is not yet executable (needs live-state convergence)", kind));
}

// Seven kinds can be aligned. Every other kind is refused by check_align_command before anything
// runs, and again by align_object at run time.
bool executable(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::Schema:
        case ObjectKind::Type:
        case ObjectKind::Table:
        case ObjectKind::Function:
        case ObjectKind::Procedure:
        case ObjectKind::View:
        case ObjectKind::Trigger:
            return true;
        default:
            return false;
    }
}

// The kind of the one object an align command names.
ObjectKind named_kind(const macro::Align& command, const RepositoryIndex& index) {
    // named_kind is only called once command.object has been confirmed present.
    const std::string& object = *command.object;
    // An explicit kind wins without consulting the index, so a missing file for it surfaces later,
    // in repository_file_for.
    if (!command.kind.is_any()) return command.kind.kind();
    std::vector<ObjectKind> kinds;
    // With "any" kind, every index entry with the same schema and name is a candidate. Zero
    // candidates and several candidates both throw, so the kind is never guessed.
    for (const auto& [key, text] : index.entries) {
        if (key.schema == command.schema && key.name == object) kinds.push_back(key.kind);
    }
    if (kinds.empty()) throw Error(fmt::format("align: no repository file for {}.{}", command.schema, object));
    if (kinds.size() > 1) {
        // Sorting by kind_index lists the candidates in a fixed order, so a table and a view with
        // the same name are always reported in the same order.
        std::sort(kinds.begin(), kinds.end(), [](ObjectKind a, ObjectKind b) { return kind_index(a) < kind_index(b); });
        throw Error(fmt::format("align:{}.{} is ambiguous — candidates: {}; use the kind-explicit align_<kind>",
                                command.schema, object, fmt::join(kinds, ", ")));
    }
    return kinds.front();
}

}  // namespace

// A whole-schema align returns at once. A named object has its kind resolved, its file looked up
// (which throws when it is absent) and its kind checked as executable. These are the same failures
// align_command_sql would hit, but found without a database.
void check_align_command(const macro::Align& command, const RepositoryIndex& index) {
    if (!command.object) return;
    const ObjectKind kind = named_kind(command, index);
    repository_file_for(index, command.schema, *command.object, kind);
    if (!executable(kind)) throw not_executable(kind);
}

std::optional<std::string> align_object(const RepositoryIndex& index, std::string_view schema, std::string_view name,
                                        ObjectKind kind, DatabaseClient& client) {
    // The file is looked up before dispatch, so a missing file fails even for a kind that would
    // then be refused.
    std::string_view text = repository_file_for(index, schema, name, kind);
    switch (kind) {
        case ObjectKind::Schema:
            return align_schema(schema, text, client);
        case ObjectKind::Type:
            // A type whose text yields enum labels is treated as an enum. Anything else goes to
            // align_composite, which throws if the text is not a composite either.
            if (auto labels = enum_labels(text)) return align_enum(schema, name, *labels, client);
            return align_composite(schema, name, text, client);
        case ObjectKind::Table:
            return align_table(schema, name, text, client);
        case ObjectKind::Function:
        case ObjectKind::Procedure:
        case ObjectKind::View:
        case ObjectKind::Trigger:
            // These kinds skip the live catalog: their file text is turned into its
            // create-or-replace form, so an object that is already current is issued again.
            return to_create_or_replace(kind, text);
        default:
            throw not_executable(kind);
    }
}

std::optional<std::string> align_command_sql(const macro::Align& command, const RepositoryIndex& index,
                                             DatabaseClient& client) {
    if (!command.object) {
        // The whole schema, whatever kind the macro named.
        std::vector<std::string> parts;
        // Objects are handled in the order repository_objects_in_schema yields them. The SQL of
        // each object is joined with a blank line, and a schema with nothing missing gives
        // nullopt.
        for (const auto& [kind, name] : repository_objects_in_schema(index, command.schema)) {
            if (!executable(kind)) continue;
            // Only enums and composite types can be aligned; a range or base
            // type of the schema is left as it is rather than failing the walk.
            if (kind == ObjectKind::Type) {
                const std::string_view text = repository_file_for(index, command.schema, name, kind);
                if (!enum_labels(text) && !composite_attributes(text)) continue;
            }
            if (auto sql = align_object(index, command.schema, name, kind, client)) parts.push_back(std::move(*sql));
        }
        return joined_or_absent(parts, "\n\n");
    }
    // A named object must resolve to exactly one kind; named_kind throws when none or several
    // match.
    return align_object(index, command.schema, *command.object, named_kind(command, index), client);
}

}  // namespace kelm
