/*
 * Pins the behaviour of the change-script macro parser through tables of input lines and expected
 * results. parse_macro_line maps one "command:argument" line to one alternative of the
 * MacroCommand variant, or throws an Error whose message is compared word for word.
 * parse_change_script runs it over every line of a script and prefixes the first failure with its
 * line number. command_targets, split_fields and field_count_error are checked on their own. Each
 * table loop names the offending line, so one bad case never hides the others.
 */
#include <gtest/gtest.h>

#include "changescript/macro_command.hpp"

namespace kelm {
namespace {

using namespace macro;

// Shorthand for the expected qualified names in the tables below; the two strings are moved into
// the schema and object fields in that order.
SchemaQualifiedName q(std::string schema, std::string name) { return {std::move(schema), std::move(name)}; }

// Returns the message of the Error that parsing throws. If the line parses, it returns the text
// "(parsed)", so an unexpected success shows up as a readable mismatch in the comparison. The
// chain check asserts that each parser error is a single message with no wrapped cause.
std::string error_of(std::string_view line) {
    try {
        parse_macro_line(line);
    } catch (const Error& e) {
        EXPECT_EQ(e.chain().size(), 1u) << line;
        return e.message();
    }
    return "(parsed)";
}

// One row of the success table: the raw line and the variant value it must equal under
// MacroCommand's equality.
struct Parsed {
    std::string line;
    MacroCommand expected;
};

// Parsing accepts some arguments that rendering later refuses, such as the unbalanced
// "call:public.f(1"; this table checks only what the parse produces.
TEST(ParseMacroLine, EveryVariant) {
    // The rows also fix how the argument is split. An unquoted qualified name breaks at its first
    // dot, so "a.b.c" gives schema "a" and object "b.c". analyze keeps "t:x" whole, and
    // column_retype's using text and enum_remove_values' right side keep later ':' and '='
    // ("c::bigint", "b=c"). Whitespace is trimmed around the whole line, including U+00A0, U+3000
    // and a trailing '\r', and call trims its own argument. Other fields keep inner blanks:
    // "table_drop: public.t" yields schema " public", and execute_sql keeps its leading space.
    const std::vector<Parsed> cases{
        {"align:public", Align{AlignKind::any(), "public", std::nullopt}},
        {"align:public.orders", Align{AlignKind::any(), "public", "orders"}},
        {"align_table:public.orders", Align{AlignKind::of(ObjectKind::Table), "public", "orders"}},
        {"align_materialized_view:s.a.b", Align{AlignKind::of(ObjectKind::MaterializedView), "s", "a.b"}},
        {"align_foreign_key:s", Align{AlignKind::of(ObjectKind::ForeignKey), "s", std::nullopt}},
        {"seed:public.orders", Seed{q("public", "orders")}},
        {"seed:a.b.c", Seed{q("a", "b.c")}},
        // Quoted parts are identifiers: they may hold dots and doubled quotes.
        {"seed:\"a.b\".c", Seed{q("a.b", "c")}},
        {"sequence_sync:e.\"x.y_y.id_seq\"", SequenceSync{q("e", "x.y_y.id_seq")}},
        {"enum_remove_values:\"s.x\".\"e\"\"q\":a=b", EnumRemoveValues{q("s.x", "e\"q"), {{"a", "b"}}}},
        {"call:\"a.b\".p (1)", Call{q("a.b", "p"), "(1)"}},
        {"align_table:\"a.b\".\"t.u\"", Align{AlignKind::of(ObjectKind::Table), "a.b", "t.u"}},
        {"align:\"a.b\"", Align{AlignKind::any(), "a.b", std::nullopt}},
        {"column_rename:\"s.x\".\"t.y\".\"o.z\":n", ColumnRename{q("s.x", "t.y"), "o.z", "n"}},
        {"call:public.refresh_all ()", Call{q("public", "refresh_all"), "()"}},
        {"call: public.f ( 1, 'a:b' ) ", Call{q("public", "f"), "( 1, 'a:b' )"}},
        {"call:public.f(1", Call{q("public", "f"), "(1"}},
        {"table_create:public.t", TableCreate{q("public", "t")}},
        {"table_drop:public.t", TableDrop{q("public", "t")}},
        {"table_drop: public.t", TableDrop{q(" public", "t")}},
        {"table_rename:public.t:u", TableRename{q("public", "t"), "u"}},
        {"column_add:public.t:c", ColumnAdd{q("public", "t"), "c", false}},
        {"column_add:public.t:c:nullable", ColumnAdd{q("public", "t"), "c", true}},
        {"column_drop:public.t:c", ColumnDrop{q("public", "t"), "c"}},
        {"column_drop:public.t:", ColumnDrop{q("public", "t"), ""}},
        {"column_rename:public.t.old:new", ColumnRename{q("public", "t"), "old", "new"}},
        {"column_rename:..:", ColumnRename{q("", ""), "", ""}},
        // A name written as one quoted identifier is that identifier, as the
        // parts of a qualified one are; a value is taken as written.
        {"table_rename:public.\"Old T\":\"New T\"", TableRename{q("public", "Old T"), "New T"}},
        {"column_rename:public.t.\"A b\":\"C\"\"d\"", ColumnRename{q("public", "t"), "A b", "C\"d"}},
        {"column_drop:public.t:\"C 1\"", ColumnDrop{q("public", "t"), "C 1"}},
        {"column_add:public.t:\"C 1\":nullable", ColumnAdd{q("public", "t"), "C 1", true}},
        {"column_retype:public.t:\"C 1\":x", ColumnRetype{q("public", "t"), "C 1", "x"}},
        {"constraint_drop:public.t:\"K\"", ConstraintDrop{q("public", "t"), "K"}},
        {"column_drop:public.t:\"a\"b", ColumnDrop{q("public", "t"), "\"a\"b"}},
        {"enum_add_value:public.mood:\"x\"", EnumAddValue{q("public", "mood"), "\"x\""}},
        {"column_set_not_null:public.t:c", ColumnSetNotNull{q("public", "t"), "c"}},
        {"column_retype:public.t:c:c::bigint", ColumnRetype{q("public", "t"), "c", "c::bigint"}},
        {"column_retype:public.t:c:", ColumnRetype{q("public", "t"), "c", ""}},
        {"enum_add_value:public.mood:it's", EnumAddValue{q("public", "mood"), "it's"}},
        {"enum_rename_value:public.mood:a:b", EnumRenameValue{q("public", "mood"), "a", "b"}},
        {"enum_remove_values:public.mood:a=b=c:=x:y=",
         EnumRemoveValues{q("public", "mood"), {{"a", "b=c"}, {"", "x"}, {"y", ""}}}},
        {"constraint_drop:public.t:c", ConstraintDrop{q("public", "t"), "c"}},
        {"constraint_add:public.t:c", ConstraintAdd{q("public", "t"), "c"}},
        {"constraint_add_not_valid:public.t:c", ConstraintAddNotValid{q("public", "t"), "c"}},
        {"constraint_validate:public.t:c", ConstraintValidate{q("public", "t"), "c"}},
        {"trigger_disable:public.t:tr", TriggerDisable{q("public", "t"), "tr"}},
        {"trigger_enable:public.t:tr", TriggerEnable{q("public", "t"), "tr"}},
        {"index_create:public.i", IndexCreate{q("public", "i")}},
        {"index_drop:public.i", IndexDrop{q("public", "i")}},
        {"sequence_sync:public.s", SequenceSync{q("public", "s")}},
        {"sequence_set:public.s:+42", SequenceSet{q("public", "s"), 42}},
        {"sequence_set:public.s:-9223372036854775808", SequenceSet{q("public", "s"), INT64_MIN}},
        {"sequence_set:public.s:9223372036854775807", SequenceSet{q("public", "s"), INT64_MAX}},
        {"analyze:public.t:x", Analyze{q("public", "t:x")}},
        {"execute_sql:update public.t set a = 1 where b = 'x:y';",
         ExecuteSql{"update public.t set a = 1 where b = 'x:y';"}},
        {"execute_sql:", ExecuteSql{""}},
        {"execute_sql: select 1 ", ExecuteSql{" select 1"}},
        {" \t\u00a0seed:public.t\r\u3000", Seed{q("public", "t")}},
    };
    // Each case runs inside its own try, so a throwing line is reported with its message and the
    // loop goes on to the remaining rows.
    for (const auto& c : cases) {
        try {
            EXPECT_EQ(parse_macro_line(c.line), c.expected) << c.line;
        } catch (const Error& e) {
            ADD_FAILURE() << c.line << ": " << e.message();
        }
    }
}

// Pins the position of some alternatives in MacroCommand, whose index() the render tests print as
// "tag N" when a case fails; inserting or reordering alternatives changes these numbers.
TEST(ParseMacroLine, TagsFollowTheFixedOrder) {
    EXPECT_EQ(parse_macro_line("align:s").index(), 0u);
    EXPECT_EQ(parse_macro_line("column_add:s.t:c").index(), 6u);
    EXPECT_EQ(parse_macro_line("enum_remove_values:s.e:a=b").index(), 13u);
    EXPECT_EQ(parse_macro_line("execute_sql:").index(), 25u);
    // execute_sql is the last of 26 alternatives, so 25 is the highest tag.
    EXPECT_EQ(std::variant_size_v<MacroCommand>, 26u);
    EXPECT_EQ(AlignKind::any().index, 25);
}

// Messages are compared exactly, and the rows fix which check wins when a line breaks several
// rules. The command name is everything before the first ':', matched case-sensitively and without
// trimming, so "SEED" and "seed " are unknown, and names such as "align_tables" and "align_" are
// reported as align kinds. A line without ':' is echoed trimmed. Qualified names reject an
// unterminated quote, text after a closing quote and an empty quoted part. sequence_set accepts a
// leading '+' but no blanks, decimals, hex or values past INT64_MAX.
TEST(ParseMacroLine, EveryErrorMessage) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"-- note", "not a macro command (no ':'): -- note"},
        {"  table_drop public.t  ", "not a macro command (no ':'): table_drop public.t"},
        {"-- note: x", "unknown macro command '-- note'"},
        {"SEED:public.t", "unknown macro command 'SEED'"},
        {"seed :public.t", "unknown macro command 'seed '"},
        {"align_tables:public.orders", "unknown align kind 'align_tables'"},
        {"align_:public", "unknown align kind 'align_'"},
        {"align_role:public", "unknown align kind 'align_role'"},
        {"align:public.", "align target must be a schema or schema.object, got 'public.'"},
        {"align:.orders", "align target must be a schema or schema.object, got '.orders'"},
        {"align_table:", "align target must be a schema or schema.object, got ''"},
        {"table_drop:public", "expected a schema-qualified name (schema.object), got 'public'"},
        {"table_drop:\"a.b\"", "expected a schema-qualified name (schema.object), got '\"a.b\"'"},
        {"table_drop:\"a.b.c", "expected a schema-qualified name (schema.object), got '\"a.b.c'"},
        {"table_drop:\"a\"x.c", "expected a schema-qualified name (schema.object), got '\"a\"x.c'"},
        {"table_drop:\"\".c", "expected a schema-qualified name (schema.object), got '\"\".c'"},
        {"table_drop:.t", "expected a schema-qualified name (schema.object), got '.t'"},
        {"table_drop:public.", "expected a schema-qualified name (schema.object), got 'public.'"},
        {"seed:", "expected a schema-qualified name (schema.object), got ''"},
        {"column_drop:public.t:a:b", "column_drop takes 2 field(s), got 3"},
        {"column_drop:public.t", "column_drop takes 2 field(s), got 1"},
        {"table_rename:public.t", "table_rename takes 2 field(s), got 1"},
        {"enum_rename_value:public.e:a", "enum_rename_value takes 3 field(s), got 2"},
        // The count comes before the qualified name.
        {"constraint_add:public:c:d", "constraint_add takes 2 field(s), got 3"},
        {"trigger_enable:public:tr", "expected a schema-qualified name (schema.object), got 'public'"},
        {"call:public.refresh_all", "call needs parenthesized arguments: public.refresh_all"},
        {"call:(1)", "expected a schema-qualified name (schema.object), got ''"},
        {"column_add:public.t", "column_add takes <table>:<column>[:nullable]"},
        {"column_add:public.t:c:nullable:x", "column_add takes <table>:<column>[:nullable]"},
        {"column_add:public.t:c:NULLABLE", "column_add third field must be 'nullable', got 'NULLABLE'"},
        // The qualified name is checked before the third field.
        {"column_add:public:c:NULLABLE", "expected a schema-qualified name (schema.object), got 'public'"},
        {"column_retype:public.t", "column_retype needs <table>:<column>:<using>"},
        {"column_retype:public.t:c", "column_retype needs a using expression"},
        {"column_retype:public:c:x", "expected a schema-qualified name (schema.object), got 'public'"},
        {"column_rename:public.t:new", "column_rename needs <schema>.<table>.<old>:<new>, got 'public.t'"},
        {"column_rename:a.b.c.d:new", "column_rename needs <schema>.<table>.<old>:<new>, got 'a.b.c.d'"},
        {"column_rename:a.b.c", "column_rename takes 2 field(s), got 1"},
        {"enum_remove_values:public.mood", "enum_remove_values needs at least one old=new remapping"},
        {"enum_remove_values:public.mood:", "enum_remove_values remapping must be old=new, got ''"},
        {"enum_remove_values:public.mood:a=b:c", "enum_remove_values remapping must be old=new, got 'c'"},
        {"enum_remove_values:mood:a=b", "expected a schema-qualified name (schema.object), got 'mood'"},
        {"sequence_set:public.s: 42", "sequence_set value must be an integer, got ' 42'"},
        {"sequence_set:public.s:4.2", "sequence_set value must be an integer, got '4.2'"},
        {"sequence_set:public.s:9223372036854775808", "sequence_set value must be an integer, got '9223372036854775808'"},
        {"sequence_set:public.s:", "sequence_set value must be an integer, got ''"},
        {"sequence_set:public.s:+", "sequence_set value must be an integer, got '+'"},
        {"sequence_set:public.s:+-1", "sequence_set value must be an integer, got '+-1'"},
        {"sequence_set:public.s:0x10", "sequence_set value must be an integer, got '0x10'"},
    };
    for (const auto& [line, message] : cases) EXPECT_EQ(error_of(line), message) << line;
}

TEST(ParseChangeScript, LinesCountedFromOneBlankOnesIncluded) {
    auto commands = parse_change_script("seed:public.orders\n\n   \r\nanalyze:public.orders");
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0], MacroCommand(Seed{q("public", "orders")}));
    EXPECT_EQ(commands[1], MacroCommand(Analyze{q("public", "orders")}));

    // The line number is folded into the message itself: the chain still has one entry rather than
    // gaining a wrapping context.
    try {
        parse_change_script("seed:public.orders\n\n   \r\nanalyze:orders\n");
        FAIL() << "parsed";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "line 4: expected a schema-qualified name (schema.object), got 'orders'");
        EXPECT_EQ(e.chain().size(), 1u);
    }
}

// An empty script and one holding only blanks, tabs and CRLF endings both yield an empty command
// list.
TEST(ParseChangeScript, LineEndings) {
    EXPECT_TRUE(parse_change_script("").empty());
    EXPECT_TRUE(parse_change_script("\n \n\t\r\n").empty());
    // "\r\n" ends a line; a lone "\r" does not, so it stays inside the argument.
    auto commands = parse_change_script("execute_sql:select 1;\r\nexecute_sql:select\r2;\n");
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0], MacroCommand(ExecuteSql{"select 1;"}));
    EXPECT_EQ(commands[1], MacroCommand(ExecuteSql{"select\r2;"}));
    // A UTF-8 byte order mark before the first line is no part of it.
    EXPECT_EQ(parse_change_script("\xEF\xBB\xBF" "analyze:public.t\n"),
              std::vector<MacroCommand>{MacroCommand(Analyze{{"public", "t"}})});
}

TEST(ParseChangeScript, FirstBadLineFailsTheWholeScript) {
    try {
        parse_change_script("seed:public.a\nbogus\nalso bad\n");
        FAIL() << "parsed";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "line 2: not a macro command (no ':'): bogus");
    }
}

// table_rename yields the old name and then the new one, taken in the old one's schema;
// column_rename yields only its table.
TEST(CommandTargets, ARenameNamesTheTablesNewNameButNotAColumns) {
    EXPECT_EQ(command_targets(parse_macro_line("table_rename:public.t:u")),
              (std::vector<SchemaQualifiedName>{{"public", "t"}, {"public", "u"}}));
    EXPECT_EQ(command_targets(parse_macro_line("column_rename:public.t.a:b")),
              (std::vector<SchemaQualifiedName>{{"public", "t"}}));
}

// split_fields cuts at every ':' without trimming or dropping anything, so n colons give n+1
// fields and an empty input gives one empty field, not none. field_count_error builds the same
// "takes N field(s), got M" text that the parser's count errors carry.
TEST(SplitFields, KeepsEmptyPiecesAndBlanks) {
    EXPECT_EQ(split_fields(""), std::vector<std::string>{""});
    EXPECT_EQ(split_fields(" a: :"), (std::vector<std::string>{" a", " ", ""}));
    EXPECT_EQ(field_count_error("x", 3, 1).message(), "x takes 3 field(s), got 1");
}

}  // namespace
}  // namespace kelm
