/*
 * Generates the SQL for two change-script macros: removing values from an enum type, and resetting
 * a sequence from the column that owns it. Each generator first queries the catalog through the
 * client, either for the columns using the enum or for the sequence's owning column. It splits the
 * returned schema.table.column strings into three parts, then renders a script as text; nothing is
 * executed here. The enum generator also reads the type's repository file for its labels and its
 * COMMENT ON TYPE, which it replays after the type is swapped.
 */
#include "change_script_exec/executor_macros.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "db/query.hpp"
#include "model/error.hpp"
#include "model/text.hpp"
#include "table/sql.hpp"
#include "table/table_analysis.hpp"

namespace kelm {

namespace {

// The placeholder column of the remapping expression, replaced per column.
constexpr std::string_view kPlaceholderColumn = "\"COLUMN\"";

// At most three pieces; the last one keeps any further dots.
std::vector<std::string_view> split_three(std::string_view text) {
    // Example: "public.orders.status" gives public, orders and status; "a.b" gives only two
    // pieces, which callers reject; "a.b.c.d" gives a, b and "c.d".
    std::vector<std::string_view> pieces;
    while (pieces.size() < 2) {
        const auto dot = text.find('.');
        if (dot == std::string_view::npos) break;
        pieces.push_back(text.substr(0, dot));
        text.remove_prefix(dot + 1);
    }
    pieces.push_back(text);
    return pieces;
}

// Scanning resumes after each inserted `to`, so replacement text is never rescanned, and every
// occurrence of `from` is replaced.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const auto hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

// UTF-8 continuation bytes have the bit pattern 10xxxxxx; a cut landing on one would split a
// character.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The COMMENT ON TYPE statement of the repository file, to be run again after
// the type was recreated. Anything else in the file (owner, grants) is left
// alone; a file that does not parse has no comment to restore.
std::optional<std::string> enum_comment_statement(std::string_view definition) {
    // A parse error is swallowed by the empty catch below and gives nullopt; only the first
    // COMMENT statement on a type is returned.
    try {
        const ParseResult parsed = parse_sql(definition);
        for (const PgQuery__RawStmt* raw : parsed.stmts()) {
            const PgQuery__Node* node = raw->stmt;
            if (node == nullptr || node->node_case != PG_QUERY__NODE__NODE_COMMENT_STMT) continue;
            if (node->comment_stmt->objtype != PG_QUERY__OBJECT_TYPE__OBJECT_TYPE) continue;
            // Negative offsets are clamped to zero, and a zero length makes statement_source_text
            // take the rest of the file; the extracted text is given its own terminating
            // semicolon.
            const auto location = raw->stmt_location < 0 ? 0 : static_cast<std::size_t>(raw->stmt_location);
            const auto length = raw->stmt_len < 0 ? 0 : static_cast<std::size_t>(raw->stmt_len);
            return fmt::format("{};", statement_source_text(definition, location, length));
        }
    } catch (const Error&) {
    }
    return std::nullopt;
}

// Each label becomes a quoted literal on its own line, indented by four tabs, with no trailing
// comma; for {"a","b"} the first line ends in 'a', and the second ends in 'b'.
std::string render_enum_label_lines(const std::vector<std::string>& labels) {
    std::string out;
    for (const auto& label : labels) {
        if (!out.empty()) out += ",\n";
        out += "\t\t\t\t";
        out += quote_literal(label);
    }
    return out;
}

}  // namespace

// A location past the end gives an empty result, and a zero length or one longer than the rest
// runs to the end; for a 10-byte text at location 4 with length 0, bytes 4 to 9 are taken. If
// either boundary would split a UTF-8 character, an empty string is returned instead; otherwise
// the text is trimmed of surrounding white space.
std::string statement_source_text(std::string_view sql, std::size_t location, std::size_t length) {
    const std::size_t start = std::min(location, sql.size());
    const std::size_t available = sql.size() - start;
    const std::size_t count = (length == 0 || length > available) ? available : length;
    const std::size_t end = start + count;
    if (start < sql.size() && is_continuation_byte(sql[start])) return {};
    if (end < sql.size() && is_continuation_byte(sql[end])) return {};
    return std::string(trim_white_space(sql.substr(start, count)));
}

DependentColumn parse_dependent_column_row(std::string_view row, std::string_view enum_schema,
                                           std::string_view enum_name) {
    const auto pieces = split_three(row);
    if (pieces.size() < 3) {
        throw Error(fmt::format("could not resolve a dependent column of {}.{}", enum_schema, enum_name));
    }
    return DependentColumn{std::string(pieces[0]), std::string(pieces[1]), std::string(pieces[2])};
}

// Inherited columns (partitions, inheritance children) are left out: altering
// the column where it is declared rewrites them too, and PostgreSQL refuses to
// alter an inherited column on its own.
std::string dependent_columns_sql(std::string_view enum_schema, std::string_view enum_name) {
    // Only ordinary ('r') and partitioned ('p') tables count, attnum > 0 skips system columns, and
    // dropped columns are left out; each row is one schema.table.column string.
    return fmt::format(
        "select \"cn\".\"nspname\" || '.' || \"c\".\"relname\" || '.' || \"a\".\"attname\" "
        "from \"pg_catalog\".\"pg_attribute\" \"a\" "
        "join \"pg_catalog\".\"pg_class\" \"c\" on \"c\".\"oid\" = \"a\".\"attrelid\" and \"c\".\"relkind\" in ('r', 'p') "
        "join \"pg_catalog\".\"pg_namespace\" \"cn\" on \"cn\".\"oid\" = \"c\".\"relnamespace\" "
        "join \"pg_catalog\".\"pg_type\" \"t\" on \"t\".\"oid\" = \"a\".\"atttypid\" "
        "join \"pg_catalog\".\"pg_namespace\" \"tn\" on \"tn\".\"oid\" = \"t\".\"typnamespace\" "
        "where \"tn\".\"nspname\" = {} and \"t\".\"typname\" = {} and \"a\".\"attnum\" > 0 and not \"a\".\"attisdropped\" "
        "and \"a\".\"attinhcount\" = 0",
        quote_literal(enum_schema), quote_literal(enum_name));
}

std::string owning_column_sql(std::string_view sequence_schema, std::string_view sequence_name) {
    // The pg_depend row of type 'a' links the sequence to its table, and refobjsubid gives the
    // owning column's attribute number; there are no rows when the sequence is owned by nothing.
    return fmt::format(
        "\n"
        "select\t\t\t\"m\".\"nspname\" || '.' || \"t\".\"relname\" || '.' || \"a\".\"attname\"\n"
        "\tfrom\t\t\"pg_catalog\".\"pg_class\" \"s\"\n"
        "\tjoin\t\t\"pg_catalog\".\"pg_namespace\" \"n\"\n"
        "\t\ton\t\"n\".\"oid\" = \"s\".\"relnamespace\"\n"
        "\tjoin\t\t\"pg_catalog\".\"pg_depend\" \"d\"\n"
        "\t\ton\t\"d\".\"objid\" = \"s\".\"oid\"\n"
        "\t\tand\t\"d\".\"deptype\" = 'a'\n"
        "\tjoin\t\t\"pg_catalog\".\"pg_class\" \"t\"\n"
        "\t\ton\t\"t\".\"oid\" = \"d\".\"refobjid\"\n"
        "\tjoin\t\t\"pg_catalog\".\"pg_namespace\" \"m\"\n"
        "\t\ton\t\"m\".\"oid\" = \"t\".\"relnamespace\"\n"
        "\tjoin\t\t\"pg_catalog\".\"pg_attribute\" \"a\"\n"
        "\t\ton\t\"a\".\"attrelid\" = \"d\".\"refobjid\"\n"
        "\t\tand\t\"a\".\"attnum\" = \"d\".\"refobjsubid\"\n"
        "\twhere\t\t\"n\".\"nspname\" = {}\n"
        "\t\tand\t\"s\".\"relname\" = {}\n"
        "\t\tand\t\"s\".\"relkind\" = 'S'\n",
        quote_literal(sequence_schema), quote_literal(sequence_name));
}

std::string enum_remove_values_sql(const macro::EnumRemoveValues& command, const RepositoryIndex& index,
                                   DatabaseClient& client) {
    const std::string& schema = command.enum_type.schema;
    const std::string& name = command.enum_type.name;
    const std::string_view definition = repository_file_for(index, schema, name, ObjectKind::Type);
    // The kept labels come from the repository file, and the check happens before any catalog
    // query is made.
    const auto labels = enum_labels(definition);
    if (!labels) throw Error(fmt::format("enum_remove_values target {}.{} is not an enum", schema, name));

    std::vector<DependentColumn> columns;
    // Dependent columns are read from the database when the script is generated, not when it runs.
    for (const auto& row : query_strings(client, dependent_columns_sql(schema, name))) {
        columns.push_back(parse_dependent_column_row(row, schema, name));
    }
    // Dropping the type below also drops its comment, so the repository's comment is captured here
    // for replay at the end.
    const auto comment = enum_comment_statement(definition);

    // For a remap of draft to pending this builds: case when "COLUMN"::text = 'draft' then
    // 'pending' else "COLUMN"::text end. When the script runs, a value that is neither remapped
    // nor among the new labels makes the cast fail.
    std::string expression = "case";
    for (const auto& remap : command.remaps) {
        expression += fmt::format(" when {}::text = {} then {}", kPlaceholderColumn, quote_literal(remap.old_value),
                                  quote_literal(remap.new_value));
    }
    expression += fmt::format(" else {}::text end", kPlaceholderColumn);

    // The new type sits beside the old one under name__kelm_new while columns are converted, then
    // takes the old name.
    const std::string replacement = qualified_name(schema, fmt::format("{}__kelm_new", name));
    const std::string original = qualified_name(schema, name);

    std::vector<std::string> statements;
    statements.push_back(
        fmt::format("create type {}\n\tas\t\tenum (\n{}\n\t\t\t);", replacement, render_enum_label_lines(*labels)));
    // Every column is converted before the old type is dropped, because the drop would fail while
    // columns still use it. The placeholder is replaced by each quoted column name.
    for (const auto& column : columns) {
        const std::string quoted = quote_ident(column.column);
        statements.push_back(fmt::format("alter table {0} alter column {1} type {2} using ({3})::{2};",
                                         qualified_name(column.schema, column.table), quoted, replacement,
                                         replace_all(expression, kPlaceholderColumn, quoted)));
    }
    statements.push_back(fmt::format("drop type {};", original));
    statements.push_back(fmt::format("alter type {} rename to {};", replacement, quote_ident(name)));
    if (comment) statements.push_back(*comment);

    std::string out;
    for (const auto& statement : statements) {
        if (!out.empty()) out += "\n";
        out += statement;
    }
    return out;
}

std::string sequence_sync_sql(const macro::SequenceSync& command, DatabaseClient& client) {
    const std::string& schema = command.sequence.schema;
    const std::string& name = command.sequence.name;
    const auto rows = query_strings(client, owning_column_sql(schema, name));
    if (rows.empty()) {
        throw Error(fmt::format("sequence {}.{} is not owned by a column; use sequence_set", schema, name));
    }
    // Only the first row is used.
    const auto pieces = split_three(rows.front());
    if (pieces.size() < 3) {
        throw Error(fmt::format("could not resolve the owning column of sequence {}.{}", schema, name));
    }
    // Two-argument setval marks the value as used, so nextval then returns the column maximum plus
    // one: a maximum of 41 gives 42. On an empty table, coalesce falls back to 1 and nextval
    // returns 2.
    return fmt::format(
        "\n"
        "select\t\t\t\"setval\" (\n"
        "\t\t\t\t{},\n"
        "\t\t\t\tcoalesce (\n"
        "\t\t\t\t\t(\n"
        "\t\t\t\t\t\tselect\t\t\t\"max\" ({})\n"
        "\t\t\t\t\t\t\tfrom\t\t{}\n"
        "\t\t\t\t\t),\n"
        "\t\t\t\t\t1\n"
        "\t\t\t\t)\n"
        "\t\t\t);\n",
        quote_literal(qualified_name(schema, name)), quote_ident(pieces[2]), qualified_name(pieces[0], pieces[1]));
}

}  // namespace kelm
