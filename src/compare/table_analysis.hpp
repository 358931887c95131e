#pragma once
// Pieces cut out of table and enum definitions: column shapes for deciding
// whether a table change loses data, the source text of each column and table
// constraint for generating ALTER TABLE, defaults, column comments, primary
// keys, enum labels and parenthesis depth per line.
//
// These only analyse text: none of them fails. Text the parser cannot read
// gives the empty result (or, for paren_depth_by_line, a character count) and
// the parser's error is dropped. Source texts are cut by the byte offsets the
// parser reports, so the author's wording and comments inside an element stay,
// with white space collapsed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm {

struct ColumnShape {
    std::string name;       // as the parser gives it (unquoted names folded)
    std::string type_text;  // type_name_text of the column's type
    bool nullable = true;   // false only with NOT NULL; PRIMARY KEY alone leaves it true

    friend bool operator==(const ColumnShape&, const ColumnShape&) = default;
};

struct ColumnDefinitionText {
    std::string name;        // as the parser gives it
    std::string definition;  // what follows the name: `integer not null default 0`

    friend bool operator==(const ColumnDefinitionText&, const ColumnDefinitionText&) = default;
};

struct TableConstraintText {
    std::string definition;           // `primary key ("id")`, without "constraint <name>"
    std::optional<std::string> name;  // when the source names the constraint
    char contype = ' ';               // 'c', 'p', 'u', 'x', 'f', or ' ' for any other type

    friend bool operator==(const TableConstraintText&, const TableConstraintText&) = default;
};

// The columns (with a type) of every CREATE TABLE in the text, in order.
std::vector<ColumnShape> table_column_shapes(std::string_view sql);

// The byte offset of the ")" that closes the first top-level "(" (for a
// CREATE TABLE, the end of its element list), by the scanner's tokens.
std::optional<std::size_t> column_list_end(std::string_view sql);

// The table-level constraints of the first statement, when it is a CREATE
// TABLE, in order.
std::vector<TableConstraintText> table_constraint_texts(std::string_view sql);

// Whether the first statement creates a table whose columns its text does
// not list: a partition (`partition of`) or a typed table (`of type`).
bool takes_columns_elsewhere(std::string_view sql);

// The columns of the first statement, when it is a CREATE TABLE, in order;
// a column whose text after its name is empty is left out.
std::vector<ColumnDefinitionText> column_definition_texts(std::string_view sql);

// The default expression in one column's definition text (what follows the
// column name: `integer not null default 0` gives `0`). A default introduced
// by "constraint <name>" or spelled other than "default"/"DEFAULT" gives
// nothing.
std::optional<std::string> column_default_text(std::string_view column_definition);

// One column's definition text without its NOT NULL constraints (named or
// not), however they are spelled; unchanged when it does not parse.
std::string column_definition_without_not_null(std::string_view column_definition);

// The collation one column's definition text gives it (`collate "C"`), as
// COLLATE takes it (each part quoted); none when it names none.
std::optional<std::string> column_collation(std::string_view column_definition);

// The first COMMENT ON COLUMN statement of the text whose column is `column`
// (the table it names is not checked), trimmed and ended with one ";".
std::optional<std::string> column_comment_statement(std::string_view sql, std::string_view column);

// The primary key of the first statement, when it is a CREATE TABLE: the first
// column declared PRIMARY KEY, or the columns of the first PRIMARY KEY (...)
// constraint, whichever comes first. Empty when there is none.
std::vector<std::string> primary_key_columns(std::string_view sql);

// For each line (a text ending in a line feed has a last, empty line) the
// number of "(" minus ")" tokens starting on it. Text the scanner rejects is
// counted by characters instead, skipping single-quoted stretches per line.
std::vector<std::int32_t> paren_depth_by_line(std::string_view sql);

// The labels of the first CREATE TYPE ... AS ENUM of the text; nothing when
// there is none (or the text does not parse).
std::optional<std::vector<std::string>> enum_labels(std::string_view sql);

}  // namespace kelm
