/*
 * Parses change-script text into MacroCommand values, one per non-blank line.
 * parse_change_script_lines drops a leading byte order mark, numbers every line from 1, skips
 * blank ones and passes the rest to parse_macro_line, which splits the trimmed line at its first
 * ":" into a macro name and its argument text. parse_arguments picks a parser by the exact name;
 * those parsers cut the arguments into fields with split_fields and read names with
 * split_name_parts and name_field, which unquote double-quoted identifiers. Any Error thrown below
 * is rethrown with its line number, so one bad line fails the whole script. command_targets reads
 * back the qualified names a parsed command carries.
 */
#include "changescript/macro_command.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "model/text.hpp"

namespace kelm {

namespace {

// The macro names that write an align kind, after "align_".
constexpr std::array<std::pair<std::string_view, ObjectKind>, 16> kAlignKinds{{
    {"schema", ObjectKind::Schema},
    {"type", ObjectKind::Type},
    {"domain", ObjectKind::Domain},
    {"sequence", ObjectKind::Sequence},
    {"table", ObjectKind::Table},
    {"function", ObjectKind::Function},
    {"procedure", ObjectKind::Procedure},
    {"view", ObjectKind::View},
    {"materialized_view", ObjectKind::MaterializedView},
    {"aggregate", ObjectKind::Aggregate},
    {"operator", ObjectKind::Operator},
    {"cast", ObjectKind::Cast},
    {"collation", ObjectKind::Collation},
    {"index", ObjectKind::Index},
    {"foreign_key", ObjectKind::ForeignKey},
    {"trigger", ObjectKind::Trigger},
}};

// Splits at every ":" and throws unless exactly `count` fields result, so a field of these macros
// cannot itself hold a ":": "s.t:c:x" given to a two-field macro fails with "... takes 2 field(s),
// got 3".
std::vector<std::string> expect_fields(std::string_view macro_name, std::string_view arguments, std::size_t count) {
    auto fields = split_fields(arguments);
    if (fields.size() != count) throw field_count_error(macro_name, count, fields.size());
    return fields;
}

// Decimal, optional sign, digits only, within 64 bits.
std::optional<std::int64_t> parse_int64(std::string_view text) {
    // The sign is stripped only to check the digits; "", "+", " 1", "1e3" and "0x1" all give none
    // here, before from_chars is tried.
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // from_chars takes a "-" but not a "+".
    std::string_view parsed = text.front() == '+' ? text.substr(1) : text;
    std::int64_t value = 0;
    // Digits alone can still be out of range: "9223372036854775808" makes from_chars fail and
    // gives none, while "-9223372036854775808" parses as the smallest value.
    auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
    if (ec != std::errc() || end != parsed.data() + parsed.size()) return std::nullopt;
    return value;
}

// A macro whose whole argument text is one qualified name.
template <class Variant>
MacroCommand qualified_only(std::string_view arguments) {
    // The argument text is not split at ":", so a colon stays in the object name: "s.i:x" names
    // object "i:x" in schema "s".
    return Variant{split_qualified_name(arguments)};
}

// Declared ahead of its definition further down, in this file's unnamed namespace, so the field
// parsers above that definition can use it.
std::string name_field(std::string field);

// `<schema>.<table>:<text>` for the many two-field macros; the text is a
// name (a column, constraint, trigger or new table name) but for an enum's
// value.
template <class Variant>
MacroCommand qualified_and_text(std::string_view macro_name, std::string_view arguments) {
    auto fields = expect_fields(macro_name, arguments, 2);
    // An enum value is a literal rather than a name, so it keeps any quotes as written; every
    // other macro's second field is read as a name, "\"New T\"" becoming New T.
    if constexpr (std::is_same_v<Variant, macro::EnumAddValue>) {
        return Variant{split_qualified_name(fields[0]), std::move(fields[1])};
    } else {
        return Variant{split_qualified_name(fields[0]), name_field(std::move(fields[1]))};
    }
}

// Splits at the first "(": the part before it, trimmed, is the routine's qualified name, and the
// rest from the "(" on, trimmed, is kept verbatim, so "s.p (1, 'a:b')" gives s.p and "(1, 'a:b')".
// Rendering checks that the arguments close one call.
MacroCommand parse_call(std::string_view arguments) {
    auto paren = arguments.find('(');
    if (paren == std::string_view::npos) {
        throw Error(fmt::format("call needs parenthesized arguments: {}", arguments));
    }
    auto function = split_qualified_name(trim_white_space(arguments.substr(0, paren)));
    return macro::Call{std::move(function), std::string(trim_white_space(arguments.substr(paren)))};
}

// Two or three fields; the third must be exactly "nullable", case and spacing included, and its
// presence alone sets the flag.
MacroCommand parse_column_add(std::string_view arguments) {
    auto fields = split_fields(arguments);
    if (fields.size() != 2 && fields.size() != 3) throw Error("column_add takes <table>:<column>[:nullable]");
    auto table = split_qualified_name(fields[0]);
    if (fields.size() == 3 && fields[2] != "nullable") {
        throw Error(fmt::format("column_add third field must be 'nullable', got '{}'", fields[2]));
    }
    return macro::ColumnAdd{std::move(table), name_field(std::move(fields[1])), fields.size() == 3};
}

// The first field is split into as many dotted parts as it has and must give exactly three:
// "s.t.old:new" renames column old of s.t to new. A quoted part may hold dots, as in
// "s"."t.x".old.
MacroCommand parse_column_rename(std::string_view arguments) {
    auto fields = expect_fields("column_rename", arguments, 2);
    auto parts = split_name_parts(fields[0], std::numeric_limits<std::size_t>::max());
    if (!parts || parts->size() != 3) {
        throw Error(fmt::format("column_rename needs <schema>.<table>.<old>:<new>, got '{}'", fields[0]));
    }
    return macro::ColumnRename{SchemaQualifiedName{std::move((*parts)[0]), std::move((*parts)[1])},
                               std::move((*parts)[2]), name_field(std::move(fields[1]))};
}

// Only the first two colons divide, so the using expression may hold colons of its own:
// "s.t:c:c::bigint" gives table s.t, column c, expression "c::bigint". The new type is not on the
// line; rendering takes it from the table's file.
MacroCommand parse_column_retype(std::string_view arguments) {
    auto first = arguments.find(':');
    if (first == std::string_view::npos) throw Error("column_retype needs <table>:<column>:<using>");
    auto second = arguments.find(':', first + 1);
    if (second == std::string_view::npos) throw Error("column_retype needs a using expression");
    auto table = split_qualified_name(arguments.substr(0, first));
    return macro::ColumnRetype{std::move(table), name_field(std::string(arguments.substr(first + 1, second - first - 1))),
                               std::string(arguments.substr(second + 1))};
}

// Both values are literals and kept as written, quotes included.
MacroCommand parse_enum_rename_value(std::string_view arguments) {
    auto fields = expect_fields("enum_rename_value", arguments, 3);
    return macro::EnumRenameValue{split_qualified_name(fields[0]), std::move(fields[1]), std::move(fields[2])};
}

// split_fields always returns at least one piece, so pieces[0] exists even for empty arguments;
// the name is parsed before the count is checked, so a bad name is reported first.
MacroCommand parse_enum_remove_values(std::string_view arguments) {
    auto pieces = split_fields(arguments);
    auto enum_type = split_qualified_name(pieces[0]);
    if (pieces.size() < 2) throw Error("enum_remove_values needs at least one old=new remapping");
    std::vector<EnumRemapping> remaps;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const std::string& piece = pieces[i];
        // Each remapping splits at its first "=", so "a=b=c" maps a to "b=c"; "s.e:a=x:b=x" gives
        // two remappings in line order.
        auto eq = piece.find('=');
        if (eq == std::string::npos) {
            throw Error(fmt::format("enum_remove_values remapping must be old=new, got '{}'", piece));
        }
        remaps.push_back(EnumRemapping{piece.substr(0, eq), piece.substr(eq + 1)});
    }
    return macro::EnumRemoveValues{std::move(enum_type), std::move(remaps)};
}

MacroCommand parse_sequence_set(std::string_view arguments) {
    auto fields = expect_fields("sequence_set", arguments, 2);
    auto sequence = split_qualified_name(fields[0]);
    auto value = parse_int64(fields[1]);
    if (!value) throw Error(fmt::format("sequence_set value must be an integer, got '{}'", fields[1]));
    return macro::SequenceSet{std::move(sequence), *value};
}

// Names are matched exactly, untrimmed: the name is all text before the first ":". The bare
// "align" is tested first, and any other name starting "align_" reaches parse_align, which refuses
// kinds kAlignKinds does not list.
MacroCommand parse_arguments(std::string_view name, std::string_view arguments) {
    using namespace macro;
    if (name == "align") return parse_align(name, arguments);
    if (name == "seed") return qualified_only<Seed>(arguments);
    if (name == "call") return parse_call(arguments);
    if (name == "table_create") return qualified_only<TableCreate>(arguments);
    if (name == "table_drop") return qualified_only<TableDrop>(arguments);
    if (name == "table_rename") return qualified_and_text<TableRename>(name, arguments);
    if (name == "column_add") return parse_column_add(arguments);
    if (name == "column_drop") return qualified_and_text<ColumnDrop>(name, arguments);
    if (name == "column_rename") return parse_column_rename(arguments);
    if (name == "column_set_not_null") return qualified_and_text<ColumnSetNotNull>(name, arguments);
    if (name == "column_retype") return parse_column_retype(arguments);
    if (name == "enum_add_value") return qualified_and_text<EnumAddValue>(name, arguments);
    if (name == "enum_rename_value") return parse_enum_rename_value(arguments);
    if (name == "enum_remove_values") return parse_enum_remove_values(arguments);
    if (name == "constraint_drop") return qualified_and_text<ConstraintDrop>(name, arguments);
    if (name == "constraint_add") return qualified_and_text<ConstraintAdd>(name, arguments);
    if (name == "constraint_add_not_valid") return qualified_and_text<ConstraintAddNotValid>(name, arguments);
    if (name == "constraint_validate") return qualified_and_text<ConstraintValidate>(name, arguments);
    if (name == "trigger_disable") return qualified_and_text<TriggerDisable>(name, arguments);
    if (name == "trigger_enable") return qualified_and_text<TriggerEnable>(name, arguments);
    if (name == "index_create") return qualified_only<IndexCreate>(arguments);
    if (name == "index_drop") return qualified_only<IndexDrop>(arguments);
    if (name == "sequence_sync") return qualified_only<SequenceSync>(arguments);
    if (name == "sequence_set") return parse_sequence_set(arguments);
    if (name == "analyze") return qualified_only<Analyze>(arguments);
    // execute_sql keeps its whole argument text, colons and all, since SQL is never split into
    // fields; render_execute_sql judges it later.
    if (name == "execute_sql") return ExecuteSql{std::string(arguments)};
    if (name.starts_with("align_")) return parse_align(name, arguments);
    throw Error(fmt::format("unknown macro command '{}'", name));
}

}  // namespace

// Always gives at least one field: "" gives [""], "a::b" gives ["a", "", "b"] and "a:" gives ["a",
// ""].
std::vector<std::string> split_fields(std::string_view arguments) {
    std::vector<std::string> fields;
    for (;;) {
        auto colon = arguments.find(':');
        fields.emplace_back(arguments.substr(0, colon));
        if (colon == std::string_view::npos) break;
        arguments.remove_prefix(colon + 1);
    }
    return fields;
}

Error field_count_error(std::string_view macro_name, std::size_t expected, std::size_t actual) {
    return Error(fmt::format("{} takes {} field(s), got {}", macro_name, expected, actual));
}

namespace {

// The end of the double-quoted identifier that starts at `start`, just past
// its closing quote; npos when it is not closed.
std::size_t quoted_identifier_end(std::string_view text, std::size_t start) {
    // A doubled quote inside the identifier stands for one quote and does not close it: in
    // "\"a\"\"b\".c" the scan steps over the pair at 2 and 3 and returns 6, just past the quote at
    // 5.
    for (std::size_t i = start + 1; i < text.size(); ++i) {
        if (text[i] != '"') continue;
        if (i + 1 < text.size() && text[i + 1] == '"') {
            ++i;
            continue;
        }
        return i + 1;
    }
    return std::string_view::npos;
}

// Expects `quoted` to begin and end with a quote, as quoted_identifier_end delimits it; drops both
// and collapses each doubled quote to one, so "\"a\"\"b\"" gives a"b.
std::string unquote_identifier(std::string_view quoted) {
    std::string out;
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        out += quoted[i];
        if (quoted[i] == '"') ++i;
    }
    return out;
}

// A name written as one quoted identifier is that identifier, as each part
// of a qualified name is: `"New T"` names New T, not a name with quotes in it.
std::string name_field(std::string field) {
    // Only a field that is one closed quoted identifier from end to end is unquoted; "\"a\"b" or
    // "\"a\".b" is returned unchanged, quotes kept.
    if (field.size() >= 2 && field.front() == '"' && quoted_identifier_end(field, 0) == field.size()) {
        return unquote_identifier(field);
    }
    return field;
}

}  // namespace

// Walks the text part by part from `pos`; unquoted parts run to the next dot as written, a quote
// inside them being nothing special. With max_parts 2: "s.t.x" gives ["s", "t.x"], "\"my.s\".t"
// gives ["my.s", "t"], "s." gives ["s", ""] and "" gives [""]. A max_parts of 0 or 1 returns the
// whole text as one part.
std::optional<std::vector<std::string>> split_name_parts(std::string_view text, std::size_t max_parts) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    for (;;) {
        std::string_view rest = text.substr(pos);
        // Reached once the next part would be the last one allowed.
        if (parts.size() + 1 >= max_parts) {
            // The last part keeps any further dots, unless it is one quoted
            // identifier as a whole.
            const bool one_quoted = rest.starts_with('"') && quoted_identifier_end(rest, 0) == rest.size();
            parts.push_back(one_quoted ? unquote_identifier(rest) : std::string(rest));
            return parts;
        }
        if (rest.starts_with('"')) {
            const auto end = quoted_identifier_end(rest, 0);
            if (end == std::string_view::npos) return std::nullopt;
            parts.push_back(unquote_identifier(rest.substr(0, end)));
            if (end == rest.size()) return parts;
            // A closed quoted part must be followed by a dot or end the text: "\"a\"b.c" gives
            // none.
            if (rest[end] != '.') return std::nullopt;
            pos += end + 1;
            continue;
        }
        const auto dot = rest.find('.');
        parts.emplace_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        pos += dot + 1;
    }
}

// At most two parts, the second keeping further dots, and both must be non-empty: "s" and ".t"
// throw, "s.t.u" gives schema s and name "t.u".
SchemaQualifiedName split_qualified_name(std::string_view text) {
    auto parts = split_name_parts(text, 2);
    if (!parts || parts->size() != 2 || (*parts)[0].empty() || (*parts)[1].empty()) {
        throw Error(fmt::format("expected a schema-qualified name (schema.object), got '{}'", text));
    }
    return SchemaQualifiedName{std::move((*parts)[0]), std::move((*parts)[1])};
}

// The bare "align" takes any kind; "align_" followed by a kAlignKinds entry takes that kind,
// "align_table" giving the table kind.
macro::Align parse_align(std::string_view macro_name, std::string_view target) {
    AlignKind kind = AlignKind::any();
    if (macro_name != "align") {
        std::string_view suffix = macro_name;
        // Six is the length of "align_".
        if (suffix.starts_with("align_")) suffix.remove_prefix(6);
        auto it = std::find_if(kAlignKinds.begin(), kAlignKinds.end(),
                               [&](const auto& entry) { return entry.first == suffix; });
        if (it == kAlignKinds.end()) throw Error(fmt::format("unknown align kind 'align_{}'", suffix));
        kind = AlignKind::of(it->second);
    }
    // A target of one part aligns the whole schema; two parts name one object in it. An empty
    // part, as in "s." or ".x", is refused.
    auto parts = split_name_parts(target, 2);
    if (!parts || std::any_of(parts->begin(), parts->end(), [](const std::string& p) { return p.empty(); })) {
        throw Error(fmt::format("align target must be a schema or schema.object, got '{}'", target));
    }
    if (parts->size() == 1) return macro::Align{kind, std::move(parts->front()), std::nullopt};
    return macro::Align{kind, std::move((*parts)[0]), std::move((*parts)[1])};
}

// Fails only when the trimmed line has no ":"; nothing after the colon is checked here, so
// "analyze:" reaches its parser with empty arguments.
MacroCommand parse_macro_line(std::string_view line) {
    std::string_view trimmed = trim_white_space(line);
    auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) {
        throw Error(fmt::format("not a macro command (no ':'): {}", trimmed));
    }
    return parse_arguments(trimmed.substr(0, colon), trimmed.substr(colon + 1));
}

// Each requires-expression keeps a member only for the variants that have it, so the result lists,
// in this order, table, enum_type, index, sequence and function, then a table rename's new name in
// the table's schema, then an align's target. ExecuteSql has none of these members and gives an
// empty list.
std::vector<SchemaQualifiedName> command_targets(const MacroCommand& command) {
    return std::visit(
        [](const auto& c) {
            std::vector<SchemaQualifiedName> out;
            if constexpr (requires { c.table; }) out.push_back(c.table);
            if constexpr (requires { c.enum_type; }) out.push_back(c.enum_type);
            if constexpr (requires { c.index; }) out.push_back(c.index);
            if constexpr (requires { c.sequence; }) out.push_back(c.sequence);
            if constexpr (requires { c.function; }) out.push_back(c.function);
            // A table's new name; a column's names no object.
            if constexpr (requires { c.new_name; c.table; } && !requires { c.old_name; }) {
                out.push_back({c.table.schema, c.new_name});
            }
            // A whole-schema align yields its schema with an empty name.
            if constexpr (requires { c.object; c.schema; }) {
                out.push_back({c.schema, c.object.value_or("")});
            }
            return out;
        },
        command);
}

// The line numbers are dropped; errors still carry them, since parse_change_script_lines raises
// them.
std::vector<MacroCommand> parse_change_script(std::string_view text) {
    std::vector<MacroCommand> commands;
    for (auto& numbered : parse_change_script_lines(text)) commands.push_back(std::move(numbered.command));
    return commands;
}

std::vector<ScriptCommand> parse_change_script_lines(std::string_view text) {
    std::vector<ScriptCommand> commands;
    // The byte order mark some editors begin a UTF-8 file with is no part of
    // the first command (it would make its macro name unknown, unseen).
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::size_t line_number = 0;
    while (!text.empty()) {
        // Counted before the blank test, so blank lines keep later numbers true to the file; a
        // final line without "\n" is still read, and a text ending in "\n" adds no empty line.
        ++line_number;
        auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        // A "\r" before the "\n" is part of the line end; trimming removes it.
        if (trim_white_space(line).empty()) continue;
        try {
            commands.push_back(ScriptCommand{line_number, parse_macro_line(line)});
        } catch (const Error& e) {
            throw Error(fmt::format("line {}: {}", line_number, e.message()));
        }
    }
    return commands;
}

}  // namespace kelm
