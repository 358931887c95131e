#pragma once
// The change-script language: one macro command per line, `name:arguments`.
// Parsing is pure; what each command does is decided by rendering, align,
// the seed loader and the executor.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/error.hpp"
#include "model/object.hpp"

namespace kelm {

// The object a command acts on. The name may itself contain ".".
struct SchemaQualifiedName {
    std::string schema;
    std::string name;
    friend bool operator==(const SchemaQualifiedName&, const SchemaQualifiedName&) = default;
};

// The kind an align command names: an ObjectKind, or any kind (the bare
// `align`), stored as the kind's index with one past the last kind for any.
struct AlignKind {
    static constexpr std::uint8_t kAnyIndex = static_cast<std::uint8_t>(kObjectKindCount);
    std::uint8_t index = kAnyIndex;

    static constexpr AlignKind any() { return AlignKind{}; }
    static constexpr AlignKind of(ObjectKind kind) { return AlignKind{kind_index(kind)}; }
    constexpr bool is_any() const { return index == kAnyIndex; }
    // Only when not any.
    constexpr ObjectKind kind() const { return static_cast<ObjectKind>(index); }
    friend bool operator==(const AlignKind&, const AlignKind&) = default;
};

struct EnumRemapping {
    std::string old_value;
    std::string new_value;
    friend bool operator==(const EnumRemapping&, const EnumRemapping&) = default;
};

// The variants of MacroCommand; their order is the command's tag.
namespace macro {

struct Align {
    AlignKind kind;
    std::string schema;
    std::optional<std::string> object;  // absent: the whole schema
    friend bool operator==(const Align&, const Align&) = default;
};
struct Seed {
    SchemaQualifiedName table;
    friend bool operator==(const Seed&, const Seed&) = default;
};
struct Call {
    SchemaQualifiedName function;
    std::string arguments;  // starts with "("
    friend bool operator==(const Call&, const Call&) = default;
};
struct TableCreate {
    SchemaQualifiedName table;
    friend bool operator==(const TableCreate&, const TableCreate&) = default;
};
struct TableDrop {
    SchemaQualifiedName table;
    friend bool operator==(const TableDrop&, const TableDrop&) = default;
};
struct TableRename {
    SchemaQualifiedName table;
    std::string new_name;
    friend bool operator==(const TableRename&, const TableRename&) = default;
};
struct ColumnAdd {
    SchemaQualifiedName table;
    std::string column;
    bool nullable = false;
    friend bool operator==(const ColumnAdd&, const ColumnAdd&) = default;
};
struct ColumnDrop {
    SchemaQualifiedName table;
    std::string column;
    friend bool operator==(const ColumnDrop&, const ColumnDrop&) = default;
};
struct ColumnRename {
    SchemaQualifiedName table;
    std::string old_name;
    std::string new_name;
    friend bool operator==(const ColumnRename&, const ColumnRename&) = default;
};
struct ColumnSetNotNull {
    SchemaQualifiedName table;
    std::string column;
    friend bool operator==(const ColumnSetNotNull&, const ColumnSetNotNull&) = default;
};
struct ColumnRetype {
    SchemaQualifiedName table;
    std::string column;
    std::string using_expression;
    friend bool operator==(const ColumnRetype&, const ColumnRetype&) = default;
};
struct EnumAddValue {
    SchemaQualifiedName enum_type;
    std::string value;
    friend bool operator==(const EnumAddValue&, const EnumAddValue&) = default;
};
struct EnumRenameValue {
    SchemaQualifiedName enum_type;
    std::string old_value;
    std::string new_value;
    friend bool operator==(const EnumRenameValue&, const EnumRenameValue&) = default;
};
struct EnumRemoveValues {
    SchemaQualifiedName enum_type;
    std::vector<EnumRemapping> remaps;  // at least one, in line order
    friend bool operator==(const EnumRemoveValues&, const EnumRemoveValues&) = default;
};
struct ConstraintDrop {
    SchemaQualifiedName table;
    std::string constraint;
    friend bool operator==(const ConstraintDrop&, const ConstraintDrop&) = default;
};
struct ConstraintAdd {
    SchemaQualifiedName table;
    std::string constraint;
    friend bool operator==(const ConstraintAdd&, const ConstraintAdd&) = default;
};
struct ConstraintAddNotValid {
    SchemaQualifiedName table;
    std::string constraint;
    friend bool operator==(const ConstraintAddNotValid&, const ConstraintAddNotValid&) = default;
};
struct ConstraintValidate {
    SchemaQualifiedName table;
    std::string constraint;
    friend bool operator==(const ConstraintValidate&, const ConstraintValidate&) = default;
};
struct TriggerDisable {
    SchemaQualifiedName table;
    std::string trigger;
    friend bool operator==(const TriggerDisable&, const TriggerDisable&) = default;
};
struct TriggerEnable {
    SchemaQualifiedName table;
    std::string trigger;
    friend bool operator==(const TriggerEnable&, const TriggerEnable&) = default;
};
struct IndexCreate {
    SchemaQualifiedName index;
    friend bool operator==(const IndexCreate&, const IndexCreate&) = default;
};
struct IndexDrop {
    SchemaQualifiedName index;
    friend bool operator==(const IndexDrop&, const IndexDrop&) = default;
};
struct SequenceSync {
    SchemaQualifiedName sequence;
    friend bool operator==(const SequenceSync&, const SequenceSync&) = default;
};
struct SequenceSet {
    SchemaQualifiedName sequence;
    std::int64_t value = 0;
    friend bool operator==(const SequenceSet&, const SequenceSet&) = default;
};
struct Analyze {
    SchemaQualifiedName table;
    friend bool operator==(const Analyze&, const Analyze&) = default;
};
struct ExecuteSql {
    std::string sql;
    friend bool operator==(const ExecuteSql&, const ExecuteSql&) = default;
};

}  // namespace macro

// One parsed line; `index()` is the command's tag. Keeps no line number and
// no source text.
using MacroCommand = std::variant<
    macro::Align, macro::Seed, macro::Call, macro::TableCreate, macro::TableDrop, macro::TableRename,
    macro::ColumnAdd, macro::ColumnDrop, macro::ColumnRename, macro::ColumnSetNotNull, macro::ColumnRetype,
    macro::EnumAddValue, macro::EnumRenameValue, macro::EnumRemoveValues, macro::ConstraintDrop,
    macro::ConstraintAdd, macro::ConstraintAddNotValid, macro::ConstraintValidate, macro::TriggerDisable,
    macro::TriggerEnable, macro::IndexCreate, macro::IndexDrop, macro::SequenceSync, macro::SequenceSet,
    macro::Analyze, macro::ExecuteSql>;

// Every non-blank line in order. The first bad line fails the whole script
// with "line {n}: {message}" (lines counted from 1, blank ones included) and
// no command is returned.
std::vector<MacroCommand> parse_change_script(std::string_view text);

// The objects a command names: its table, type, index, sequence or routine,
// a rename's new name, an align's object. execute_sql names none of its own.
std::vector<SchemaQualifiedName> command_targets(const MacroCommand& command);

// One command of a script and the line it was written on.
struct ScriptCommand {
    std::size_t line = 0;  // counted from 1, blank lines included
    MacroCommand command;
};

// As parse_change_script, with each command's line.
std::vector<ScriptCommand> parse_change_script_lines(std::string_view text);

// One line, trimmed of Unicode white space first.
MacroCommand parse_macro_line(std::string_view line);

// "schema.name" split at the first "." outside double quotes; both parts must
// be non-empty. A double-quoted part is read as an identifier (so it may hold
// dots, and "" stands for one quote); an unquoted one is kept as written.
SchemaQualifiedName split_qualified_name(std::string_view text);

// The dotted parts of a name, at most `max_parts`: the last part keeps any
// further dots unless it is one quoted identifier. Parts may be empty. None
// when a quoted part is not closed or is followed by anything but a ".".
std::optional<std::vector<std::string>> split_name_parts(std::string_view text, std::size_t max_parts);

// `align` (any kind) or `align_<kind>`, with a target "schema" or
// "schema.object".
macro::Align parse_align(std::string_view macro_name, std::string_view target);

// The arguments split at every ":", empty pieces kept, nothing trimmed.
std::vector<std::string> split_fields(std::string_view arguments);

// "{macro} takes {expected} field(s), got {actual}".
Error field_count_error(std::string_view macro_name, std::size_t expected, std::size_t actual);

}  // namespace kelm
