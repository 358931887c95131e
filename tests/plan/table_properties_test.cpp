// Table property changes: which spellings mean the same property, the
// statements that set and reset each one, and the one change refused.

#include <gtest/gtest.h>

#include "plan/table_properties.hpp"

namespace kelm {
namespace {

// Both sides of every comparison start with this table, so only the property statements differ.
const std::string kTable = "create table t (a text, b int);\n";

// Plans for table "s"."t" with kTable prepended to both texts, and fails the test if a refusal
// comes back. gtest evaluates the streamed *r.refusal only when the check fails, which is when a
// refusal is present.
std::vector<std::string> changes(const std::string& desired, const std::string& current) {
    auto r = table_property_changes("\"s\".\"t\"", kTable + desired, kTable + current);
    EXPECT_FALSE(r.refusal) << *r.refusal;
    return r.statements;
}

// The expected form of a planned table-level statement: the keyword, two tabs and the quoted name,
// then the action on its own tab-indented line.
std::string alter(const std::string& action) { return "alter table\t\t\"s\".\"t\"\n\t" + action + ";"; }
// A column property is altered on the table alone, not its children.
std::string alter_only(const std::string& action) { return "alter table only\t\"s\".\"t\"\n\t" + action + ";"; }

// Keyword case, the optional COLUMN word, the order of statements and options, quoting of option
// names, and numbers written bare or as strings all describe one state.
TEST(TablePropertyChanges, SpellingsOfOneStateNeedNothing) {
    struct Case {
        const char* desired;
        const char* current;
    };
    // replica identity default and no clause at all are the same state.
    const Case cases[] = {
        {"ALTER TABLE t ALTER a SET STORAGE PLAIN; ALTER TABLE t ALTER COLUMN b SET STATISTICS 100;",
         "alter table \"s\".\"t\" alter column \"b\" set statistics 100;\n"
         "alter table \"s\".\"t\" alter column \"a\" set storage plain;"},
        {"alter table t alter a set (n_distinct = 100, n_distinct_inherited = -0.5);",
         "alter table t alter column a set (\"n_distinct_inherited\"='-0.5', \"n_distinct\"='100');"},
        // Later statements win: a value set and taken back is no value.
        {"alter table t alter b set statistics 10; alter table t alter b set statistics -1;"
         "alter table t alter a set (n_distinct = 1); alter table t alter a reset (n_distinct);"
         "alter table t cluster on i; alter table t set without cluster;",
         ""},
        {"alter table t replica identity default;", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(changes(c.desired, c.current), std::vector<std::string>{}) << c.desired;
}

TEST(TablePropertyChanges, EachPropertyIsSetAndReset) {
    // Compression is a clause of the column's definition.
    EXPECT_EQ(table_property_changes("\"s\".\"t\"", "create table t (a text compression lz4);",
                                     "create table t (a text);")
                  .statements,
              std::vector<std::string>{alter_only("alter column\t\"a\" set compression lz4")});
    // Taking the compression clause away sets compression back to default.
    EXPECT_EQ(table_property_changes("\"s\".\"t\"", "create table t (a text);",
                                     "create table t (a text compression lz4);")
                  .statements,
              std::vector<std::string>{alter_only("alter column\t\"a\" set compression default")});
    // Only differences are planned. n_distinct is 2 on both sides and is left out, while
    // n_distinct_inherited goes from 4 to 3. Column properties use alter table only, and replica
    // identity and cluster use the plain form.
    EXPECT_EQ(changes("alter table t alter a set storage external; alter table t alter a set statistics 5;"
                      "alter table t alter a set (n_distinct = 2, n_distinct_inherited = 3);"
                      "alter table t replica identity using index i; alter table t cluster on i;",
                      "alter table t alter a set storage main; alter table t alter a set (n_distinct = 2, "
                      "n_distinct_inherited = 4);"),
              (std::vector<std::string>{alter_only("alter column\t\"a\" set storage external"),
                                        alter_only("alter column\t\"a\" set statistics 5"),
                                        alter_only("alter column\t\"a\" set (\"n_distinct_inherited\"='3')"),
                                        alter("replica identity using index \"i\""), alter("cluster on \"i\"")}));
    // Each property removed from the file is reset: statistics to -1, an option by reset, replica
    // identity to default, and clustering by set without cluster.
    EXPECT_EQ(changes("", "alter table t alter a set statistics 5; alter table t alter a set (n_distinct = 2);"
                          "alter table t replica identity full; alter table t cluster on i;"),
              (std::vector<std::string>{alter_only("alter column\t\"a\" set statistics -1"),
                                        alter_only("alter column\t\"a\" reset (\"n_distinct\")"),
                                        alter("replica identity default"), alter("set without cluster")}));
}

// Storage, unlike the other properties, gets no reset statement, so dropping set storage plain
// from the file is refused with a message instead.
TEST(TablePropertyChanges, StorageBackToTheTypeDefaultIsRefused) {
    auto r = table_property_changes("\"s\".\"t\"", kTable, kTable + "alter table t alter a set storage plain;");
    ASSERT_TRUE(r.refusal);
    EXPECT_EQ(*r.refusal,
              "the storage of column \"a\" would return to its type's default, which is not generated; set it by "
              "hand or keep `set storage plain` in the file");
}

}  // namespace
}  // namespace kelm
