// Which statements a definition file may hold: its own object's, and what
// lives with a relation in the relation's file; anything else is refused
// with the file, the statement and where it belongs.

#include <gtest/gtest.h>

#include "compare/file_statements.hpp"
#include "model/text.hpp"
#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;

// Each row is one case of the placement table: a label for the failure trace, the object whose
// file the text is read as, that file's text, and what the refusal must contain. The key, not a
// path, says which file it is; the expected messages spell the file as schema, a plural kind
// directory and a name, such as public/tables/first.sql for the key public, Table, first.
struct Placement {
    const char* what;
    ObjectKey file;
    const char* text;
    const char* refused;  // nullptr: accepted; otherwise a part of the refusal
};

// Builds an ObjectKey in schema, kind, name order. Kinds with one file per schema or per cluster,
// such as Schema, DefaultPrivileges, Settings and RoleMemberships, pass an empty name, and
// cluster-wide objects use the schema "pg_global".
ObjectKey key(const char* schema, ObjectKind kind, const char* name) { return ObjectKey{schema, kind, name}; }

// Every row is checked on its own, so a "belongs in" path may name a file no row provides. Most
// refusals give only a fragment of the message; the second row spells one out in full: the file's
// path, the statement as written without its semicolon, an em dash, then what it defines and where
// that belongs. The accepted rows show what may sit beside a file's own CREATE: indexes,
// constraints, comments, grants, owners, policies, triggers, rules, statistics and statements on
// sequences its columns make, but not a sequence it creates outright.
const Placement kPlacements[] = {
    {"a hand-written table with everything that lives with it", key("public", ObjectKind::Table, "orders"),
     "CREATE TABLE orders (id serial PRIMARY KEY, customer int REFERENCES customers, placed date);\n"
     "CREATE INDEX ON orders (placed);\nCREATE UNIQUE INDEX orders_x ON public.orders (id, placed);\n"
     "ALTER TABLE orders ADD CONSTRAINT fk FOREIGN KEY (customer) REFERENCES customers;\n"
     "COMMENT ON TABLE orders IS 'x';\nCOMMENT ON COLUMN orders.placed IS 'y';\n"
     "GRANT SELECT, UPDATE (placed) ON orders TO PUBLIC;\nALTER TABLE orders OWNER TO app;\n"
     "ALTER TABLE orders ENABLE ROW LEVEL SECURITY;\nCREATE POLICY p ON orders USING (true);\n"
     "CREATE TRIGGER t BEFORE INSERT ON orders FOR EACH ROW EXECUTE FUNCTION f();\n"
     "ALTER TABLE orders DISABLE TRIGGER t;\nCREATE RULE r AS ON DELETE TO orders DO INSTEAD NOTHING;\n"
     "CREATE STATISTICS s ON id, placed FROM orders;\nALTER SEQUENCE orders_id_seq OWNED BY orders.id;\n"
     "COMMENT ON CONSTRAINT fk ON orders IS 'z';\n",
     nullptr},
    {"a second table", key("public", ObjectKind::Table, "first"), "CREATE TABLE first (id int);\nCREATE TABLE second (a int);\n",
     "public/tables/first.sql: CREATE TABLE second (a int) \u2014 defines table second, which belongs in "
     "public/tables/second.sql"},
    {"another table than the path names", key("app", ObjectKind::Table, "named"), "create table app.misnamed (a int);",
     "which belongs in app/tables/misnamed.sql"},
    // What a table's file creates beside it, it may comment on too.
    {"a comment on an index its table's file creates", key("public", ObjectKind::Table, "t"),
     "CREATE TABLE t (room int);\nCREATE INDEX t_room_idx ON t (room);\nCOMMENT ON INDEX t_room_idx IS 'by room';",
     nullptr},
    {"a comment on an index the file does not create", key("public", ObjectKind::Table, "t"),
     "CREATE TABLE t (room int);\nCOMMENT ON INDEX t_other_idx IS 'by room';",
     "belongs in public/indexes/t_other_idx.sql"},
    {"an index on another table", key("public", ObjectKind::Table, "a"), "create table a (x int); create index i on b (x);",
     "belongs in public/indexes/i.sql"},
    {"a sequence created in a table's file", key("public", ObjectKind::Table, "users"),
     "CREATE SEQUENCE users_seq;\nCREATE TABLE users (id int DEFAULT nextval('users_seq'));",
     "belongs in public/sequences/users_seq.sql"},
    {"rows in a definition file", key("public", ObjectKind::Table, "t"), "create table t (a int);\ninsert into t values (1);",
     "it changes rows"},
    {"a session setting", key("public", ObjectKind::Table, "t"), "SET search_path = app;\ncreate table t (a int);",
     "it changes the session"},
    {"grants on a whole schema", key("public", ObjectKind::Schema, ""),
     "create schema if not exists public;\ngrant select on all tables in schema public to r;", "default privileges"},
    {"a trigger in its function's file", key("public", ObjectKind::Function, "stamp"),
     "create function stamp() returns trigger language plpgsql as $$ begin return new; end $$;\n"
     "create trigger t before insert on orders for each row execute function stamp();",
     "belongs in public/triggers/orders.sql"},
    {"every overload and its grants", key("public", ObjectKind::Function, "f"),
     "create function f(int) returns int language sql as 'select 1';\n"
     "create function public.f(text) returns int language sql as 'select 2';\n"
     "revoke execute on function f(int) from public;\nalter function f(text) owner to app;\n"
     "comment on function f(int) is 'one';",
     nullptr},
    {"a view and its column comment, rule and trigger", key("s", ObjectKind::View, "v"),
     "create view s.v as select 1 as a;\ncomment on column s.v.a is 'x';\nalter view s.v owner to app;\n"
     "grant select on s.v to r;\ncreate trigger t instead of insert on s.v for each row execute function s.f();",
     nullptr},
    {"a role, its comment and nothing else", key("pg_global", ObjectKind::Role, "app"),
     "CREATE ROLE app LOGIN;\nCOMMENT ON ROLE app IS 'the application';\nALTER ROLE app CONNECTION LIMIT 5;", nullptr},
    {"default privileges of another schema", key("a", ObjectKind::DefaultPrivileges, ""),
     "alter default privileges in schema b grant select on tables to r;",
     "defines default privileges in schema b, which belongs in b/default_privileges.sql"},
    {"a membership in a role's file", key("pg_global", ObjectKind::Role, "grp"), "CREATE ROLE grp;\nGRANT grp TO app;",
     "defines role memberships, which belongs in pg_global/role_memberships.sql"},
    {"a membership made by CREATE ROLE", key("pg_global", ObjectKind::Role, "app"), "CREATE ROLE app LOGIN IN ROLE grp;",
     "defines role memberships, which belongs in pg_global/role_memberships.sql"},
    {"members named by CREATE ROLE", key("pg_global", ObjectKind::Role, "grp"), "CREATE ROLE grp ADMIN app;",
     "defines role memberships, which belongs in pg_global/role_memberships.sql"},
    {"a role name the server reserves", key("pg_global", ObjectKind::Role, "pg_app"), "CREATE ROLE pg_app;",
     "the server reserves the role name \"pg_app\""},
    {"memberships and settings files", key("pg_global", ObjectKind::RoleMemberships, ""), "grant a to b;", nullptr},
    {"an enum type with its comment", key("public", ObjectKind::Type, "mood"),
     "create type mood as enum ('sad');\ncomment on type mood is 'x';\nalter type mood add value 'ok';", nullptr},
    {"a drop", key("public", ObjectKind::Table, "t"), "create table t (a int);\ndrop table old;", "change script"},
    {"partitions attached in their parent's file", key("app", ObjectKind::Table, "events"),
     "CREATE TABLE app.events (at date) PARTITION BY RANGE (at);\n"
     "ALTER TABLE ONLY app.events ATTACH PARTITION app.events_2024 FOR VALUES FROM ('2024-01-01') TO ('2025-01-01');",
     nullptr},
    {"statements on the sequences its serial and identity columns make", key("public", ObjectKind::Table, "users"),
     "CREATE TABLE users (id serial, code int GENERATED ALWAYS AS IDENTITY (SEQUENCE NAME codes),\n"
     "  n int GENERATED BY DEFAULT AS IDENTITY);\nGRANT USAGE ON SEQUENCE users_id_seq TO app;\n"
     "COMMENT ON SEQUENCE codes IS 'x';\nGRANT SELECT ON users_n_seq TO app;",
     nullptr},
    {"a grant on a sequence no column of the table makes", key("public", ObjectKind::Table, "users"),
     "CREATE TABLE users (id int);\nGRANT USAGE ON SEQUENCE users_id_seq TO app;",
     "belongs in public/sequences/users_id_seq.sql"},
    // Role settings the export never shows: for every role, for whoever runs
    // the file, or with the running session's value.
    {"a setting for every role of the cluster", key("pg_global", ObjectKind::Settings, ""),
     "ALTER ROLE ALL SET work_mem = '8MB';", "every role of every database of the cluster"},
    {"a setting for every role of a database", key("pg_global", ObjectKind::Settings, ""),
     "ALTER ROLE ALL IN DATABASE app SET work_mem = '8MB';", "kelm sets the database's own settings from kelm.toml"},
    {"a setting for the role that runs it", key("pg_global", ObjectKind::Settings, ""),
     "ALTER ROLE CURRENT_USER SET work_mem = '8MB';", "it names the role by who runs it"},
    {"a setting from the session", key("pg_global", ObjectKind::Settings, ""),
     "ALTER ROLE app SET work_mem FROM CURRENT;", "it takes the value the session that runs it has"},
    {"an index built concurrently", key("public", ObjectKind::Index, "t_id"),
     "CREATE INDEX CONCURRENTLY t_id ON t (id);", "it builds the index concurrently"},
    {"an index attached to a partitioned table's", key("app", ObjectKind::Index, "events_at"),
     "CREATE INDEX events_at ON ONLY app.events (at);\nALTER INDEX app.events_at ATTACH PARTITION app.events_2024_at;",
     "it attaches one index to another"},
};

// Runs every row through check_statement_placement with a repository of that one file. An accepted
// row must not throw; a refused row must throw an error whose message holds the row's fragment and
// opens with a count of exactly one statement, so each refused row has to contain a single
// misplaced statement or the prefix check fails.
TEST(StatementPlacement, OwnStatementsPassAndOthersNameWhereTheyBelong) {
    for (const Placement& p : kPlacements) {
        // Tags each failure with the row's label, since all rows share this one loop and would
        // otherwise report the same source line.
        SCOPED_TRACE(p.what);
        const ObjectSet files{ObjectFile{p.file, p.text}};
        if (!p.refused) {
            EXPECT_NO_THROW(check_statement_placement(files));
        } else {
            // error_message is handed the call as a lambda and its returned string is what the
            // checks read; the lambda captures files by reference, and files outlives the call.
            const std::string message = error_message([&] { check_statement_placement(files); });
            EXPECT_NE(message.find(p.refused), std::string::npos) << message;
            // The prefix pins the count, so a row that refuses something besides its intended
            // statement fails here even when the fragment matches.
            EXPECT_TRUE(message.starts_with("refusing to read the repository: 1 statement(s)")) << message;
        }
    }
}

// A statement shown cut short is cut between characters.
TEST(StatementPlacement, AStatementShownCutShortStaysUtf8) {
    // "CREATE TABLE " and 63 letters, then a two-byte letter across the cut.
    const std::string name(63, 'x');
    // The refused second statement is "CREATE TABLE " and 63 letters followed by a two-byte UTF-8
    // sequence, so the shortened statement must end either before that sequence or after it, never
    // inside it.
    const ObjectSet files{ObjectFile{key("public", ObjectKind::Table, "t"),
                                     "CREATE TABLE t (a int);\nCREATE TABLE " + name + "\xC3\xA9 (a int);\n"}};
    const std::string message = error_message([&] { check_statement_placement(files); });
    // is_valid_utf8 checks the whole message, so half a sequence anywhere fails it; the next check
    // expects the cut right after the 63 ASCII letters, followed by "...".
    EXPECT_TRUE(is_valid_utf8(message)) << message;
    EXPECT_NE(message.find("CREATE TABLE " + name + "..."), std::string::npos) << message;
}

// A repository declares the settings of the database it deploys to: one for
// another database is never exported, so it could never be the same.
TEST(StatementPlacement, ARoleSettingForAnotherDatabaseIsRefused) {
    // Three settings for role app: one for every database, one in database app and one in database
    // other.
    const ObjectSet files{ObjectFile{key("pg_global", ObjectKind::Settings, ""),
                                     "ALTER ROLE app SET work_mem = '8MB';\n"
                                     "ALTER ROLE app IN DATABASE app SET work_mem = '8MB';\n"
                                     "ALTER ROLE app IN DATABASE other SET work_mem = '8MB';\n"}};
    // The second argument names the database being deployed to; with "app" the unscoped setting
    // and the IN DATABASE app one pass, and only the one for other is refused, giving the count of
    // one.
    const std::string message = error_message([&] { check_statement_placement(files, "app"); });
    EXPECT_TRUE(message.starts_with("refusing to read the repository: 1 statement(s)")) << message;
    // The refusal quotes the statement without its semicolon and names both the database in the
    // statement and the one deployed to.
    EXPECT_NE(message.find("pg_global/settings.sql: ALTER ROLE app IN DATABASE other SET work_mem = '8MB' \u2014 it "
                           "sets the role's setting in database \"other\", not in \"app\""),
              std::string::npos)
        << message;
}

}  // namespace
}  // namespace kelm
