// Routines, views, materialized views and trigger files: the whole change is
// planned, dropping and re-creating where nothing live depends on the object,
// or refused with the dependents named.

#include <gtest/gtest.h>

#include "plan/forward_sql.hpp"
#include "plan/replace_rules.hpp"

namespace kelm {

// gtest finds this overload by argument-dependent lookup, which is why it sits in kelm and not in
// the anonymous namespace; failure messages then show a ForwardSql as its outcome and text. The
// refused flag is tested before recreated, so a value with both flags set prints with the
// "refused: " prefix.
void PrintTo(const ForwardSql& f, std::ostream* os) {
    *os << (f.refused ? "refused: " : f.recreated ? "recreated: " : "sql: ") << f.text;
}

namespace {

using K = ObjectKind;

// One planning scenario: desired is the repository text and current the live text of the same
// object s.x, and expected is the complete ForwardSql the planner must return for an alter of that
// object.
struct Case {
    const char* what;
    K kind;
    std::string desired;
    std::string current;
    ForwardSql expected;
    bool depended_on = false;  // a live view depends on the object
};

// Builds the live dependency list for the object under test with two entries: its own rewrite rule
// on s.x and a rule on s.w. Every refusal expected below names only s.w, so the planner must leave
// the first entry out of its message.
LiveDependencies dependencies_on(const ObjectKey& key) {
    LiveDependencies out;
    // The view's own rewrite rule is always listed; it does not count.
    out[key].push_back({"rule \"_RETURN\" on s.x", std::nullopt});
    // The entry on s.w is the dependent that each refusal message in the cases table names.
    out[key].push_back({"rule \"_RETURN\" on s.w", std::nullopt});
    return out;
}

// ForwardSql is built positionally: the refused flag, then the text. The third member is set only
// by recreated below, and it is what PrintTo shows as "recreated: ".
ForwardSql sql(std::string text) { return {false, std::move(text)}; }
ForwardSql recreated(std::string text) { return {false, std::move(text), true}; }
ForwardSql refused(std::string reason) { return {true, std::move(reason)}; }

// kF1 is the one-argument function used as a live or desired definition. kF2 is a second overload
// with a text argument and an argument of type "My Type" that has no name; it is appended to the
// live text when an overload is to disappear.
const char* const kF1 = "create function \"s\".\"x\"(\"a\" integer) returns integer language sql as 'select a';\n";
const char* const kF2 = "create function \"s\".\"x\"(\"b\" \"text\", \"My Type\") returns integer language sql as 'select 2';\n";

TEST(ReplaceRules, EachKind) {
    // An expected drop spells the keyword, two tabs, the name and the argument types without
    // parameter names, in their internal spelling: integer becomes int4 and "My Type" keeps its
    // quotes. A blank line separates it from the create that follows. A body-only change stays
    // create or replace even when depended on, because no overload goes. A view whose columns the
    // text does not list counts as losing columns. A changed materialized view is dropped and
    // created with its grants. In the trigger case, "c" is dropped first and "b""2" is dropped and
    // created, while the unchanged "a" plans nothing.
    const Case cases[] = {
        {"function body changed: replaced in place", K::Function,
         "create function \"s\".\"x\"(\"a\" integer) returns integer language sql as 'select a + 1';\n", kF1,
         sql("create or replace function \"s\".\"x\"(\"a\" integer) returns integer language sql as 'select a + 1';"),
         true},
        {"overload removed: dropped by its argument types", K::Function, kF1, std::string(kF1) + kF2,
         sql(std::string("drop function\t\t\"s\".\"x\" (text, \"My Type\");\n\n") +
             "create or replace function \"s\".\"x\"(\"a\" integer) returns integer language sql as 'select a';")},
        {"result type changed: dropped and created", K::Function,
         "create function \"s\".\"x\"(\"a\" integer) returns bigint language sql as 'select a';\n", kF1,
         sql("drop function\t\t\"s\".\"x\" (int4);\n\n"
             "create or replace function \"s\".\"x\"(\"a\" integer) returns bigint language sql as 'select a';")},
        {"argument added: the old overload goes", K::Function,
         "create function \"s\".\"x\"(\"a\" integer, \"b\" integer) returns integer language sql as 'select a';\n", kF1,
         sql("drop function\t\t\"s\".\"x\" (int4);\n\n"
             "create or replace function \"s\".\"x\"(\"a\" integer, \"b\" integer) returns integer language sql as "
             "'select a';")},
        {"a default removed cannot be replaced", K::Procedure,
         "create procedure \"s\".\"x\"(\"a\" integer) language sql as 'select 1';\n",
         "create procedure \"s\".\"x\"(\"a\" integer default 1) language sql as 'select 1';\n",
         sql("drop procedure\t\t\"s\".\"x\" (int4);\n\n"
             "create or replace procedure \"s\".\"x\"(\"a\" integer) language sql as 'select 1';")},
        {"a procedure's output parameters are part of its identity", K::Procedure,
         "create procedure \"s\".\"x\"(\"a\" integer, out \"r\" bigint) language sql as 'select 1';\n",
         "create procedure \"s\".\"x\"(\"a\" integer, out \"r\" integer) language sql as 'select 1';\n",
         sql("drop procedure\t\t\"s\".\"x\" (int4, out int4);\n\n"
             "create or replace procedure \"s\".\"x\"(\"a\" integer, out \"r\" bigint) language sql as 'select 1';")},
        {"overload dropped while depended on", K::Function, kF1, std::string(kF1) + kF2,
         refused("an overload is dropped (removed, or its result or parameters changed, which `create or replace` "
                 "cannot do) and live objects depend on it: rule \"_RETURN\" on s.w"),
         true},
        {"grant and comment dropped: revoked and removed, the function left alone", K::Function, kF1,
         std::string(kF1) + "grant execute on function \"s\".\"x\"(integer) to \"r\";\n"
                            "comment on function \"s\".\"x\"(integer) is 'c';\n",
         sql("revoke execute on function \"s\".\"x\"(integer) from \"r\";\n\n"
             "comment on function \"s\".\"x\"(integer) is null;")},

        {"view without dependents: created anew", K::View, "create view \"s\".\"x\" as\n select 1 as \"b\";\n",
         "create view \"s\".\"x\" as\n select 1 as \"a\";\n",
         recreated("drop view\t\t\"s\".\"x\";\n\ncreate view \"s\".\"x\" as\n select 1 as \"b\";")},
        {"depended-on view gaining a column: replaced, live grant revoked", K::View,
         "create view \"s\".\"x\" as\n select \"t\".\"a\", 2 as \"b\" from \"s\".\"t\";\n",
         "create view \"s\".\"x\" as\n select \"t\".\"a\" from \"s\".\"t\";\ngrant select on table \"s\".\"x\" to \"r\";\n",
         sql("revoke select on table \"s\".\"x\" from \"r\";\n\n"
             "create or replace view \"s\".\"x\" as\n select \"t\".\"a\", 2 as \"b\" from \"s\".\"t\";"),
         true},
        {"view whose grant and comment changed: left in place", K::View,
         "create view \"s\".\"x\" as select 1 as \"a\";\ncomment on view \"s\".\"x\" is 'new';\n",
         "create view \"s\".\"x\" as select 1 as \"a\";\ngrant select on table \"s\".\"x\" to \"r\";\n",
         sql("revoke select on table \"s\".\"x\" from \"r\";\n\ncomment on view \"s\".\"x\" is 'new';")},
        {"depended-on view renaming a column", K::View, "create view \"s\".\"x\" (\"c\") as select 1 as \"a\";\n",
         "create view \"s\".\"x\" as select 1 as \"a\";\n",
         refused("the view loses or renames a column, which `create or replace` cannot do, and live objects depend on "
                 "it: rule \"_RETURN\" on s.w"),
         true},
        {"depended-on view whose columns the text does not tell", K::View, "create view \"s\".\"x\" as select * from t;\n",
         "create view \"s\".\"x\" as select 1 as \"a\";\n",
         refused("the view loses or renames a column, which `create or replace` cannot do, and live objects depend on "
                 "it: rule \"_RETURN\" on s.w"),
         true},

        {"materialized view query changed", K::MaterializedView,
         "create materialized view \"s\".\"x\" as\n select 2 as \"a\";\ngrant select on table \"s\".\"x\" to \"r\";\n",
         "create materialized view \"s\".\"x\" as\n select 1 as \"a\";\n",
         recreated("drop materialized view\t\t\"s\".\"x\";\n\ncreate materialized view \"s\".\"x\" as\n select 2 as \"a\";\n"
                   "grant select on table \"s\".\"x\" to \"r\";")},
        {"materialized view query changed while depended on", K::MaterializedView,
         "create materialized view \"s\".\"x\" as select 2 as \"a\";\n",
         "create materialized view \"s\".\"x\" as select 1 as \"a\";\n",
         refused("the materialized view's query changed, so it is dropped and created anew, and live objects depend on "
                 "it: rule \"_RETURN\" on s.w"),
         true},

        {"trigger removed, one named with a quote changed, one kept", K::Trigger,
         "create trigger \"a\" before insert on \"s\".\"x\" for each row execute function \"s\".\"f\"();\n\n"
         "create trigger \"b\"\"2\" before update on \"s\".\"x\" for each row execute function \"s\".\"f\"();\n"
         "comment on trigger \"b\"\"2\" on \"s\".\"x\" is 'b';\n",
         "create trigger \"a\" before insert on \"s\".\"x\" for each row execute function \"s\".\"f\"();\n\n"
         "create trigger \"b\"\"2\" before insert on \"s\".\"x\" for each row execute function \"s\".\"f\"();\n"
         "alter table \"s\".\"x\" disable trigger \"b\"\"2\";\n\n"
         "create trigger \"c\" before insert on \"s\".\"x\" for each row execute function \"s\".\"f\"();\n",
         sql("drop trigger\t\t\"c\" on \"s\".\"x\";\n\n"
             "drop trigger\t\t\"b\"\"2\" on \"s\".\"x\";\n\n"
             "create trigger \"b\"\"2\" before update on \"s\".\"x\" for each row execute function \"s\".\"f\"();\n\n"
             "comment on trigger \"b\"\"2\" on \"s\".\"x\" is 'b';")},
    };
    // Every case is planned as an alter of the same key, so cases differ only in kind, texts and
    // dependencies.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Schema s and name x match the names written in every case's texts.
        const ObjectKey key = object_key("s", c.kind, "x");
        const ObjectDifference d{key, false, DiffAction::Alter};
        // Without depended_on the map is empty, which is what lets a view or materialized view be
        // dropped and created anew instead of refused.
        const LiveDependencies deps = c.depended_on ? dependencies_on(key) : LiveDependencies{};
        // The whole ForwardSql is compared, so both flags and the exact text, including tabs and
        // blank lines, must match.
        EXPECT_EQ(forward_sql(d, c.desired, c.current, {}, {}, deps), c.expected);
    }
}

// attached_to decides whether a file belongs to relation s.m. Indexes and statistics match by the
// relation their text names: an unqualified name is taken in schema s, and a name in another
// schema does not match. Triggers and rules match by their file's object name alone, whatever the
// text says. A view named m is itself a relation and is not attached to s.m.
TEST(ReplaceRules, WhatHangsOffARelation) {
    // Wraps a text in an ObjectFile keyed in schema s, so only the kind and name vary from check
    // to check.
    auto file = [](K kind, const char* name, const char* text) { return ObjectFile{object_key("s", kind, name), text}; };
    EXPECT_TRUE(attached_to(file(K::Index, "i", "create index \"i\" on \"s\".\"m\" using btree (a);"), "s", "m"));
    EXPECT_TRUE(attached_to(file(K::Index, "i", "create index i on m (a);"), "s", "m"));
    EXPECT_FALSE(attached_to(file(K::Index, "i", "create index i on other.m (a);"), "s", "m"));
    EXPECT_TRUE(attached_to(file(K::Statistics, "st", "create statistics s.st on a, b from s.m;"), "s", "m"));
    EXPECT_TRUE(attached_to(file(K::Trigger, "m", "create trigger ..."), "s", "m"));
    EXPECT_TRUE(attached_to(file(K::Rule, "m", "create rule ..."), "s", "m"));
    EXPECT_FALSE(attached_to(file(K::Trigger, "t", "create trigger ..."), "s", "m"));
    EXPECT_FALSE(attached_to(file(K::View, "m", "create view s.m as select 1;"), "s", "m"));
}

}  // namespace
}  // namespace kelm
