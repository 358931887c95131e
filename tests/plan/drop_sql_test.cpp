// Drop statements per kind.

#include <gtest/gtest.h>

#include "plan/drop_sql.hpp"

namespace kelm {
namespace {

ObjectDifference drop_of(std::string schema, ObjectKind kind, std::string name) {
    return ObjectDifference{object_key(schema, kind, name), false, DiffAction::Drop};
}

struct DropCase {
    ObjectKind kind;
    std::string name;
    std::string current;
    std::optional<std::string> expected;
};

TEST(DropSql, EachKind) {
    LiveRoutines routines;
    routines[object_key("s", ObjectKind::Function, "f")] = {"integer", "text, integer"};
    routines[object_key("s", ObjectKind::Aggregate, "agg")] = {"numeric"};
    routines[object_key("s", ObjectKind::Procedure, "p")] = {};

    const std::vector<DropCase> cases = {
        {ObjectKind::Role, "app", "", "drop role\t\t\"app\";\n"},
        {ObjectKind::View, "v", "create view ...", "drop view\t\t\"s\".\"v\";\n"},
        {ObjectKind::MaterializedView, "m", "", "drop materialized view\t\t\"s\".\"m\";\n"},
        {ObjectKind::TextSearchDictionary, "d", "", "drop text search dictionary\t\t\"s\".\"d\";\n"},
        {ObjectKind::Statistics, "st", "", "drop statistics\t\t\"s\".\"st\";\n"},
        {ObjectKind::Function, "f", "", "drop function\t\t\"s\".\"f\" (integer);\ndrop function\t\t\"s\".\"f\" (text, integer);"},
        {ObjectKind::Aggregate, "agg", "", "drop aggregate\t\t\"s\".\"agg\" (numeric);"},
        {ObjectKind::Function, "missing", "create function ...", std::nullopt},
        {ObjectKind::Procedure, "p", "", std::nullopt},
        {ObjectKind::Schema, "", "create schema s;", std::nullopt},
        {ObjectKind::Table, "t", "create table t (x int);", std::nullopt},
        {ObjectKind::RoleMemberships, "", "grant a to b;", std::nullopt},
        {ObjectKind::DefaultPrivileges, "", "", std::nullopt},
        {ObjectKind::Settings, "", "", std::nullopt},
        {ObjectKind::Cast, "int4_as_x",
         "create cast (int4 as \"s\".\"x\") without function;\ncomment on cast (int4 as s.x) is 'c';",
         "drop cast (int4 as \"s\".\"x\");"},
        {ObjectKind::Cast, "bad", "create cast (", std::nullopt},
        {ObjectKind::Operator, "===",
         "create operator \"s\".=== (leftarg = int4, rightarg = text, function = f);\n"
         "create operator s.=== (RIGHTARG = int8, function = g);\nalter operator s.=== (int4, text) owner to o;",
         "drop operator\t\t\"s\".=== (int4, text);\ndrop operator\t\t\"s\".=== (none, int8);"},
        {ObjectKind::Rule, "t", "create rule \"r\" as on insert to \"s\".\"t\" do instead nothing;",
         "drop rule\t\t\"r\" on \"s\".\"t\";"},
        {ObjectKind::Policy, "t",
         "create policy p1 on t using (true);\ncreate policy \"p2\" on \"s\".\"t\" using (true);",
         "drop policy\t\t\"p1\" on \"t\";\ndrop policy\t\t\"p2\" on \"s\".\"t\";"},
        {ObjectKind::Index, "i",
         "create index \"a\" on \"s\".\"t\" (x);\n  create unique index \"b\" on \"s\".\"t\" (y);\r\n"
         "create index \"c\" on t (z);\ncreate index d on \"t\" (w);\ncreate index e on t (w);\nCREATE INDEX \"e\" on t (v);",
         "drop index\t\t\"s\".\"a\";\ndrop index\t\t\"s\".\"b\";\ndrop index\t\t\"s\".\"c\";\ndrop index\t\t\"s\".\"d\";\n"
         "drop index\t\t\"s\".\"e\";"},
        // A name holding a quote is the whole name, not its part before it.
        {ObjectKind::Index, "ix\"2", "create index \"ix\"\"2\" on \"s\".\"t\" using \"btree\" (\"x\");",
         "drop index\t\t\"s\".\"ix\"\"2\";"},
        {ObjectKind::Index, "i", "CREATE INDEX \"e\" on t (v);", std::nullopt},
        {ObjectKind::Trigger, "t",
         "create trigger \"tr\" before insert on \"s\".\"t\" for each row execute function f();\n"
         "create constraint trigger \"ct\" after insert on \"s\".\"t\" for each row execute function f();",
         "drop trigger\t\t\"tr\" on \"s\".\"t\";\ndrop trigger\t\t\"ct\" on \"s\".\"t\";"},
        {ObjectKind::ForeignKey, "t",
         "add constraint\t\"early\" foreign key (x) references u(x);\n"
         "alter table\t\t\"s\".\"t\"\n\tadd constraint\t\"a_fkey\" foreign key (\"a\") references \"s\".\"u\"(\"id\"),\n"
         "\tadd constraint\t\"b_fkey\" foreign key (\"b\") references \"s\".\"u\"(\"id\");\n"
         "alter table  s.t2 \n\tadd constraint\t\"c_fkey\" foreign key (c) references u(id);\n",
         "alter table\t\t\"s\".\"t\"\n\tdrop constraint\t\"a_fkey\";\n\n"
         "alter table\t\t\"s\".\"t\"\n\tdrop constraint\t\"b_fkey\";\n\n"
         "alter table\t\ts.t2\n\tdrop constraint\t\"c_fkey\";"},
        {ObjectKind::ForeignKey, "t",
         "alter table\t\t\"s\".\"t\"\n\tadd constraint\t\"fk\"\"2\" foreign key (\"a\") references \"s\".\"u\"(\"id\");",
         "alter table\t\t\"s\".\"t\"\n\tdrop constraint\t\"fk\"\"2\";"},
        {ObjectKind::Trigger, "t", "create trigger \"t\"\"2\" before insert on \"s\".\"t\" for each row execute function f();",
         "drop trigger\t\t\"t\"\"2\" on \"s\".\"t\";"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(drop_sql(drop_of("s", c.kind, c.name), c.current, routines), c.expected)
            << object_kind_name(c.kind) << " " << c.name;
    }
}

}  // namespace
}  // namespace kelm
