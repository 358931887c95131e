// Repositories written the way people write SQL, end to end: each row's files
// are applied to an empty database and to an existing one (loaded from the
// same application's SQL, holding rows). Either apply converges and proves
// it (verify clean, nothing left to plan, a second apply idle, the rows
// still there), or it refuses before anything runs and the database dumps
// as before.

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <tuple>

#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

enum class Expect {
    Converges,
    Refused,
    // The first apply ends "did not converge" for a reason outside kelm (an
    // event trigger); the next one finishes the work without crying drift.
    ConvergesOnTheSecondApply,
};

struct Row {
    const char* name;
    std::map<std::string, std::string> files;  // the repository: path below the schema tree -> text
    const char* setup = "";     // run on both databases first
    const char* existing = "";  // the existing database, as the application's own SQL builds it
    const char* rows = "";      // put in the existing database; they must survive
    Expect expect = Expect::Converges;
    const char* message = "";   // a refusal's text, in plan's and apply's standard error
    // Must not appear in the plan against the existing database: a change to
    // one column plans only that column.
    const char* plan_excludes = nullptr;
    // Once converged, this query prints "t": what the files say holds.
    const char* holds = nullptr;
};

// Every "{base}" becomes the base's name and the test's process, so that
// the cluster's roles of each run of a row are its own.
std::string for_base(std::string text, const std::string& base) {
    for (auto at = text.find("{base}"); at != std::string::npos; at = text.find("{base}", at)) {
        text.replace(at, 6, base);
    }
    return text;
}

#define TAG_NEW_TABLES                                                                                            \
    "CREATE FUNCTION public.tag_new_tables() RETURNS event_trigger LANGUAGE plpgsql AS $$\n"                            \
    "DECLARE r record;\nBEGIN\n  FOR r IN SELECT * FROM pg_event_trigger_ddl_commands() WHERE command_tag = "           \
    "'CREATE TABLE' LOOP\n    EXECUTE format('COMMENT ON TABLE %s IS %L', r.object_identity, 'tagged');\n"            \
    "  END LOOP;\nEND $$;\n"
const char* const kTagNewTables = TAG_NEW_TABLES;
const char* const kTagNewTablesTrigger =
    TAG_NEW_TABLES
    "CREATE EVENT TRIGGER tag_new_tables ON ddl_command_end WHEN TAG IN ('CREATE TABLE')\n"
    "  EXECUTE FUNCTION public.tag_new_tables();\n";

const char* const kNothing = "Nothing to plan: the database matches the repository.\n";

const Row kRows[] = {
    {"SerialKeysInANewTable",
     {{"public/tables/tickets.sql",
       "CREATE TABLE tickets (\n  id SERIAL PRIMARY KEY,\n  big BIGSERIAL,\n  small smallserial,\n"
       "  title text NOT NULL\n);\n"}},
     "",
     "CREATE TABLE tickets (id SERIAL PRIMARY KEY, big BIGSERIAL, small smallserial, title text NOT NULL);\n",
     "INSERT INTO tickets (title) VALUES ('a'), ('b');\n"},
    {"SerialColumnAddedToATableWithRows",
     {{"public/tables/notes.sql", "CREATE TABLE notes (\n  body text,\n  id serial\n);\n"}},
     "",
     "CREATE TABLE notes (body text);\n",
     "INSERT INTO notes VALUES ('a'), ('b');\n"},
    {"InlineReferencesAgainstNameOrderSelfAndCycle",
     {{"public/tables/a_books.sql",
       "CREATE TABLE a_books (\n  id int PRIMARY KEY,\n  author_id int REFERENCES z_authors(id) ON DELETE CASCADE,\n"
       "  parent_id int REFERENCES a_books\n);\n"},
      {"public/tables/z_authors.sql",
       "CREATE TABLE z_authors (\n  id int PRIMARY KEY,\n  favourite int,\n"
       "  CONSTRAINT z_favourite FOREIGN KEY (favourite) REFERENCES a_books (id) DEFERRABLE INITIALLY DEFERRED\n);\n"},
      {"public/tables/m_reviews.sql",
       "CREATE TABLE m_reviews (\n  book int NOT NULL,\n  FOREIGN KEY (book) REFERENCES a_books\n);\n"}},
     "",
     "CREATE TABLE z_authors (id int PRIMARY KEY, favourite int);\n"
     "CREATE TABLE a_books (id int PRIMARY KEY, author_id int REFERENCES z_authors(id) ON DELETE CASCADE,\n"
     "  parent_id int REFERENCES a_books);\n"
     "ALTER TABLE z_authors ADD CONSTRAINT z_favourite FOREIGN KEY (favourite) REFERENCES a_books (id)\n"
     "  DEFERRABLE INITIALLY DEFERRED;\n"
     "CREATE TABLE m_reviews (book int NOT NULL, FOREIGN KEY (book) REFERENCES a_books);\n",
     "INSERT INTO z_authors VALUES (1, null);\nINSERT INTO a_books VALUES (1, 1, null), (2, 1, 1);\n"
     "INSERT INTO m_reviews VALUES (2);\n"},
    {"UnquotedMixedCaseNames",
     {{"public/tables/people.sql", "CREATE TABLE People (\n  Id int PRIMARY KEY,\n  Note text,\n  \"Quoted\" text\n);\n"}},
     "",
     "CREATE TABLE people (id int PRIMARY KEY);\n",
     "INSERT INTO people VALUES (1);\n"},
    {"ColumnAndTableLevelKeysOneColumnChanged",
     {{"public/tables/k1.sql", "CREATE TABLE k1 (id INT PRIMARY KEY, name text DEFAULT 'x');\n"},
      {"public/tables/k2.sql", "create table k2 (id integer NOT NULL PRIMARY KEY, name text DEFAULT 'x');\n"},
      {"public/tables/k3.sql",
       "CREATE TABLE k3 (\n  id int,\n  name text DEFAULT 'x',\n  CONSTRAINT k3_pkey PRIMARY KEY (id)\n);\n"},
      {"public/tables/k4.sql", "CREATE TABLE k4 (id int, name text DEFAULT 'x', PRIMARY KEY (id));\n"}},
     "",
     "CREATE TABLE k1 (id INT PRIMARY KEY, name text);\n"
     "create table k2 (id integer NOT NULL PRIMARY KEY, name text);\n"
     "CREATE TABLE k3 (id int, name text, CONSTRAINT k3_pkey PRIMARY KEY (id));\n"
     "CREATE TABLE k4 (id int, name text, PRIMARY KEY (id));\n",
     "INSERT INTO k1 VALUES (1, 'a');\nINSERT INTO k2 VALUES (1, 'a');\nINSERT INTO k3 VALUES (1, 'a');\n"
     "INSERT INTO k4 VALUES (1, 'a');\n",
     Expect::Converges, "", "primary key"},
    {"TypeSpellingsAndACommentOnAnotherColumn",
     {{"public/tables/spelled.sql",
       "CREATE TABLE spelled (\n  a timestamptz DEFAULT now(),\n  b int,\n  c varchar(20),\n  d bool DEFAULT true,\n"
       "  e float8,\n  f decimal(10,2),\n  g int8,\n  h char(3),\n  i timestamp,\n  j double precision,\n"
       "  k int4[],\n  l time with time zone\n);\nCOMMENT ON COLUMN spelled.b IS 'counted';\n"}},
     "",
     "CREATE TABLE spelled (a timestamptz DEFAULT now(), b int, c varchar(20), d bool DEFAULT true, e float8,\n"
     "  f decimal(10,2), g int8, h char(3), i timestamp, j double precision, k int4[], l time with time zone);\n",
     "INSERT INTO spelled (b) VALUES (1);\n",
     Expect::Converges, "", "alter column"},
    // The server writes a varchar column's IN list as one array cast to
    // text[], and reads that text back as elements each cast.
    {"VarcharInListsInACheckAnIndexAViewAndADomain",
     {{"public/tables/tickets.sql",
       "CREATE TABLE tickets (\n  id int PRIMARY KEY,\n  status varchar(16) CHECK (status IN ('open', 'closed')),\n"
       "  kind public.ticket_kind\n);\nCREATE INDEX tickets_open ON tickets (id) WHERE status IN ('open', 'new');\n"},
      {"public/domains/ticket_kind.sql", "CREATE DOMAIN ticket_kind AS varchar(8) CHECK (VALUE IN ('bug', 'task'));\n"},
      {"public/views/open_tickets.sql",
       "CREATE VIEW open_tickets AS SELECT id FROM tickets WHERE status NOT IN ('closed', 'gone');\n"}},
     "",
     "CREATE TABLE tickets (id int PRIMARY KEY, status varchar(16));\n",
     "INSERT INTO tickets VALUES (1, 'open');\n"},
    // The server keeps storage parameters and column options in the order
    // they were set, which a file need not follow.
    {"StorageParametersAndColumnOptionsSetInTheTablesFile",
     {{"public/tables/awl.sql",
       "CREATE TABLE awl (username varchar(100), totscore float8, count int);\n"
       "ALTER TABLE awl SET (fillfactor=90, autovacuum_vacuum_scale_factor=0.05);\n"
       "ALTER TABLE awl ALTER COLUMN count SET (n_distinct_inherited=50, n_distinct=100);\n"}},
     "",
     "CREATE TABLE awl (username varchar(100), totscore float8, count int);\n",
     "INSERT INTO awl VALUES ('a', 1, 1);\n"},
    // A repository of its own schema only, on databases without public:
    // the scratch database's public schema is no drop to plan.
    {"RepositoryWithoutThePublicSchema",
     {{"app/schema.sql", "CREATE SCHEMA app;\n"},
      {"app/tables/t.sql", "CREATE TABLE app.t (id int, s varchar(5) DEFAULT 'x');\n"}},
     "DROP SCHEMA public;\n",
     "CREATE SCHEMA app;\nCREATE TABLE app.t (id int);\n",
     "INSERT INTO app.t VALUES (1);\n"},
    // An operator comes before the checks, defaults and views that use it.
    {"OperatorUsedByACheckADefaultAndAView",
     {{"public/functions/approx_eq.sql",
       "CREATE FUNCTION approx_eq(a float8, b float8) RETURNS boolean LANGUAGE sql IMMUTABLE RETURN abs(a - b) < 0.01;\n"},
      {"public/operators/~=~.sql", "CREATE OPERATOR ~=~ (LEFTARG = float8, RIGHTARG = float8, FUNCTION = approx_eq);\n"},
      {"public/tables/m.sql", "CREATE TABLE m (x float8 CHECK (x ~=~ x), ok boolean DEFAULT 1.0::float8 ~=~ 1.0);\n"},
      {"public/views/near.sql", "CREATE VIEW near AS SELECT x ~=~ 1.0 AS near FROM m;\n"}},
     "",
     "CREATE TABLE m (x float8);\n",
     "INSERT INTO m VALUES (1.0);\n"},
    // A literal cast to a reg* type names what must exist before it is read.
    {"RegLiteralDefaultsNameObjectsCreatedLater",
     {{"public/tables/a.sql", "CREATE TABLE a (r regclass DEFAULT 'zz', p regproc DEFAULT 'zf');\n"},
      {"public/tables/zz.sql", "CREATE TABLE zz (id int);\n"},
      {"public/functions/zf.sql", "CREATE FUNCTION zf() RETURNS int LANGUAGE sql AS 'select 1';\n"}},
     "",
     "CREATE TABLE a (r regclass);\n",
     "INSERT INTO a VALUES ('a');\n"},
    {"HandWrittenSequenceGrantAndRoleFile",
     {{"pg_global/roles/hw_reader_{base}.sql", "CREATE ROLE hw_reader_{base} LOGIN;\n"},
      {"public/sequences/counter.sql",
       "create sequence counter as integer;\nGRANT USAGE ON SEQUENCE counter TO hw_reader_{base};\n"},
      {"public/tables/logins.sql", "CREATE TABLE logins (id int);\nGRANT SELECT ON logins TO hw_reader_{base};\n"}},
     "",
     "CREATE ROLE hw_reader_{base} LOGIN;\ncreate sequence counter as integer;\nCREATE TABLE logins (id int);\n"
     "GRANT SELECT ON logins TO hw_reader_{base};\n",
     "INSERT INTO logins VALUES (1);\n"},
    // Memberships are what the statements leave: one GRANT of several roles
    // or to several members, a membership granted again with the admin
    // option, and the admin option revoked.
    {"RoleMembershipsAsPeopleWriteThem",
     {{"pg_global/roles/ma_{base}.sql", "CREATE ROLE ma_{base};\n"},
      {"pg_global/roles/mb_{base}.sql", "CREATE ROLE mb_{base};\n"},
      {"pg_global/roles/mc_{base}.sql", "CREATE ROLE mc_{base};\n"},
      {"pg_global/roles/md_{base}.sql", "CREATE ROLE md_{base};\n"},
      {"public/tables/mt.sql", "CREATE TABLE mt (id int);\nGRANT SELECT ON mt TO ma_{base};\n"},
      {"pg_global/role_memberships.sql",
       "GRANT ma_{base} TO mb_{base}, mc_{base};\nGRANT mb_{base} TO md_{base};\n"
       "GRANT mb_{base} TO md_{base} WITH ADMIN OPTION;\nGRANT ma_{base}, mc_{base} TO md_{base} WITH ADMIN OPTION;\n"
       "REVOKE ADMIN OPTION FOR ma_{base} FROM md_{base};\n"}},
     "",
     "CREATE ROLE ma_{base};\nCREATE ROLE mb_{base};\nCREATE ROLE mc_{base};\nCREATE ROLE md_{base};\n"
     "GRANT ma_{base} TO mb_{base} WITH ADMIN OPTION;\nGRANT ma_{base} TO md_{base};\nCREATE TABLE mt (id int);\n"
     "GRANT SELECT ON mt TO ma_{base};\n",
     "",
     Expect::Converges, "", nullptr,
     "select string_agg(split_part(r.rolname, '_', 1) || '>' || split_part(m.rolname, '_', 1) || ':' || "
     "a.admin_option, ',' order by r.rolname, m.rolname) = 'ma>mb:false,ma>mc:false,ma>md:false,mb>md:true,"
     "mc>md:true' from pg_auth_members a join pg_roles r on r.oid = a.roleid join pg_roles m on m.oid = a.member "
     "where m.rolname like '%_{base}'"},
    // A date as people write it, which the server prints otherwise.
    {"RoleFileWithAnExpiryDate",
     {{"pg_global/roles/hw_until_{base}.sql", "CREATE ROLE hw_until_{base} LOGIN VALID UNTIL '2100-01-01';\n"},
      {"public/tables/until.sql", "CREATE TABLE until (id int);\nGRANT SELECT ON until TO hw_until_{base};\n"}},
     "",
     "CREATE ROLE hw_until_{base} LOGIN VALID UNTIL '2100-01-01 00:00';\nCREATE TABLE until (id int);\n"
     "GRANT SELECT ON until TO hw_until_{base};\n",
     "INSERT INTO until VALUES (1);\n"},
    // Settings are what the statements leave: one set again, one set back
    // to its default, one reset; the existing database holds others.
    {"RoleSettingsAsPeopleWriteThem",
     {{"pg_global/roles/hw_set_{base}.sql", "CREATE USER hw_set_{base};\n"},
      {"public/tables/settled.sql", "CREATE TABLE settled (id int);\nGRANT SELECT ON settled TO hw_set_{base};\n"},
      {"pg_global/settings.sql",
       "ALTER USER hw_set_{base} SET work_mem = '8MB';\nALTER ROLE hw_set_{base} SET search_path = public;\n"
       "ALTER ROLE hw_set_{base} SET work_mem = '16MB';\nALTER ROLE hw_set_{base} SET statement_timeout TO DEFAULT;\n"
       "ALTER ROLE hw_set_{base} RESET search_path;\n"}},
     "",
     "CREATE USER hw_set_{base};\nALTER ROLE hw_set_{base} SET statement_timeout = '5s';\n"
     "ALTER ROLE hw_set_{base} SET search_path = app;\nCREATE TABLE settled (id int);\n"
     "GRANT SELECT ON settled TO hw_set_{base};\n",
     "INSERT INTO settled VALUES (1);\n",
     Expect::Converges, "", nullptr,
     "select s.setconfig = '{work_mem=16MB}' from pg_db_role_setting s join pg_roles r on r.oid = s.setrole "
     "where r.rolname = 'hw_set_{base}'"},
    // Logins made outside kelm: one a member of a group the repository
    // declares, one given a grant; each with a setting of its own. The
    // cluster keeps them, their membership and their settings.
    {"RolesMadeOutsideKelmStayAsTheClusterHasThem",
     {{"pg_global/roles/hw_grp_{base}.sql", "CREATE ROLE hw_grp_{base};\n"},
      {"public/tables/ot.sql",
       "CREATE TABLE ot (id int);\nGRANT SELECT ON ot TO hw_grp_{base};\nGRANT SELECT ON ot TO hw_ext_{base};\n"}},
     "CREATE ROLE hw_grp_{base};\nCREATE ROLE hw_alice_{base} LOGIN IN ROLE hw_grp_{base};\n"
     "ALTER ROLE hw_alice_{base} SET work_mem = '8MB';\nCREATE ROLE hw_ext_{base} LOGIN;\n"
     "ALTER ROLE hw_ext_{base} SET work_mem = '4MB';\n",
     "CREATE TABLE ot (id int);\n",
     "INSERT INTO ot VALUES (1);\n",
     Expect::Converges, "", nullptr,
     "select count(*) = 2 and pg_has_role('hw_alice_{base}', 'hw_grp_{base}', 'member') from pg_db_role_setting s "
     "join pg_roles r on r.oid = s.setrole where r.rolname in ('hw_alice_{base}', 'hw_ext_{base}')"},
    // A routine's body is run as stored: blanks and a carriage return before
    // a line end inside it are part of it, and one without them differs.
    {"BlanksAndCarriageReturnsInARoutinesBody",
     {{"public/functions/greeting.sql",
       "CREATE FUNCTION greeting() RETURNS text LANGUAGE sql AS $$\n  SELECT 'a   \r\nb'::text\n$$;\n"}},
     "",
     "CREATE FUNCTION greeting() RETURNS text LANGUAGE sql AS $$\n  SELECT 'a\nb'::text\n$$;\n",
     "",
     Expect::Converges, "", nullptr, "select greeting() = E'a   \\r\\nb'"},
    {"SchemaDirectoriesWithoutSchemaFiles",
     {{"app/tables/things.sql", "CREATE TABLE app.things (id int);\n"},
      {"public/tables/other.sql", "CREATE TABLE other (id int);\n"}},
     "",
     "CREATE SCHEMA app;\nCOMMENT ON SCHEMA app IS 'kept: no schema.sql manages it';\n"
     "CREATE TABLE app.things (id int);\nCREATE TABLE other (id int);\n",
     "INSERT INTO app.things VALUES (1);\n"},
    {"IndexesCommentsAndGrantsInTheTablesFile",
     {{"public/tables/orders.sql",
       "CREATE TABLE orders (id int PRIMARY KEY, placed date);\nCREATE INDEX orders_placed ON orders (placed);\n"
       "CREATE UNIQUE INDEX ON orders (id, placed);\nCOMMENT ON TABLE orders IS 'All orders';\n"
       "COMMENT ON COLUMN orders.placed IS 'When';\nGRANT SELECT ON orders TO PUBLIC;\n"}},
     "",
     "CREATE TABLE orders (id int PRIMARY KEY, placed date);\nCREATE INDEX orders_placed ON orders (placed);\n"
     "CREATE UNIQUE INDEX ON orders (id, placed);\n",
     "INSERT INTO orders VALUES (1, '2020-01-01');\n"},
    {"SecondTableInATablesFileIsRefused",
     {{"public/tables/first.sql", "CREATE TABLE first (id int);\nCREATE TABLE second (id int);\n"}},
     "",
     "CREATE TABLE kept (id int);\n",
     "INSERT INTO kept VALUES (1);\n",
     Expect::Refused, "public/tables/second.sql"},
    // 'now' (or 'today') as a default is read once, when the table is made:
    // no two builds agree on it, so it never settles. Refused up front,
    // naming the file; 'now' as text is a plain string.
    {"DefaultReadOnceWhenTheTableIsMadeIsRefused",
     {{"public/tables/stamps.sql",
       "CREATE TABLE stamps (id int, at timestamp DEFAULT 'now', day date DEFAULT 'today'::date, "
       "word text DEFAULT 'now');\n"}},
     "",
     "CREATE TABLE kept (id int);\n",
     "INSERT INTO kept VALUES (1);\n",
     Expect::Refused, "public/tables/stamps.sql"},
    {"MomentsReadOnceElsewhereAreRefused",
     {{"public/tables/checked.sql",
       "CREATE TABLE checked (id int, valid_from timestamp CHECK (valid_from >= 'now'));\n"},
      {"public/tables/later.sql",
       "CREATE TABLE later (id int, at timestamptz);\nALTER TABLE later ALTER COLUMN at SET DEFAULT 'now';\n"},
      {"public/views/soon.sql", "CREATE VIEW soon AS SELECT 'now'::timestamp + interval '1 day' AS due;\n"},
      {"public/domains/day.sql", "CREATE DOMAIN day AS date DEFAULT 'today';\n"},
      {"public/tables/words.sql",
       "CREATE TABLE words (w text DEFAULT 'now' CHECK (w <> 'today'), at timestamptz DEFAULT now());\n"}},
     "",
     "CREATE TABLE kept (id int);\n",
     "INSERT INTO kept VALUES (1);\n",
     Expect::Refused, "public/domains/day.sql"},
    {"FileCreatingAnotherObjectThanItsPathIsRefused",
     {{"public/tables/named.sql", "CREATE TABLE misnamed (id int);\n"}},
     "",
     "CREATE TABLE kept (id int);\n",
     "INSERT INTO kept VALUES (1);\n",
     Expect::Refused, "public/tables/misnamed.sql"},
    {"DefaultPrivilegesDroppedWhileATableIsCreated",
     {{"pg_global/roles/dp_reader_{base}.sql", "CREATE ROLE dp_reader_{base};\n"},
      {"public/tables/fresh.sql", "CREATE TABLE fresh (id int);\n"}},
     "CREATE ROLE dp_reader_{base};\n"
     "ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT ON TABLES TO dp_reader_{base};\n"},
    {"DefaultPrivilegesDeclaredWithTables",
     {{"pg_global/roles/dq_reader_{base}.sql", "CREATE ROLE dq_reader_{base};\n"},
      {"public/default_privileges.sql",
       "ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT ON TABLES TO dq_reader_{base};\n"},
      {"public/tables/fresh.sql", "CREATE TABLE fresh (id int);\n"}},
     "",
     "CREATE ROLE dq_reader_{base};\nCREATE TABLE fresh (id int);\n"
     "GRANT SELECT ON fresh TO dq_reader_{base};\n",
     "INSERT INTO fresh VALUES (1);\n"},
    {"GrantsWrittenInUpperCase",
     {{"pg_global/roles/ug_reader_{base}.sql", "CREATE ROLE ug_reader_{base};\n"},
      {"public/schema.sql",
       "CREATE SCHEMA public AUTHORIZATION pg_database_owner;\n"
       "COMMENT ON SCHEMA public IS 'standard public schema';\n"
       "-- Everyone may look.\nGRANT USAGE ON SCHEMA public TO PUBLIC;\n"
       "GRANT USAGE ON SCHEMA public TO ug_reader_{base};\n"},
      {"public/tables/books.sql", "CREATE TABLE books (id int);\nGRANT SELECT ON books TO ug_reader_{base};\n"}},
     "",
     "CREATE ROLE ug_reader_{base};\nCREATE TABLE books (id int);\n",
     "INSERT INTO books VALUES (1);\n",
     Expect::Converges, "", nullptr,
     "select has_schema_privilege('public', 'public', 'usage') and has_schema_privilege('ug_reader_{base}', "
     "'public', 'usage') and has_table_privilege('ug_reader_{base}', 'books', 'select')"},
    {"PublicSchemaGivenToARoleInItsFile",
     {{"pg_global/roles/po_owner_{base}.sql", "CREATE ROLE po_owner_{base};\n"},
      {"public/schema.sql",
       "CREATE SCHEMA IF NOT EXISTS public;\nALTER SCHEMA public OWNER TO po_owner_{base};\n"
       "COMMENT ON SCHEMA public IS 'standard public schema';\nGRANT USAGE ON SCHEMA public TO PUBLIC;\n"},
      {"public/tables/books.sql", "CREATE TABLE books (id int);\n"}},
     "",
     "CREATE ROLE po_owner_{base};\nCREATE TABLE books (id int);\n",
     "INSERT INTO books VALUES (1);\n",
     Expect::Converges, "", nullptr,
     "select nspowner = 'po_owner_{base}'::regrole from pg_namespace where nspname = 'public'"},
    // The preflight makes the schema (an extension lives there), so the
    // file's CREATE SCHEMA IF NOT EXISTS makes nothing: its owner is given
    // all the same.
    {"SchemaThePreflightMakesGetsTheOwnerItsFileNames",
     {{"../config/preflight.sql",
       "CREATE SCHEMA IF NOT EXISTS app;\nCREATE EXTENSION IF NOT EXISTS citext WITH SCHEMA app;\n"},
      {"pg_global/roles/so_owner_{base}.sql", "CREATE ROLE so_owner_{base} NOLOGIN;\n"},
      {"public/schema.sql", "CREATE SCHEMA IF NOT EXISTS public;\nGRANT USAGE ON SCHEMA public TO PUBLIC;\n"},
      {"app/schema.sql", "CREATE SCHEMA IF NOT EXISTS app AUTHORIZATION so_owner_{base};\n"},
      {"app/tables/t.sql", "CREATE TABLE app.t (id int, e app.citext);\n"}},
     "CREATE SCHEMA IF NOT EXISTS app;\nCREATE EXTENSION IF NOT EXISTS citext WITH SCHEMA app;\n",
     "CREATE ROLE so_owner_{base} NOLOGIN;\nCREATE SCHEMA IF NOT EXISTS app AUTHORIZATION so_owner_{base};\n"
     "CREATE TABLE app.t (id int, e app.citext);\n",
     "INSERT INTO app.t VALUES (1, 'a');\n",
     Expect::Converges, "", nullptr,
     "select nspowner = 'so_owner_{base}'::regrole from pg_namespace where nspname = 'app'"},
    {"OwnWorkAfterARunThatDidNotConverge",
     {{"public/tables/parents.sql", "CREATE TABLE parents (id serial PRIMARY KEY);\n"},
      {"public/tables/children.sql",
       "CREATE TABLE children (id bigserial PRIMARY KEY, parent int REFERENCES parents);\n"},
      {"public/functions/tag_new_tables.sql", kTagNewTables}},
     // Outside kelm: every new table gets a comment the repository lacks.
     kTagNewTablesTrigger, "", "", Expect::ConvergesOnTheSecondApply},
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

enum class Base { Empty, Existing };

class HandWrittenScenario : public ::testing::TestWithParam<std::tuple<Row, Base>> {};

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

TEST_P(HandWrittenScenario, ConvergesOrIsRefusedUpFront) {
    const auto& [row, base_kind] = GetParam();
    const std::string base_name = (base_kind == Base::Empty ? "empty_" : "existing_") + std::to_string(getpid());
    ScratchDatabase db("hws");
    load_sql(db.name(), for_base(row.setup, base_name));
    if (base_kind == Base::Existing) {
        load_sql(db.name(), for_base(row.existing, base_name));
        load_sql(db.name(), row.rows);
    }
    auto row_count = [&] {
        return db.run("select coalesce(sum((xpath('/row/c/text()', query_to_xml(format('select count(*) as c "
                      "from %I.%I', schemaname, tablename), false, true, '')))[1]::text::int), 0) "
                      "from pg_tables where schemaname not in ('pg_catalog', 'information_schema', 'kelm')");
    };
    const std::string rows_before = row_count();

    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    for (const auto& [path, text] : row.files) dir.write("schema/" + for_base(path, base_name), for_base(text, base_name));

    if (row.expect == Expect::Refused) {
        const std::string dump = schema_dump(db.name());
        auto planned = run_kelm("plan", tree, db.name());
        EXPECT_EQ(planned.exit_code, 1) << planned.out << planned.err;
        EXPECT_TRUE(contains(planned.err, row.message)) << planned.err;
        auto applied = run_kelm("apply", tree, db.name());
        EXPECT_EQ(applied.exit_code, 1) << applied.out << applied.err;
        EXPECT_TRUE(contains(applied.err, row.message)) << applied.err;
        // Nothing ran: not even kelm's own bookkeeping schema was made.
        EXPECT_EQ(schema_dump(db.name()), dump);
        return;
    }

    if (base_kind == Base::Existing && row.plan_excludes) {
        auto planned = run_kelm("plan", tree, db.name());
        EXPECT_EQ(planned.exit_code, 0) << planned.out << planned.err;
        EXPECT_FALSE(contains(planned.out, row.plan_excludes)) << planned.out;
    }

    auto first = run_kelm("apply", tree, db.name());
    if (row.expect == Expect::ConvergesOnTheSecondApply) {
        ASSERT_EQ(first.exit_code, 1) << first.out << first.err;
        EXPECT_TRUE(contains(first.err, "did not converge")) << first.err;
        auto finished = run_kelm("apply", tree, db.name());
        ASSERT_EQ(finished.exit_code, 0) << finished.out << finished.err;
        EXPECT_TRUE(contains(finished.out, "Applied and verified.")) << finished.out;
    } else {
        ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
        EXPECT_TRUE(contains(first.out, "Applied and verified.") || contains(first.out, "Verified (already converged)."))
            << first.out;
        EXPECT_EQ(first.err, "");
    }
    auto verified = run_kelm("verify", tree, db.name());
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    auto planned = run_kelm("plan", tree, db.name());
    EXPECT_EQ(planned.out, kNothing) << planned.err;
    auto again = run_kelm("apply", tree, db.name());
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_TRUE(again.out.starts_with("Verified (already converged).")) << again.out << again.err;
    EXPECT_EQ(row_count(), rows_before);
    if (row.holds) EXPECT_EQ(db.run(for_base(row.holds, base_name)), "t\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, HandWrittenScenario,
                         ::testing::Combine(::testing::ValuesIn(kRows), ::testing::Values(Base::Empty, Base::Existing)),
                         [](const ::testing::TestParamInfo<std::tuple<Row, Base>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Base::Empty ? "_OnAnEmptyDatabase"
                                                                            : "_OnAnExistingDatabase");
                         });

}  // namespace
}  // namespace kelm
