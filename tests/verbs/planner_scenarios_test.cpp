// The planner's promise, end to end: for a base database and a target
// database, the target exported as the repository, `kelm apply` on the base
// either converges (verify clean, nothing left to plan) or refuses before it
// runs anything. One row per way the promise was once broken.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

enum class Start {
    Shop,           // both sides: the example shop and a trigger function
    Empty,          // both sides: an empty database
    EmptyBase,      // the base is empty, the target is the shop
};

enum class Expect {
    Converges,       // apply exits 0, verify is clean, a second plan has nothing to do
    Refused,         // plan and apply refuse up front; the base is untouched
    FailsAtRunTime,  // apply fails inside the plan's transaction; the base is untouched
    Builds,          // a hand-written form: apply runs every statement and `check` holds
};

struct Scenario {
    const char* name;
    const char* base;    // run on the base database after the common start
    const char* target;  // run on the target database after the common start
    Expect expect = Expect::Converges;
    // Must appear in apply's standard error when it does not converge.
    const char* message = "";
    // Where both sides start.
    Start start = Start::Shop;
    // Applied with --phased (a greenfield build).
    bool phased = false;
    // A hand edit of the exported repository before applying.
    std::function<void(const fs::path& tree)> edit = nullptr;
    // A query on the base after applying that must print "t".
    const char* check = nullptr;
};

// Runs a script the way psql -f does, one statement per transaction, so that
// an enum value added by one statement can be used by the next.
void load(const std::string& database, const std::string& sql) {
    if (sql.empty()) return;
    TempDir dir;
    const fs::path file = dir.write("load.sql", sql);
    const auto& pg = scratch_pg();
    auto r = run_program({pg.get("BIN") + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d",
                          pg.socket_conninfo(database), "-f", file.string()});
    if (r.exit_code != 0) throw std::runtime_error("loading failed: " + r.err + "\nSQL: " + sql);
}

const std::string& shop_sql() {
    static const std::string sql = read_file(source_dir() / "examples/shop/build.sql");
    return sql;
}

const char* const kNothing = "Nothing to plan: the database matches the repository.\n";

// Reverses the order of the statements in one file (statements end a line
// with ";").
void reverse_statements(const fs::path& file) {
    const std::string text = read_file(file);
    std::vector<std::string> statements;
    std::string current;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size() - 1;
        current += text.substr(start, end - start + 1);
        if (end >= 1 && text[end - 1] == ';') {
            statements.push_back(current);
            current.clear();
        }
        start = end + 1;
    }
    ASSERT_GE(statements.size(), 2u) << text;
    std::string out;
    for (auto it = statements.rbegin(); it != statements.rend(); ++it) out += *it;
    std::ofstream(file, std::ios::binary) << out;
}

// Replaces the one occurrence of `from` in a file.
void replace_in_file(const fs::path& file, const std::string& from, const std::string& to) {
    std::string text = read_file(file);
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " in\n" << text;
    text.replace(at, from.size(), to);
    std::ofstream(file, std::ios::binary) << text;
}

// A role the whole cluster shares, created once whatever runs first (a test
// creating it at the same time makes the second one wait, then fail unique).
std::string cluster_role(const std::string& quoted) {
    return "do $$ begin create role " + quoted +
           " nologin; exception when duplicate_object or unique_violation then null; end $$;\n";
}

const char* const kTouch =
    "create function shop.touch() returns trigger language plpgsql as $$ begin return new; end $$;\n";

const Scenario kScenarios[] = {
    // Names holding a double quote are read as identifiers, not cut at the
    // first quote.
    {"IndexNamedWithAQuote",
     "create unique index \"ix\" on shop.customers (name);\n"
     "create index \"ix\"\"2\" on shop.customers (created_at);\n",
     "create unique index \"ix\" on shop.customers (name);\n"},
    {"TriggerNamedWithAQuote",
     "create trigger \"t\" before update on shop.orders for each row execute function shop.touch();\n"
     "create trigger \"t\"\"2\" before insert on shop.orders for each row execute function shop.touch();\n",
     "create trigger \"t\" before update on shop.orders for each row execute function shop.touch();\n"},
    {"ForeignKeyNamedWithAQuote",
     "alter table shop.orders add constraint \"fk\" foreign key (customer_id) references shop.customers (id);\n"
     "alter table shop.orders add constraint \"fk\"\"2\" foreign key (customer_id) references shop.customers (id);\n",
     "alter table shop.orders add constraint \"fk\" foreign key (customer_id) references shop.customers (id);\n"},
    {"SchemaOwnerNamedWithAQuote", "create schema s;\n", "create schema s authorization \"o\"\"wner\";\n"},

    // Names are names, whatever they hold: a dependent named with a tab, a
    // line break and a quote still blocks a drop.
    {"DependentNamedWithATabALineBreakAndAQuote",
     "create view shop.\"a\tb\" as select 1 as x;\ncreate view shop.\"c\nd\"\"e\" as select x from shop.\"a\tb\";\n",
     "create view shop.\"a\tb\" as select 1 as x;\ncreate view shop.\"c\nd\"\"e\" as select x from shop.\"a\tb\";\n",
     Expect::Refused, "drop view \"shop\".\"a\tb\" \u2014 depended on by view shop.\"c\nd\"\"e\"", Start::Shop, false,
     [](const fs::path& tree) { fs::remove(tree / "shop/views/a\tb.sql"); }},

    // A new table's key takes a name an index the repository keeps holds:
    // refused up front, not failing when the plan runs.
    {"NewKeyTakesTheNameOfAKeptIndex", "create index nt_pkey on shop.orders (id);\n",
     "create table shop.nt (id integer constraint nt_pkey primary key);\n", Expect::Refused,
     "create table \"shop\".\"nt\" \u2014 it takes the name \"nt_pkey\", which index \"shop\".\"nt_pkey\" holds",
     Start::Shop, false,
     [](const fs::path& tree) {
         std::ofstream(tree / "shop/indexes/nt_pkey.sql") << "create index \"nt_pkey\" on \"shop\".\"orders\" using btree (\"id\");\n";
     }},

    // Views and materialized views can be dropped; so can an enum together
    // with the composite type and the domain built on it.
    {"ViewDropped", "create view shop.v as select 1 as a;\n", ""},
    {"MaterializedViewDropped", "create materialized view shop.mv as select 1 as a;\n", ""},
    {"EnumDroppedWithItsCompositeAndDomain",
     "create type shop.e as enum ('a');\ncreate type shop.c as (x shop.e);\ncreate domain shop.d as shop.e;\n", ""},
    // Dropped together, a dependent goes first whatever its name.
    {"ViewDroppedWithTheViewOnIt", "create view shop.z as select 1 as a;\ncreate view shop.a as select a from shop.z;\n",
     ""},
    // A domain still in use is refused up front, not failed in the server.
    {"DomainInUseRefused", "create domain shop.dd as integer;\ncreate table shop.td (x shop.dd);\n",
     "create domain shop.dd as integer;\ncreate table shop.td (x shop.dd);\n", Expect::Refused,
     "drop domain \"shop\".\"dd\" \u2014 depended on by table shop.td", Start::Shop, false,
     [](const fs::path& tree) { fs::remove(tree / "shop/domains/dd.sql"); }},

    // No part of a change is left out.
    {"MaterializedViewChangedAndGranted", "create materialized view reporting.mv as select 1 as a;\n",
     "create materialized view reporting.mv as select 2 as a;\n"
     "grant select on reporting.mv to shop_reader;\n"},
    {"ViewGrantRevoked", "", "revoke select on reporting.open_orders from shop_reader;\n"},
    {"FunctionGrantRevoked", "grant execute on function shop.customer_total(bigint) to shop_reader;\n", ""},
    {"OverloadRemoved",
     "create function shop.f(integer) returns integer language sql as 'select 1';\n"
     "create function shop.f(text) returns integer language sql as 'select 2';\n",
     "create function shop.f(integer) returns integer language sql as 'select 1';\n"},
    {"TriggerRemoved",
     "create trigger t1 before update on shop.orders for each row execute function shop.touch();\n"
     "create trigger t2 before insert on shop.orders for each row execute function shop.touch();\n",
     "create trigger t1 before update on shop.orders for each row execute function shop.touch();\n"},
    {"TableCommentChanged", "", "comment on table shop.orders is 'Changed';\n"},
    {"ColumnCommentChanged", "", "comment on column shop.customers.email is 'Changed';\n"},
    {"ColumnAddedAndCommentChanged", "",
     "alter table shop.customers add column phone text;\n"
     "comment on column shop.customers.email is 'Changed';\n"},
    {"StatementSetInAnotherOrder",
     "alter default privileges in schema shop grant select on tables to shop_reader;\n"
     "alter default privileges in schema shop grant usage on sequences to shop_reader;\n",
     "alter default privileges in schema shop grant select on tables to shop_reader;\n"
     "alter default privileges in schema shop grant usage on sequences to shop_reader;\n",
     Expect::Converges, "", Start::Shop, false,
     [](const fs::path& tree) { reverse_statements(tree / "shop/default_privileges.sql"); }},

    {"MaterializedViewRecreatedWithItsIndex",
     "create materialized view shop.mv as select 1 as a;\ncreate index mv_a on shop.mv (a);\n",
     "create materialized view shop.mv as select 2 as a;\ncreate index mv_a on shop.mv (a desc);\n"},
    {"FunctionCommentRemoved", "comment on function shop.customer_total(bigint) is 'Sum';\n", ""},
    {"TriggerDroppedWithItsFunction",
     "create function shop.stamp() returns trigger language plpgsql as $$ begin return new; end $$;\n"
     "create trigger t before insert on shop.customers for each row execute function shop.stamp();\n",
     ""},
    {"ConstraintRenamedAndColumnAdded", "",
     "alter table shop.orders rename constraint orders_total_check to orders_total_nonnegative;\n"
     "alter table shop.orders add column note text;\n"},
    // What the plan drops and makes again loses its comment on the way,
    // though the comment itself is unchanged.
    {"CommentedCheckChanged", "comment on constraint orders_total_check on shop.orders is 'Never negative';\n",
     "alter table shop.orders drop constraint orders_total_check;\n"
     "alter table shop.orders add constraint orders_total_check check (total >= 1);\n"
     "comment on constraint orders_total_check on shop.orders is 'Never negative';\n"},
    {"CommentedCheckReplacedByAnother", "comment on constraint orders_total_check on shop.orders is 'Never negative';\n",
     "alter table shop.orders drop constraint orders_total_check;\n"
     "alter table shop.orders add constraint orders_total_positive check (total >= 1);\n"
     "comment on constraint orders_total_positive on shop.orders is 'Positive';\n"},
    {"CommentedCheckRenamed", "comment on constraint orders_total_check on shop.orders is 'Never negative';\n",
     "alter table shop.orders rename constraint orders_total_check to orders_total_nonnegative;\n"},
    {"CommentedExclusionConstraintChanged",
     "alter table shop.orders add constraint one_total exclude (total with =);\n"
     "comment on constraint one_total on shop.orders is 'One order per total';\n",
     "alter table shop.orders add constraint one_total exclude (total with =) where (total > 0);\n"
     "comment on constraint one_total on shop.orders is 'One order per total';\n"},
    {"CommentedViewLosesAColumn",
     "create view shop.v as select 1 as a, 2 as b;\ncomment on view shop.v is 'V';\n"
     "comment on column shop.v.a is 'A';\n",
     "create view shop.v as select 1 as a;\ncomment on view shop.v is 'V';\ncomment on column shop.v.a is 'A';\n"},
    {"CommentedIndexChanged",
     "create index orders_total_idx on shop.orders (total);\ncomment on index shop.orders_total_idx is 'I';\n",
     "create index orders_total_idx on shop.orders (total desc);\ncomment on index shop.orders_total_idx is 'I';\n"},
    {"CommentedTriggerChanged",
     "create trigger t1 before update on shop.orders for each row execute function shop.touch();\n"
     "comment on trigger t1 on shop.orders is 'T';\n",
     "create trigger t1 before insert on shop.orders for each row execute function shop.touch();\n"
     "comment on trigger t1 on shop.orders is 'T';\n"},
    {"CommentedPolicyChanged",
     "create policy p on shop.orders for select using (total > 0);\ncomment on policy p on shop.orders is 'P';\n",
     "create policy p on shop.orders for all using (total > 1);\ncomment on policy p on shop.orders is 'P';\n"},
    {"CommentedStatisticsChanged",
     "create statistics shop.st (dependencies) on status, total from shop.orders;\n"
     "comment on statistics shop.st is 'S';\n",
     "create statistics shop.st (ndistinct) on status, total from shop.orders;\n"
     "comment on statistics shop.st is 'S';\n"},
    {"CommentedForeignKeyChanged",
     "comment on constraint orders_customer_id_fkey on shop.orders is 'F';\n",
     "alter table shop.orders drop constraint orders_customer_id_fkey;\n"
     "alter table shop.orders add constraint orders_customer_id_fkey foreign key (customer_id) "
     "references shop.customers (id) on delete cascade;\n"
     "comment on constraint orders_customer_id_fkey on shop.orders is 'F';\n"},
    {"ViewWithAnInsteadOfTriggerLosesAColumn",
     "create view shop.v as select 1 as a, 2 as b;\n"
     "create trigger v_ins instead of insert on shop.v for each row execute function shop.touch();\n"
     "grant select on shop.v to shop_reader;\n",
     "create view shop.v as select 1 as a;\n"
     "create trigger v_ins instead of insert on shop.v for each row execute function shop.touch();\n"
     "grant select on shop.v to shop_reader;\n"},
    {"ViewWithARuleRenamesAColumn",
     "create table shop.rt (a integer);\ncreate view shop.v as select a from shop.rt;\n"
     "create rule v_ins as on insert to shop.v do instead insert into shop.rt values (new.a);\n",
     "create table shop.rt (a integer);\ncreate view shop.v as select a as b from shop.rt;\n"
     "create rule v_ins as on insert to shop.v do instead insert into shop.rt values (new.b);\n"},
    // What returns or holds a view's rows depends on the view: a view that
    // must be made anew is refused up front while they stay.
    {"ViewWhoseRowsAFunctionReturnsLosesAColumn",
     "create view shop.rv as select 1 as a, 2 as b;\n"
     "create function shop.rvs() returns setof shop.rv language sql as 'select * from shop.rv';\n",
     "create view shop.rv as select 2 as b, 1 as a;\n"
     "create function shop.rvs() returns setof shop.rv language sql as 'select * from shop.rv';\n",
     Expect::Refused, "live objects depend on it: function shop.rvs()"},
    {"ViewWhoseRowsATableHoldsLosesAColumn",
     "create view shop.rv as select 1 as a, 2 as b;\ncreate table shop.rvl (r shop.rv);\n",
     "create view shop.rv as select 2 as b;\ncreate table shop.rvl (r shop.rv);\n",
     Expect::Refused, "live objects depend on it: table shop.rvl"},
    // `create or replace` keeps a view's column types too: a view another
    // rests on is refused when one changes.
    {"ViewUnderAViewRetypesAColumn",
     "create view shop.tv as select id, total::integer as t from shop.orders;\n"
     "create view shop.tw as select t from shop.tv;\n",
     "create view shop.tv as select id, total::bigint as t from shop.orders;\n"
     "create view shop.tw as select t from shop.tv;\n",
     Expect::Refused,
     "the view's column \"t\" changes from integer to bigint, which `create or replace` cannot do, and live objects "
     "depend on it: view shop.tw"},
    {"CommentedAndGrantedFunctionChangesItsReturnType",
     "create function shop.g() returns integer language sql as 'select 1';\n"
     "comment on function shop.g() is 'G';\ngrant execute on function shop.g() to shop_reader;\n",
     "create function shop.g() returns bigint language sql as 'select 1::bigint';\n"
     "comment on function shop.g() is 'G';\ngrant execute on function shop.g() to shop_reader;\n"},
    {"CommentedMaterializedViewRecreated",
     "create materialized view shop.mv as select 1 as a;\ncomment on materialized view shop.mv is 'M';\n"
     "comment on column shop.mv.a is 'A';\n",
     "create materialized view shop.mv as select 2 as a;\ncomment on materialized view shop.mv is 'M';\n"
     "comment on column shop.mv.a is 'A';\n"},
    // A view's column defaults are set apart from its query; `create or
    // replace` keeps one the repository no longer has.
    {"ViewColumnDefaultRemovedWhileAViewDependsOnIt",
     "create view shop.v as select 1 as a;\nalter view shop.v alter column a set default 5;\n"
     "create view shop.w as select a from shop.v;\n",
     "create view shop.v as select 1 as a;\ncreate view shop.w as select a from shop.v;\n"},
    {"ViewColumnDefaultChanged",
     "create view shop.v as select 1 as a, 'x'::text as b;\nalter view shop.v alter column a set default 5;\n",
     "create view shop.v as select 1 as a, 'x'::text as b;\nalter view shop.v alter column b set default 'y';\n"},
    // The marks a key's index carries go with it when the key is dropped
    // and added anew.
    {"ReplicaIdentityKeyChanged",
     "create table shop.ri (a int not null, b int, constraint ri_a unique (a));\n"
     "alter table shop.ri replica identity using index ri_a;\n",
     "create table shop.ri (a int not null, b int, constraint ri_a unique (a) include (b));\n"
     "alter table shop.ri replica identity using index ri_a;\n"},
    {"ClusteredKeyChanged",
     "create table shop.cl (a int, b int, constraint cl_pkey primary key (a));\n"
     "alter table shop.cl cluster on cl_pkey;\n",
     "create table shop.cl (a int, b int, constraint cl_pkey primary key (a) include (b));\n"
     "alter table shop.cl cluster on cl_pkey;\n"},
    // Row security, storage parameters and persistence are altered in
    // place, the table and its rows kept.
    {"RowSecurityEnabledAndForced", "",
     "alter table shop.orders enable row level security;\nalter table shop.orders force row level security;\n"
     "create policy orders_all on shop.orders using (true);\n"},
    {"RowSecurityDisabled",
     "alter table shop.orders enable row level security;\nalter table shop.orders force row level security;\n", ""},
    {"StorageParametersChanged",
     "create table shop.sp (a int) with (fillfactor = 70, autovacuum_enabled = false);\n"
     "insert into shop.sp values (1);\n",
     "create table shop.sp (a int) with (fillfactor = 80, toast.autovacuum_enabled = false);\n"
     "insert into shop.sp values (1);\n",
     Expect::Converges, "", Start::Shop, false, nullptr, "select count(*) = 1 from shop.sp"},
    {"TableMadeUnloggedAndBack",
     "create table shop.ul (a int);\ninsert into shop.ul values (1);\ncreate unlogged table shop.lo (a int);\n",
     "create unlogged table shop.ul (a int);\ninsert into shop.ul values (1);\ncreate table shop.lo (a int);\n",
     Expect::Converges, "", Start::Shop, false, nullptr, "select count(*) = 1 from shop.ul"},
    // An object given to a role that held grants on it: those grants are
    // revoked before the owner changes, or they would be the new owner's
    // own privileges; what the old owner keeps is granted after.
    {"OwnerChangedToARoleThatHeldGrants",
     "create table shop.og (a int);\nalter table shop.og owner to shop_owner;\n"
     "grant select, insert on shop.og to shop_reader;\n",
     "create table shop.og (a int);\nalter table shop.og owner to shop_reader;\n"
     "grant select on shop.og to shop_owner;\n"},
    // Altered in place, its value kept: the next value follows the last one
    // by the new increment.
    {"SequenceOptionsChanged",
     "create sequence shop.sq;\nselect nextval('shop.sq') from generate_series(1, 3);\n"
     "create table shop.sqt (id int default nextval('shop.sq'));\n",
     "create sequence shop.sq as integer increment by 5 maxvalue 1000 cache 10 cycle;\n"
     "create table shop.sqt (id int default nextval('shop.sq'));\n",
     Expect::Converges, "", Start::Shop, false, nullptr,
     "select nextval('shop.sq') = 8 and (select seqmax = 1000 and seqcycle from pg_sequence "
     "where seqrelid = 'shop.sq'::regclass)"},
    // A parent's column properties reach its children and partitions unless
    // altered ONLY on it: the defaults, nullability, statistics and storage
    // the children declare themselves stay.
    {"ParentColumnPropertiesChangedUnderChildrenThatDeclareTheirOwn",
     "create table shop.par (a int default 1 not null, b text);\n"
     "create table shop.chi (a int default 2 not null, b text) inherits (shop.par);\n"
     "alter table shop.chi alter column b set statistics 10, alter column b set storage main;\n"
     "create table shop.pp (a int, k text default 'x') partition by list (a);\n"
     "create table shop.pp1 partition of shop.pp (k default 'y') for values in (1);\n"
     "insert into shop.pp values (1);\ninsert into shop.chi values (5);\n",
     "create table shop.par (a int default 3, b text);\n"
     "alter table shop.par alter column b set statistics 50, alter column b set storage external;\n"
     "create table shop.chi (a int default 2 not null, b text) inherits (shop.par);\n"
     "alter table only shop.chi alter column b set statistics 10, alter column b set storage main;\n"
     "create table shop.pp (a int, k text default 'z') partition by list (a);\n"
     "create table shop.pp1 partition of shop.pp (k default 'y') for values in (1);\n",
     Expect::Converges, "", Start::Shop, false, nullptr,
     "select (select attnotnull from pg_attribute where attrelid = 'shop.chi'::regclass and attname = 'a') and "
     "(select attstattarget = 10 and attstorage = 'm' from pg_attribute where attrelid = 'shop.chi'::regclass "
     "and attname = 'b') and (select pg_get_expr(adbin, adrelid) = '2' from pg_attrdef "
     "where adrelid = 'shop.chi'::regclass) and (select pg_get_expr(adbin, adrelid) = '''y''::text' "
     "from pg_attrdef where adrelid = 'shop.pp1'::regclass)"},
    // A parent's new default reaches the partitions and children that
    // follow it (a SERIAL over an existing key among them); those with
    // their own keep theirs, and the children of those follow them.
    {"DefaultsChangedOverPartitionsAndChildrenThatFollowThem",
     "create table shop.pd (id int not null, k int not null) partition by list (k);\n"
     "create table shop.pd1 partition of shop.pd for values in (1) partition by list (id);\n"
     "create table shop.pd1a partition of shop.pd1 for values in (1, 2, 3);\n"
     "create table shop.pd2 partition of shop.pd for values in (2);\n"
     "create table shop.ih (a int default 1, b text);\n"
     "create table shop.ih1 () inherits (shop.ih);\n"
     "create table shop.ih2 (a int default 5) inherits (shop.ih);\n"
     "create table shop.ih21 () inherits (shop.ih2);\n"
     "insert into shop.pd values (1, 1), (2, 2);\n",
     "create table shop.pd (id serial, k int not null) partition by list (k);\n"
     "create table shop.pd1 partition of shop.pd for values in (1) partition by list (id);\n"
     "create table shop.pd1a partition of shop.pd1 for values in (1, 2, 3);\n"
     "create table shop.pd2 partition of shop.pd (id default 0) for values in (2);\n"
     "create table shop.ih (a int default 2, b text default 'b');\n"
     "create table shop.ih1 () inherits (shop.ih);\n"
     "create table shop.ih2 (a int default 5) inherits (shop.ih);\n"
     "create table shop.ih21 () inherits (shop.ih2);\n"
     "alter table only shop.ih21 alter column b drop default;\n",
     Expect::Converges, "", Start::Shop, false, nullptr,
     "select string_agg(c.relname || '.' || a.attname || ':' || coalesce(pg_get_expr(d.adbin, d.adrelid), '-'), ',' "
     "order by c.relname, a.attname) = 'ih.a:2,ih.b:''b''::text,ih1.a:2,ih1.b:''b''::text,ih2.a:5,"
     "ih2.b:''b''::text,ih21.a:5,ih21.b:-,pd.id:nextval(''shop.pd_id_seq''::regclass),"
     "pd1.id:nextval(''shop.pd_id_seq''::regclass),pd1a.id:nextval(''shop.pd_id_seq''::regclass),pd2.id:0' "
     "from pg_class c join pg_namespace n on n.oid = c.relnamespace and n.nspname = 'shop' "
     "join pg_attribute a on a.attrelid = c.oid and a.attnum > 0 and a.attname in ('id', 'a', 'b') "
     "left join pg_attrdef d on d.adrelid = c.oid and d.adnum = a.attnum "
     "where c.relname in ('pd', 'pd1', 'pd1a', 'pd2', 'ih', 'ih1', 'ih2', 'ih21')"},
    {"PartitionsOwnDefaultChangedAndAnotherGoesBackToItsParents",
     "create table shop.pq (a int, b int default 1) partition by list (a);\n"
     "create table shop.pq1 partition of shop.pq (b default 2) for values in (1);\n"
     "create table shop.pq2 partition of shop.pq (b default 3) for values in (2) partition by list (b);\n"
     "create table shop.pq2x partition of shop.pq2 for values in (1, 2, 3);\n"
     "insert into shop.pq values (1), (2);\n",
     "create table shop.pq (a int, b int default 1) partition by list (a);\n"
     "create table shop.pq1 partition of shop.pq (b default 4) for values in (1);\n"
     "create table shop.pq2 partition of shop.pq for values in (2) partition by list (b);\n"
     "create table shop.pq2x partition of shop.pq2 for values in (1, 2, 3);\n",
     Expect::Converges, "", Start::Shop, false, nullptr,
     "select string_agg(c.relname || ':' || pg_get_expr(d.adbin, d.adrelid), ',' order by c.relname) = "
     "'pq:1,pq1:4,pq2:1,pq2x:1' from pg_attrdef d join pg_class c on c.oid = d.adrelid "
     "where c.relname like 'pq%'"},
    // An identity's sequence keeps its name through a table or column
    // rename (the old default), or was renamed by hand: renamed to what the
    // file says, the server's default when it names none.
    {"IdentitySequenceNamedOtherwise",
     "create table shop.idn (id int generated always as identity, v text);\ninsert into shop.idn (v) values ('a');\n"
     "alter sequence shop.idn_id_seq rename to idn_old_seq;\n"
     "create table shop.idm (id int generated always as identity, v text);\n",
     "create table shop.idn (id int generated always as identity, v text);\n"
     "create table shop.idm (id int generated always as identity (sequence name shop.idm_own), v text);\n",
     Expect::Converges, "", Start::Shop, false, nullptr,
     "select to_regclass('shop.idn_id_seq') is not null and to_regclass('shop.idm_own') is not null and "
     "(select count(*) = 1 from shop.idn)"},
    // A partition's first check: its element list follows PARTITION OF, and
    // the bound is no part of it.
    {"PartitionGainsItsFirstCheck",
     "create table shop.pq (k int, v int) partition by list (k);\n"
     "create table shop.pq1 partition of shop.pq for values in (1);\ninsert into shop.pq values (1, 5);\n",
     "create table shop.pq (k int, v int) partition by list (k);\n"
     "create table shop.pq1 partition of shop.pq (constraint pq1_v check (v > 0)) for values in (1);\n",
     Expect::Converges, "", Start::Shop, false, nullptr,
     "select exists (select 1 from pg_constraint where conname = 'pq1_v')"},
    // A partition's own index, then one on its partitioned table, whose copy
    // on the partition the server named after it (_idx1): built onto a new
    // database, the partition's comes first, or the copy would take its name.
    {"PartitionIndexBeforeItsParentsIndex", "",
     "create table shop.ord (k int) partition by range (k);\n"
     "create table shop.ord_2024 partition of shop.ord for values from (0) to (100);\n"
     "create index on shop.ord_2024 (k) where k > 0;\ncreate index idx_ord_k on shop.ord (k);\n"},
    // Revoking a privilege on the whole table revokes it on its columns too.
    {"TableGrantRevokedWhereAColumnGrantStays",
     "create table shop.cg (a int, b int);\ngrant select, update on shop.cg to shop_reader;\n"
     "grant select (a), update (b) on shop.cg to shop_reader;\n",
     "create table shop.cg (a int, b int);\ngrant update on shop.cg to shop_reader;\n"
     "grant select (a), update (b) on shop.cg to shop_reader;\n",
     Expect::Converges, "", Start::Shop, false, nullptr,
     "select has_column_privilege('shop_reader', 'shop.cg', 'a', 'select') and "
     "not has_column_privilege('shop_reader', 'shop.cg', 'b', 'select')"},
    {"ColumnAddedWithAGrantOnIt",
     "create table shop.ng (a int);\ninsert into shop.ng values (1);\n",
     "create table shop.ng (a int, b text);\ngrant select (b), update (a, b) on shop.ng to shop_reader;\n",
     Expect::Converges, "", Start::Shop, false, nullptr,
     "select has_column_privilege('shop_reader', 'shop.ng', 'b', 'select') and (select count(*) = 1 from shop.ng)"},
    {"SchemaAndSequenceGivenToTheirGrantee",
     "create schema og authorization shop_owner;\ngrant usage on schema og to shop_reader;\n"
     "create sequence og.s;\nalter sequence og.s owner to shop_owner;\ngrant usage on sequence og.s to shop_reader;\n",
     "create schema og authorization shop_reader;\n"
     "create sequence og.s;\nalter sequence og.s owner to shop_reader;\n"},
    // Only new enum values commit before the plan's transaction: a type's
    // owner change stays in it and goes when a later statement fails.
    {"TypeOwnerChangeBesideAStatementThatFails",
     "create type shop.tk as enum ('a');\nalter type shop.tk owner to \"o\"\"wner\";\n"
     "create table shop.tn (n int);\ninsert into shop.tn values (1), (2);\n",
     "create type shop.tk as enum ('a');\ncreate table shop.tn (n int);\ncreate unique index tn_u on shop.tn ((n * 0));\n",
     Expect::FailsAtRunTime, "could not create unique index"},
    // What the rows would reject is refused before anything runs: a column
    // added NOT NULL without a default to a table with rows, NOT NULL over
    // NULLs. With a default the rows take it.
    {"NotNullColumnAddedToATableWithRows",
     "create table shop.nn (a int);\ninsert into shop.nn values (1);\n",
     "create table shop.nn (a int, b int not null);\n", Expect::Refused,
     "column \"b\" is added NOT NULL without a default to table \"shop\".\"nn\", which holds rows"},
    {"NotNullOverNulls", "create table shop.nz (a int);\ninsert into shop.nz values (null);\n",
     "create table shop.nz (a int not null default 0);\n", Expect::Refused,
     "column \"a\" of table \"shop\".\"nz\" holds NULLs, which NOT NULL rejects"},
    {"IdentityAddedToATableWithChildren",
     "create table shop.ipar (a int);\ncreate table shop.ichi () inherits (shop.ipar);\n",
     "create table shop.ipar (a int, id bigint generated always as identity);\n"
     "create table shop.ichi () inherits (shop.ipar);\n",
     Expect::Refused,
     "column \"id\" is added as an identity column to table \"shop\".\"ipar\", which has partitions or child tables"},
    {"NotNullColumnWithADefaultAddedToATableWithRows",
     "create table shop.nd (a int);\ninsert into shop.nd values (1);\n",
     "create table shop.nd (a int, b int not null default 7);\n", Expect::Converges, "", Start::Shop, false, nullptr,
     "select b = 7 from shop.nd"},

    // Overloads of one name are created in the file's order, which is not
    // the order their SQL bodies call each other in.
    {"OverloadsCallingEachOther", "",
     "create function shop.total(a integer, b integer) returns integer language sql as 'select a + b';\n"
     "create function shop.total(a integer) returns integer language sql as 'select shop.total(a, 0)';\n"},
    {"OverloadCallingANewOverload",
     "create function shop.total(a integer) returns integer language sql as 'select a';\n",
     "create function shop.total(a integer, b integer) returns integer language sql as 'select a + b';\n"
     "create function shop.total(a integer) returns integer language sql as 'select shop.total(a, 0)';\n"},
    // A literal over several lines keeps the blanks before its line ends.
    {"MultiLineLiteralKeepsTheBlanksBeforeItsLineEnds", "create table shop.ml (a text);\n",
     "create table shop.ml (a text default E'p  \\r\\nq', b text, constraint ml_b check (b <> E'x \\ny'));\n",
     Expect::Converges, "", Start::Shop, false, nullptr,
     "with i as (insert into shop.ml (b) values ('z') returning a) select a = E'p  \\r\\nq' from i;"},
    // A partition's clone of its parent's trigger fires as the partition's
    // file says, and back.
    {"PartitionFiresItsParentsTriggerItsOwnWay",
     "create function shop.fill() returns trigger language plpgsql as 'begin return new; end';\n"
     "create table shop.ev (k int) partition by range (k);\n"
     "create table shop.ev1 partition of shop.ev for values from (0) to (10);\n"
     "create table shop.ev2 partition of shop.ev for values from (10) to (20);\n"
     "create trigger ev_fill before insert on shop.ev for each row execute function shop.fill();\n"
     "alter table shop.ev2 disable trigger ev_fill;\n",
     "create function shop.fill() returns trigger language plpgsql as 'begin return new; end';\n"
     "create table shop.ev (k int) partition by range (k);\n"
     "create table shop.ev1 partition of shop.ev for values from (0) to (10);\n"
     "create table shop.ev2 partition of shop.ev for values from (10) to (20);\n"
     "create trigger ev_fill before insert on shop.ev for each row execute function shop.fill();\n"
     "alter table shop.ev1 enable replica trigger ev_fill;\n",
     Expect::Converges, "", Start::Shop, false, nullptr,
     "select string_agg(c.relname || ':' || t.tgenabled::text, ',' order by c.relname) = 'ev:O,ev1:R,ev2:O' "
     "from pg_trigger t join pg_class c on c.oid = t.tgrelid where t.tgname = 'ev_fill';"},
    // Created by the plan, the partition's own firing waits for the trigger.
    {"PartitionCreatedFiringItsParentsTriggerItsOwnWay", "",
     "create function shop.fill() returns trigger language plpgsql as 'begin return new; end';\n"
     "create table shop.ev (k int) partition by range (k);\n"
     "create table shop.ev1 partition of shop.ev for values from (0) to (10);\n"
     "create trigger ev_fill before insert on shop.ev for each row execute function shop.fill();\n"
     "alter table shop.ev1 disable trigger ev_fill;\n",
     Expect::Converges, "", Start::Shop, false, nullptr,
     "select tgenabled = 'D' from pg_trigger where tgname = 'ev_fill' and tgrelid = 'shop.ev1'::regclass;"},
    // What hangs off a relation goes with it: made another kind of relation
    // under its name, its index or trigger is dropped with it, not after.
    // Rows are not a definition: a refreshed materialized view declared
    // WITH NO DATA is no difference, and keeps its rows.
    {"MaterializedViewDeclaredWithNoDataHoldsRows",
     "create materialized view shop.mvr as select 1 as x;\n",
     "create materialized view shop.mvr as select 1 as x with no data;\n",
     Expect::Converges, "", Start::Shop, false, nullptr,
     "select relispopulated from pg_class where oid = 'shop.mvr'::regclass"},
    {"MaterializedViewWithAnIndexBecomesAView",
     "create materialized view shop.mk as select id from shop.orders;\ncreate index mk_id on shop.mk (id);\n",
     "create view shop.mk as select id from shop.orders;\n"},
    {"ViewWithAnInsteadOfTriggerBecomesAMaterializedView",
     "create view shop.vk as select id from shop.orders;\n"
     "create trigger vk_ins instead of insert on shop.vk for each row execute function shop.touch();\n",
     "create materialized view shop.vk as select id from shop.orders;\n"},
    // Persistence is a clause of its own beside a sequence's options.
    {"SequenceMadeLogged", "create unlogged sequence shop.us;\n", "create sequence shop.us;\n",
     Expect::Converges, "", Start::Shop, false, nullptr,
     "select relpersistence = 'p' from pg_class where oid = 'shop.us'::regclass;"},
    {"SequenceMadeUnlogged", "create sequence shop.us;\n", "create unlogged sequence shop.us;\n",
     Expect::Converges, "", Start::Shop, false, nullptr,
     "select relpersistence = 'u' from pg_class where oid = 'shop.us'::regclass;"},
    // The server gives every clone a trigger's firing when the trigger is
    // made on the partitioned table, and when its firing is set there: a
    // partition that fires it its own way (at any depth), or that goes back
    // to its parent's way, is set after them.
    {"ParentsTriggerReplacedOverPartitionsThatFireItTheirOwnWay",
     "create function shop.fill() returns trigger language plpgsql as 'begin return new; end';\n"
     "create table shop.ev (k int) partition by range (k);\n"
     "create table shop.ev1 partition of shop.ev for values from (0) to (10) partition by range (k);\n"
     "create table shop.ev1a partition of shop.ev1 for values from (0) to (5);\n"
     "create table shop.ev1b partition of shop.ev1 for values from (5) to (10);\n"
     "create table shop.ev2 partition of shop.ev for values from (10) to (20);\n"
     "create trigger ev_fill before insert on shop.ev for each row execute function shop.fill();\n"
     "alter table shop.ev1 disable trigger ev_fill;\nalter table shop.ev1b enable replica trigger ev_fill;\n",
     "create function shop.fill() returns trigger language plpgsql as 'begin return new; end';\n"
     "create table shop.ev (k int) partition by range (k);\n"
     "create table shop.ev1 partition of shop.ev for values from (0) to (10) partition by range (k);\n"
     "create table shop.ev1a partition of shop.ev1 for values from (0) to (5);\n"
     "create table shop.ev1b partition of shop.ev1 for values from (5) to (10);\n"
     "create table shop.ev2 partition of shop.ev for values from (10) to (20);\n"
     "create trigger ev_fill before insert or update on shop.ev for each row execute function shop.fill();\n"
     "alter table shop.ev1 disable trigger ev_fill;\nalter table shop.ev1b enable replica trigger ev_fill;\n",
     Expect::Converges, "", Start::Shop, false, nullptr,
     "select string_agg(c.relname || ':' || t.tgenabled::text, ',' order by c.relname) = "
     "'ev:O,ev1:D,ev1a:D,ev1b:R,ev2:O' from pg_trigger t join pg_class c on c.oid = t.tgrelid "
     "where t.tgname = 'ev_fill';"},
    {"ParentsTriggerDisabledOverAPartitionThatFiresItItsOwnWay",
     "create function shop.fill() returns trigger language plpgsql as 'begin return new; end';\n"
     "create table shop.ev (k int) partition by range (k);\n"
     "create table shop.ev1 partition of shop.ev for values from (0) to (10);\n"
     "create table shop.ev2 partition of shop.ev for values from (10) to (20);\n"
     "create trigger ev_fill before insert on shop.ev for each row execute function shop.fill();\n",
     "create function shop.fill() returns trigger language plpgsql as 'begin return new; end';\n"
     "create table shop.ev (k int) partition by range (k);\n"
     "create table shop.ev1 partition of shop.ev for values from (0) to (10);\n"
     "create table shop.ev2 partition of shop.ev for values from (10) to (20);\n"
     "create trigger ev_fill before insert on shop.ev for each row execute function shop.fill();\n"
     "alter table shop.ev disable trigger ev_fill;\nalter table shop.ev1 enable trigger ev_fill;\n",
     Expect::Converges, "", Start::Shop, false, nullptr,
     "select string_agg(c.relname || ':' || t.tgenabled::text, ',' order by c.relname) = 'ev:D,ev1:O,ev2:D' "
     "from pg_trigger t join pg_class c on c.oid = t.tgrelid where t.tgname = 'ev_fill';"},
    {"ParentsTriggerDroppedWhereAPartitionFiredItItsOwnWay",
     "create function shop.fill() returns trigger language plpgsql as 'begin return new; end';\n"
     "create table shop.ev (k int) partition by range (k);\n"
     "create table shop.ev1 partition of shop.ev for values from (0) to (10);\n"
     "create trigger ev_fill before insert on shop.ev for each row execute function shop.fill();\n"
     "alter table shop.ev1 disable trigger ev_fill;\n",
     "create function shop.fill() returns trigger language plpgsql as 'begin return new; end';\n"
     "create table shop.ev (k int) partition by range (k);\n"
     "create table shop.ev1 partition of shop.ev for values from (0) to (10);\n",
     Expect::Converges, "", Start::Shop, false, nullptr,
     "select not exists (select 1 from pg_trigger where tgname = 'ev_fill');"},
    {"PartitionGoesBackToItsParentsFiring",
     "create function shop.fill() returns trigger language plpgsql as 'begin return new; end';\n"
     "create table shop.ev (k int) partition by range (k);\n"
     "create table shop.ev1 partition of shop.ev for values from (0) to (10);\n"
     "create trigger ev_fill before insert on shop.ev for each row execute function shop.fill();\n"
     "alter table shop.ev disable trigger ev_fill;\nalter table shop.ev1 enable always trigger ev_fill;\n",
     "create function shop.fill() returns trigger language plpgsql as 'begin return new; end';\n"
     "create table shop.ev (k int) partition by range (k);\n"
     "create table shop.ev1 partition of shop.ev for values from (0) to (10);\n"
     "create trigger ev_fill before insert on shop.ev for each row execute function shop.fill();\n"
     "alter table shop.ev disable trigger ev_fill;\n",
     Expect::Converges, "", Start::Shop, false, nullptr,
     "select string_agg(c.relname || ':' || t.tgenabled::text, ',' order by c.relname) = 'ev:D,ev1:D' "
     "from pg_trigger t join pg_class c on c.oid = t.tgrelid where t.tgname = 'ev_fill';"},
    // Blanks inside a literal are part of its value, in a default, a check
    // and a comment alike.
    {"LiteralsThatDifferOnlyInTheirBlanks",
     "create table shop.lb (a text default 'x y', b text, constraint lb_b check (b <> 'p q'));\n"
     "comment on column shop.lb.a is 'a b';\n",
     "create table shop.lb (a text default 'x  y', b text, constraint lb_b check (b <> 'p  q'));\n"
     "comment on column shop.lb.a is 'a  b';\n"},
    // An index over a routine replaced in place is rebuilt, a partitioned
    // one through its leaves: it would keep the old results otherwise.
    {"RoutineUnderAnIndexReplaced",
     "create function shop.norm(t text) returns text language sql immutable as 'select lower(t)';\n"
     "create table shop.ix (t text);\ncreate index ix_norm on shop.ix (shop.norm(t));\n"
     "create table shop.px (t text) partition by list (t);\n"
     "create table shop.px1 partition of shop.px default;\ncreate index px_norm on shop.px (shop.norm(t));\n"
     "insert into shop.ix values ('A');\ninsert into shop.px values ('A');\n",
     "create function shop.norm(t text) returns text language sql immutable as 'select upper(t)';\n"
     "create table shop.ix (t text);\ncreate index ix_norm on shop.ix (shop.norm(t));\n"
     "create table shop.px (t text) partition by list (t);\n"
     "create table shop.px1 partition of shop.px default;\ncreate index px_norm on shop.px (shop.norm(t));\n",
     Expect::Converges, "", Start::Shop, false, nullptr,
     "set enable_seqscan = off; select (select count(*) from shop.ix where shop.norm(t) = 'A') + "
     "(select count(*) from shop.px where shop.norm(t) = 'A') = 2;"},
    // Created together, the bodies are still checked once all exist: one the
    // server rejects fails the plan, and nothing of it stays.
    {"OverloadWithABodyTheServerRejects", "",
     "set check_function_bodies = off;\n"
     "create function shop.bad(a integer) returns integer language sql as 'select a::text';\n"
     "create function shop.bad(a text) returns integer language sql as 'select 1';\n",
     Expect::FailsAtRunTime, "return type mismatch"},
    // A partition's text lists no columns: a table that becomes one loses
    // none, and is refused for what does change, not as a column drop.
    {"TableBecomesAPartition",
     "create table shop.pp (k int not null) partition by range (k);\ncreate table shop.pp1 (k int not null);\n",
     "create table shop.pp (k int not null) partition by range (k);\n"
     "create table shop.pp1 partition of shop.pp for values from (0) to (20);\n",
     Expect::Refused, "the table's inheritance, partitioning, access method or tablespace changed"},
    // What a typed table, a partition or an inheriting table holds of its
    // own besides its columns is created with it.
    {"TypedTableAndPartitionWithColumnsOfTheirOwn", "",
     "create type shop.pt as (x int, y int);\ncreate table shop.tp of shop.pt (x with options not null default 0);\n"
     "create table shop.pp (k int, v text) partition by range (k);\n"
     "create table shop.pp1 partition of shop.pp (v default 'uno' not null) for values from (0) to (20);\n"
     "create table shop.par (x int default 1);\ncreate table shop.chi (z int) inherits (shop.par);\n"
     "alter table only shop.chi alter x set default 2;\nalter table shop.chi alter x set not null;\n"
     "alter table shop.par set (toast.autovacuum_enabled = false);\n"},
    // An object replaced by one of another kind under its name: the old one
    // goes before the new one takes the name.
    {"ObjectsReplacedByOthersOfTheirName",
     "create procedure shop.kp(a int) language sql as 'select 1';\ncreate view shop.kv as select 1 as a;\n"
     "create view shop.kw as select a from shop.kv;\ncreate domain shop.kd as int;\n"
     "create table shop.ku (email text);\ncreate unique index ku_email_key on shop.ku (email);\n",
     "create function shop.kp(a int) returns int language sql as 'select 1';\n"
     "create materialized view shop.kv as select 1 as a;\ncreate type shop.kd as enum ('x');\n"
     "create table shop.ku (email text, constraint ku_email_key unique (email));\n"},
    // A relation's rules are dropped and created anew, their comments kept.
    {"RuleChanged",
     "create table shop.ru (a int);\ncreate rule ru_skip as on insert to shop.ru where new.a < 0 do instead nothing;\n"
     "comment on rule ru_skip on shop.ru is 'skip';\n",
     "create table shop.ru (a int);\ncreate rule ru_skip as on insert to shop.ru where new.a < 1 do instead nothing;\n"
     "comment on rule ru_skip on shop.ru is 'skip';\n"},
    // A materialized view's column properties are altered in place, its
    // rows and what depends on it kept.
    {"MaterializedViewColumnPropertiesChanged",
     "create materialized view shop.mvp as select 1 as n, 'x'::text as t;\n"
     "alter materialized view shop.mvp alter column t set storage main;\n"
     "create view shop.over_mvp as select n from shop.mvp;\n",
     "create materialized view shop.mvp as select 1 as n, 'x'::text as t;\n"
     "alter materialized view shop.mvp alter column n set statistics 100;\n"
     "alter materialized view shop.mvp alter column n set (n_distinct = 5);\n"
     "alter materialized view shop.mvp alter column t set storage main;\n"
     "create view shop.over_mvp as select n from shop.mvp;\n"},
    // Emptied out of band, a materialized view the file makes with rows
    // cannot be queried: that is a difference, made good.
    {"MaterializedViewEmptiedOutOfBand",
     "create materialized view shop.mvd as select 2 as n;\nrefresh materialized view shop.mvd with no data;\n",
     "create materialized view shop.mvd as select 2 as n;\n",
     Expect::Converges, "", Start::Shop, false, nullptr, "select n = 2 from shop.mvd"},
    // A partition's copy of its parent's trigger or index goes with the
    // parent: no dependent of what the plan drops.
    {"PartitionedTablesTriggerAndIndexLeaveTheirFunctions",
     "create table shop.pt (k int, v text) partition by range (k);\n"
     "create table shop.pt1 partition of shop.pt for values from (0) to (10);\n"
     "create function shop.f1() returns trigger language plpgsql as $$ begin return new; end $$;\n"
     "create trigger pt_stamp before insert on shop.pt for each row execute function shop.f1();\n"
     "create function shop.norm(text) returns text language sql immutable return lower($1);\n"
     "create index pt_norm on shop.pt (shop.norm(v));\n",
     "create table shop.pt (k int, v text) partition by range (k);\n"
     "create table shop.pt1 partition of shop.pt for values from (0) to (10);\n"
     "create function shop.f2() returns trigger language plpgsql as $$ begin return new; end $$;\n"
     "create trigger pt_stamp before insert on shop.pt for each row execute function shop.f2();\n"},
    // A check added NOT VALID stands beside the CREATE TABLE: added,
    // validated and changed (its comment kept) like the others.
    {"UnvalidatedCheckAdded", "", "alter table shop.orders add constraint orders_small check (total < 1e6) not valid;\n"},
    {"UnvalidatedCheckValidated", "alter table shop.orders add constraint orders_small check (total < 1e6) not valid;\n",
     "alter table shop.orders add constraint orders_small check (total < 1e6);\n"},
    {"UnvalidatedCheckChanged",
     "alter table shop.orders add constraint orders_small check (total < 1e6) not valid;\n"
     "comment on constraint orders_small on shop.orders is 'Small';\n",
     "alter table shop.orders add constraint orders_small check (total < 1e5) not valid;\n"
     "comment on constraint orders_small on shop.orders is 'Small';\n"},
    // A child's own check changed beside one it inherits, whose name comes
    // first.
    {"InheritingTablesOwnCheckChanged",
     "create table shop.ip (a integer, constraint a_pos check (a > 0));\n"
     "create table shop.ic (b integer, constraint z_b check (b > 0)) inherits (shop.ip);\n",
     "create table shop.ip (a integer, constraint a_pos check (a > 0));\n"
     "create table shop.ic (b integer, constraint z_b check (b > 1)) inherits (shop.ip);\n"},
    // What only a column default used goes with the default the plan
    // changes: a serial column's sequence, a function.
    {"SerialColumnLosesItsSequence", "create table shop.sd (a serial, b integer);\n",
     "create table shop.sd (a integer not null, b integer);\n"},
    {"CheckCallsAFunctionUnderItsNewName",
     "create function shop.is_pos(n integer) returns boolean language sql immutable as 'select n > 0';\n"
     "create table shop.ck (n integer constraint ck_n check (shop.is_pos(n)));\ninsert into shop.ck values (1);\n",
     "create function shop.is_positive(n integer) returns boolean language sql immutable as 'select n > 0';\n"
     "create table shop.ck (n integer constraint ck_n check (shop.is_positive(n)));\n"},
    {"FunctionOnlyDefaultsUsedDroppedWithThem",
     "create function shop.fd() returns integer language sql as 'select 1';\n"
     "create table shop.fdt (a integer default shop.fd(), b integer default shop.fd());\n",
     "create table shop.fdt (a integer default 2, b integer);\n"},
    // A new sequence numbering a column that holds rows goes on past them,
    // as the numbering it replaces did.
    {"SerialWrittenOverAKeyWithRows",
     "create table shop.sv (a integer primary key, b integer);\ninsert into shop.sv values (1, 1), (2, 2);\n",
     "create table shop.sv (a serial primary key, b integer);\n", Expect::Converges, "", Start::Shop, false, nullptr,
     "with i as (insert into shop.sv (b) values (3) returning a) select a = 3 from i;"},
    {"SequenceRenamedUnderAColumnWithRows",
     "create sequence shop.old_ids;\n"
     "create table shop.sr (a integer default nextval('shop.old_ids') primary key, b integer);\n"
     "insert into shop.sr (b) values (1), (2), (3), (4);\ndelete from shop.sr where a > 2;\n",
     "create sequence shop.new_ids;\n"
     "create table shop.sr (a integer default nextval('shop.new_ids') primary key, b integer);\n",
     Expect::Converges, "", Start::Shop, false, nullptr,
     // Past the numbers handed out before, not only past the rows kept.
     "with i as (insert into shop.sr (b) values (5) returning a) select a = 5 from i;"},
    // A new identity column's sequence takes the name of one the plan
    // drops: dropped first, or the server would name it otherwise.
    {"IdentityTakesTheNameOfADroppedSequence", "create sequence shop.nt_id_seq;\n",
     "create table shop.nt (id int generated always as identity);\n", Expect::Converges, "", Start::Shop, false,
     nullptr, "select pg_get_serial_sequence('shop.nt', 'id') = 'shop.nt_id_seq'"},
    // One new sequence for two tables' keys: past the largest of both.
    {"SequenceSharedByTwoTablesWithRows",
     "create table shop.s1 (a integer primary key);\ninsert into shop.s1 select generate_series(1, 10);\n"
     "create table shop.s2 (a integer primary key);\ninsert into shop.s2 values (1), (2);\n",
     "create sequence shop.shared;\n"
     "create table shop.s1 (a integer default nextval('shop.shared') primary key);\n"
     "create table shop.s2 (a integer default nextval('shop.shared') primary key);\n",
     Expect::Converges, "", Start::Shop, false, nullptr,
     "with i as (insert into shop.s2 default values returning a) select a = 11 from i;"},
    // A serial column's sequence takes its table's owner with it.
    {"OwnerOfATableWithASerialColumnChanged", "create table shop.so (id serial primary key);\n",
     "create table shop.so (id serial primary key);\nalter table shop.so owner to \"o\"\"wner\";\n"},
    // A sequence tied to a column of another table: the new tie cuts the
    // old one, whichever table's change runs first.
    {"SequenceTiedToAnotherTablesColumn",
     "create table shop.ta (a int);\ncreate table shop.tb (b int);\ncreate sequence shop.tseq owned by shop.tb.b;\n",
     "create table shop.ta (a int);\ncreate table shop.tb (b int);\ncreate sequence shop.tseq owned by shop.ta.a;\n"},
    {"ConstraintsSwapNames",
     "alter table shop.orders add constraint c1 check (total < 1000);\n"
     "alter table shop.orders add constraint c2 check (total < 2000);\n"
     "comment on constraint c1 on shop.orders is 'One';\n",
     "alter table shop.orders add constraint c2 check (total < 1000);\n"
     "alter table shop.orders add constraint c1 check (total < 2000);\n"
     "comment on constraint c2 on shop.orders is 'One';\n"},
    // Where the whole change cannot be planned, nothing is.
    {"ColumnCollationChangedAndColumnAdded", "",
     "alter table shop.customers alter column name type text collate \"C\";\n"
     "alter table shop.customers add column phone text;\n",
     Expect::Refused, "alter table \"shop\".\"customers\" \u2014 column \"name\" changes beyond its nullability and default"},
    {"DomainChangedAndGranted", "create domain shop.d as integer;\n",
     "create domain shop.d as integer check (value > 0);\ngrant usage on domain shop.d to shop_reader;\n",
     Expect::Refused, "alter domain \"shop\".\"d\" \u2014 this kind has no `create or replace`"},
    {"DependedOnViewLosesAColumn",
     "create view shop.v as select 1 as a, 2 as b;\ncreate view shop.w as select a from shop.v;\n",
     "create view shop.v as select 1 as a;\ncreate view shop.w as select a from shop.v;\n", Expect::Refused,
     "alter view \"shop\".\"v\" \u2014 the view loses or renames a column, which `create or replace` cannot do, "
     "and live objects depend on it: view shop.w"},
    {"DependedOnFunctionChangesItsReturnType",
     "create function shop.g() returns integer language sql as 'select 1';\n"
     "create view shop.gv as select shop.g() as x;\n",
     "create function shop.g() returns bigint language sql as 'select 1::bigint';\n"
     "create view shop.gv as select shop.g() as x;\n",
     Expect::Refused,
     "alter function \"shop\".\"g\" \u2014 an overload is dropped (removed, or its result or parameters changed, "
     "which `create or replace` cannot do) and live objects depend on it: rule \"_RETURN\" on shop.gv"},

    // Phased builds keep every column clause and find the functions that
    // checks call.
    {"PhasedDefaultKeepsNotNullAndPrimaryKey", "",
     "create schema ph;\n"
     "create function ph.next_id() returns integer language sql as 'select 1';\n"
     "create table ph.t (id integer default ph.next_id() not null primary key, note text);\n",
     Expect::Converges, "", Start::Empty, true,
     [](const fs::path& tree) {
         std::ofstream(tree / "ph/tables/t.sql") << "create table \"ph\".\"t\" (\n"
                                                     "\t\"id\" integer default \"ph\".\"next_id\"() not null primary key,\n"
                                                     "\t\"note\" text\n"
                                                     ");\n";
     },
     "select attnotnull and exists (select from pg_constraint where conrelid = 'ph.t'::regclass and contype = 'p')"
     " from pg_attribute where attrelid = 'ph.t'::regclass and attname = 'id'"},
    {"PhasedOneLineTableDefault", "",
     "create schema ph;\n"
     "create function ph.next_id() returns integer language sql as 'select 1';\n"
     "create table ph.t (id integer default ph.next_id() not null);\n",
     Expect::Builds, "", Start::Empty, true,
     [](const fs::path& tree) {
         std::ofstream(tree / "ph/tables/t.sql") << "create table ph.t (id integer DEFAULT ph.next_id() not null);\n";
     },
     "select attnotnull and atthasdef from pg_attribute where attrelid = 'ph.t'::regclass and attname = 'id'"},
    {"PhasedChecksCallRepositoryFunctions", "",
     "create schema k;\n"
     "create function k.is_pos(integer) returns boolean language sql immutable as 'select $1 > 0';\n"
     "create table k.t (a integer check (k.is_pos(a)));\n"
     "create domain k.pos as integer check (k.is_pos(value));\n",
     Expect::Converges, "", Start::Empty, true},

    // Plans that the server would reject are planned soundly instead.
    {"EnumValueAddedAndUsedAsDefault", "",
     "alter type shop.order_status add value 'draft';\n"
     "alter table shop.orders alter column status set default 'draft';\n"},
    {"EnumLabelInsertedMidList", "", "alter type shop.order_status add value 'packed' before 'cancelled';\n"},
    {"EnumValueAddedAndCommentChanged", "",
     "alter type shop.order_status add value 'draft';\ncomment on type shop.order_status is 'Changed';\n",
     Expect::Refused,
     "alter type \"shop\".\"order_status\" \u2014 enum gains values but its owner, comment or grants changed too; "
     "not generated (use a change script)"},
    {"FunctionReturnTypeChanged", "create function shop.g() returns integer language sql as 'select 1';\n",
     "create function shop.g() returns bigint language sql as 'select 1::bigint';\n"},
    {"ViewLosesAColumn", "create view shop.v as select 1 as a, 2 as b;\n", "create view shop.v as select 1 as a;\n"},
    {"ViewRenamesAColumn", "create view shop.v as select 1 as a;\n", "create view shop.v as select 1 as b;\n"},
    {"FunctionGainsAnArgument", "create function shop.h(a integer) returns integer language sql as 'select a';\n",
     "create function shop.h(a integer, b integer) returns integer language sql as 'select a + b';\n"},

    // What the server keeps besides a definition's text is exported,
    // compared and planned: the index of a partitioned table stands for its
    // partitions' indexes, and a key's index has storage of its own.
    {"PartitionedTableIndexIndexesEveryPartition",
     "create table shop.pt (x int) partition by range (x);\n"
     "create table shop.pt1 partition of shop.pt for values from (0) to (10);\n"
     "create table shop.pt2 partition of shop.pt for values from (10) to (20);\n",
     "create table shop.pt (x int) partition by range (x);\n"
     "create table shop.pt1 partition of shop.pt for values from (0) to (10);\n"
     "create table shop.pt2 partition of shop.pt for values from (10) to (20);\n"
     "create index pt_x on shop.pt (x);\n",
     Expect::Converges, "", Start::Shop, false, nullptr,
     "select i.indisvalid and (select count(*) = 2 from pg_inherits h where h.inhparent = i.indexrelid) from "
     "pg_index i where i.indexrelid = 'shop.pt_x'::regclass"},
    {"PartitionedTableIndexLeftWithoutItsPartitionsIsADifference",
     "create table shop.pt (x int) partition by range (x);\n"
     "create table shop.pt1 partition of shop.pt for values from (0) to (10);\n"
     "create index pt_x on only shop.pt (x);\n",
     "create table shop.pt (x int) partition by range (x);\n"
     "create table shop.pt1 partition of shop.pt for values from (0) to (10);\n"
     "create index pt_x on shop.pt (x);\n",
     Expect::Converges, "", Start::Shop, false, nullptr,
     "select indisvalid from pg_index where indexrelid = 'shop.pt_x'::regclass"},
    {"KeyIndexOptionsChanged",
     "create table shop.f (id int, code int, constraint f_pkey primary key (id) with (fillfactor = 60),\n"
     "  constraint f_code unique (code));\ncreate table shop.g (f_id int references shop.f);\n",
     "create table shop.f (id int, code int, constraint f_pkey primary key (id) with (fillfactor = 70),\n"
     "  constraint f_code unique (code) with (fillfactor = 50));\ncreate table shop.g (f_id int references shop.f);\n",
     Expect::Converges, "", Start::Shop, false, nullptr,
     "select array_agg(c.reloptions::text order by c.relname) = array['{fillfactor=50}', '{fillfactor=70}'] "
     "from pg_class c where c.relname in ('f_pkey', 'f_code')"},
    {"KeyIndexOptionsRemoved",
     "create table shop.f (id int, constraint f_pkey primary key (id) with (fillfactor = 60));\n",
     "create table shop.f (id int, constraint f_pkey primary key (id));\n",
     Expect::Converges, "", Start::Shop, false, nullptr,
     "select reloptions is null from pg_class where relname = 'f_pkey'"},

    // What depends on an object that the plan replaces or re-creates does not
    // block it when the plan drops or replaces that too; what still depends
    // on it does, up front.
    {"FunctionReturnTypeChangedWhileItsViewIsDropped",
     "create function shop.g() returns integer language sql as 'select 1';\n"
     "create view shop.gv as select shop.g() as x;\n",
     "create function shop.g() returns bigint language sql as 'select 1::bigint';\n"},
    {"TriggerPointedAtARenamedFunction",
     "create function shop.old_touch() returns trigger language plpgsql as $$ begin return new; end $$;\n"
     "create trigger t before insert on shop.orders for each row execute function shop.old_touch();\n",
     "create function shop.new_touch() returns trigger language plpgsql as $$ begin return new; end $$;\n"
     "create trigger t before insert on shop.orders for each row execute function shop.new_touch();\n"},
    {"UniqueIndexUnderAForeignKeyChanged",
     "create table shop.k (code text);\ncreate unique index k_code on shop.k (code);\n"
     "create table shop.r (code text references shop.k (code));\n",
     "create table shop.k (code text);\ncreate unique index k_code on shop.k (code) with (fillfactor = 50);\n"
     "create table shop.r (code text references shop.k (code));\n",
     Expect::Refused,
     "alter index \"shop\".\"k_code\" \u2014 it is dropped and created anew, and live objects depend on it: table "
     "constraint r_code_fkey on shop.r"},
    // The same for a key written as a constraint of its table.
    {"KeyConstraintUnderAForeignKeyChanged",
     "create table shop.k (code text, constraint k_code unique (code));\n"
     "create table shop.r (code text references shop.k (code));\n",
     "create table shop.k (code text, constraint k_code unique nulls not distinct (code));\n"
     "create table shop.r (code text references shop.k (code));\n",
     Expect::Refused,
     "alter table \"shop\".\"k\" \u2014 constraint \"k_code\" is dropped and added anew, and live objects depend on "
     "it: table constraint r_code_fkey on shop.r"},
    // The server hands the old owner's own grants to the new owner: the
    // column grant the old owner keeps is made again.
    {"OwnerChangedOverTheOldOwnersColumnGrant",
     "create table shop.og (email text);\nalter table shop.og owner to shop_reader;\n"
     "grant select (email) on shop.og to shop_reader;\n",
     "create table shop.og (email text);\nalter table shop.og owner to shop_owner;\n"
     "grant select (email) on shop.og to shop_reader;\n",
     Expect::Converges, "", Start::Shop, false, nullptr,
     "select attacl::text = '{shop_reader=r/shop_owner}' from pg_attribute "
     "where attrelid = 'shop.og'::regclass and attname = 'email'"},
    // The server sets no storage parameter on a partitioned table's index:
    // the key is made anew with it.
    {"PartitionedTablesKeyGetsAStorageParameter",
     "create table shop.pk (id integer primary key) partition by range (id);\n"
     "create table shop.pk1 partition of shop.pk for values from (0) to (10);\ninsert into shop.pk values (1);\n",
     "create table shop.pk (id integer, constraint pk_pkey primary key (id) with (fillfactor = 70)) "
     "partition by range (id);\ncreate table shop.pk1 partition of shop.pk for values from (0) to (10);\n",
     Expect::Converges, "", Start::Shop, false, nullptr, "select count(*) = 1 from shop.pk"},
    // A constraint the rows break is refused before anything runs.
    {"CheckTheRowsBreak", "create table shop.cr (a integer);\ninsert into shop.cr values (0), (null);\n",
     "create table shop.cr (a integer check (a > 0));\n", Expect::Refused,
     "refusing to plan: constraint \"cr_a_check\" is added to table \"shop\".\"cr\", and rows there break it: mend "
     "the rows with a change script (execute_sql) first, or declare it NOT VALID in its file (a change script's "
     "constraint_add_not_valid adds it so)"},
    {"CheckTheRowsKeep", "create table shop.cr (a integer);\ninsert into shop.cr values (1), (null);\n",
     "create table shop.cr (a integer check (a > 0));\n"},
    {"UniqueKeyOverDuplicates", "create table shop.ur (a integer, b integer);\ninsert into shop.ur values (1, 1), (1, 1);\n",
     "create table shop.ur (a integer, b integer, unique (a, b));\n", Expect::Refused,
     "constraint \"ur_a_b_key\" is added to table \"shop\".\"ur\", and rows there break it"},
    {"UniqueKeyOverRowsWithNulls",
     "create table shop.ur (a integer, b integer);\ninsert into shop.ur values (1, null), (1, null);\n",
     "create table shop.ur (a integer, b integer, unique (a, b));\n"},
    {"ForeignKeyOverOrphans",
     "create table shop.fp (id integer primary key);\ncreate table shop.fr (p integer);\n"
     "insert into shop.fp values (1);\ninsert into shop.fr values (1), (2), (null);\n",
     "create table shop.fp (id integer primary key);\ncreate table shop.fr (p integer references shop.fp);\n",
     Expect::Refused, "constraint \"fr_p_fkey\" is added to table \"shop\".\"fr\", and rows there break it"},
    // A NOT NULL goes after the key or replica identity that needs it.
    {"PrimaryKeyRemovedFromAColumn", "create table shop.pk (id integer primary key);\n",
     "create table shop.pk (id integer);\n"},
    {"PrimaryKeyBecomesANullableUniqueKey", "create table shop.pk (a integer, b integer, primary key (a, b));\n",
     "create table shop.pk (a integer, b integer, unique (a, b));\n"},
    {"ReplicaIdentityMovesOffAColumnThatBecomesNullable",
     "create table shop.ri (a integer not null, b integer not null, constraint ri_b_key unique (b));\n"
     "create unique index ri_a on shop.ri (a);\nalter table shop.ri replica identity using index ri_a;\n",
     "create table shop.ri (a integer, b integer not null, constraint ri_b_key unique (b));\n"
     "alter table shop.ri replica identity using index ri_b_key;\n"},
    {"KeyConstraintChangedWithItsForeignKeyDropped",
     "create table shop.k (code text, constraint k_code unique (code));\n"
     "create table shop.r (code text references shop.k (code));\n",
     "create table shop.k (code text, constraint k_code unique nulls not distinct (code));\n"
     "create table shop.r (code text);\n"},
    {"UniqueIndexChangedWithItsForeignKeyDropped",
     "create table shop.k (code text);\ncreate unique index k_code on shop.k (code);\n"
     "create table shop.r (code text references shop.k (code));\n",
     "create table shop.k (code text);\ncreate unique index k_code on shop.k (code) with (fillfactor = 50);\n"
     "create table shop.r (code text);\n"},
    {"EnumCommentChanged", "", "comment on type shop.order_status is 'Changed';\n"},

    // Roles are the cluster's: existing ones are not created again.
    {"RolesAlreadyInTheCluster", "", "", Expect::Converges, "", Start::EmptyBase},
    {"RoleInTheClusterWithOtherAttributes", "",
     "do $$ begin create role scn_attrs; exception when duplicate_object then null; end $$;\n"
     "alter role scn_attrs nologin connection limit -1;\ncomment on role scn_attrs is null;\n"
     "create table shop.r (a integer);\ngrant select on shop.r to scn_attrs;\n",
     Expect::Converges, "", Start::Shop, false,
     [](const fs::path& tree) {
         std::ofstream(tree / "pg_global/roles/scn_attrs.sql", std::ios::app) << "comment on role scn_attrs is 'x';\n";
         replace_in_file(tree / "pg_global/roles/scn_attrs.sql", " nologin ", " login ");
         replace_in_file(tree / "pg_global/roles/scn_attrs.sql", "nobypassrls;", "nobypassrls connection limit 2;");
     }},
    {"RoleInTheClusterExpires", "",
     "do $$ begin create role scn_expires; exception when duplicate_object then null; end $$;\n"
     "alter role scn_expires valid until '2100-01-01';\ncreate table shop.r (a integer);\n"
     "grant select on shop.r to scn_expires;\n",
     Expect::Refused,
     "create role \"scn_expires\" \u2014 the role exists in the cluster already with a VALID UNTIL date that the "
     "repository does not declare, and ALTER ROLE cannot remove one; declare it or clear it by hand",
     Start::Shop, false,
     [](const fs::path& tree) {
         replace_in_file(tree / "pg_global/roles/scn_expires.sql", " valid until '2100-01-01 00:00:00+00'", "");
     }},

    // A role this database does not use is declared by hand with the date
    // it already expires at, spelled otherwise than the server prints it.
    {"RoleInTheClusterExpiresAsDeclared", "",
     "do $$ begin create role scn_until login valid until '2100-01-01'; exception when duplicate_object then null; "
     "end $$;\n",
     Expect::Converges, "", Start::Shop, false,
     [](const fs::path& tree) {
         std::ofstream(tree / "pg_global/roles/scn_until.sql") << "CREATE ROLE scn_until LOGIN VALID UNTIL '2100-01-01';\n";
     }},

    // Nor is a membership between roles it does not use ever exported: the
    // cluster holds it, or the plan grants it once.
    {"MembershipOfRolesTheDatabaseDoesNotUse", "",
     "do $$ begin create role scn_m_group; exception when duplicate_object then null; end $$;\n"
     "do $$ begin create role scn_m_user login; exception when duplicate_object then null; end $$;\n",
     Expect::Converges, "", Start::Shop, false,
     [](const fs::path& tree) {
         std::ofstream(tree / "pg_global/roles/scn_m_group.sql") << "CREATE ROLE scn_m_group;\n";
         std::ofstream(tree / "pg_global/roles/scn_m_user.sql") << "CREATE ROLE scn_m_user LOGIN;\n";
         std::ofstream(tree / "pg_global/role_memberships.sql", std::ios::app) << "GRANT scn_m_group TO scn_m_user;\n";
     }},

    // A role the repository grants to but does not declare is the
    // cluster's: no plan could drop it while the grant stands.
    {"UndeclaredRoleTheRepositoryGrantsTo", "",
     "do $$ begin create role scn_undeclared; exception when duplicate_object then null; end $$;\n"
     "create table shop.g (a integer);\ngrant select on shop.g to scn_undeclared;\n",
     Expect::Converges, "", Start::Shop, false,
     [](const fs::path& tree) { fs::remove(tree / "pg_global/roles/scn_undeclared.sql"); }},

    // A statement the server rejects is named next to the server's message.
    {"RunTimeFailureNamesTheStatement",
     "insert into shop.customers (email, name) values ('a@example.org', 'A');\n"
     "insert into shop.orders (customer_id, total) select id, 5 from shop.customers;\n",
     "alter table shop.orders add constraint orders_total_min check (total >= 10);\n", Expect::FailsAtRunTime,
     "table \"shop\".\"orders\""},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class PlannerScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(PlannerScenario, ConvergesOrRefusesUpFront) {
    const Scenario& s = GetParam();
    ScratchDatabase base("pbase");
    ScratchDatabase target("ptarget");
    const std::string shop = cluster_role("\"o\"\"wner\"") + shop_sql() + kTouch;
    load(base.name(), (s.start == Start::Shop ? shop : "") + s.base);
    load(target.name(), (s.start == Start::Empty ? cluster_role("\"o\"\"wner\"") : shop) + s.target);

    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    export_repository(target.name(), tree);
    if (s.edit) s.edit(tree);
    // What the base was, for the rows that must leave it untouched.
    const fs::path before = dir.path() / "before";
    const bool untouched = s.expect == Expect::Refused || s.expect == Expect::FailsAtRunTime;
    if (untouched) export_repository(base.name(), before);
    // The repository is all that is left of the target: a database still
    // using its roles would be another database of the cluster, whose roles
    // kelm does not alter.
    const std::string target_dump = s.expect == Expect::Converges ? schema_dump(target.name()) : "";
    psql("drop database \"" + target.name() + "\"");

    std::vector<std::string> flags;
    if (s.phased) flags.push_back("--phased");
    auto applied = run_kelm("apply", tree, base.name(), flags);
    switch (s.expect) {
        case Expect::Converges: {
            ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
            auto verified = run_kelm("verify", tree, base.name());
            EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
            auto again = run_kelm("plan", tree, base.name());
            EXPECT_EQ(again.exit_code, 0) << again.err;
            EXPECT_EQ(again.out, kNothing);
            // A second apply has nothing to do and finds no drift.
            auto reapplied = run_kelm("apply", tree, base.name(), flags);
            EXPECT_EQ(reapplied.exit_code, 0) << reapplied.out << reapplied.err;
            EXPECT_TRUE(reapplied.out.starts_with("Verified (already converged).")) << reapplied.out;
            if (s.check) {
                EXPECT_EQ(base.run(s.check), "t\n");
            }
            // The catalog, not only kelm's view of it, is the target's.
            EXPECT_EQ(schema_dump(base.name(), {"-N", "kelm"}), target_dump);
            break;
        }
        case Expect::Builds: {
            EXPECT_FALSE(applied.err.starts_with("error:")) << applied.out << applied.err;
            EXPECT_EQ(base.run(s.check), "t\n");
            break;
        }
        case Expect::Refused: {
            auto planned = run_kelm("plan", tree, base.name(), flags);
            EXPECT_EQ(planned.exit_code, 1) << planned.out;
            EXPECT_NE(planned.err.find(s.message), std::string::npos) << planned.err;
            [[fallthrough]];
        }
        case Expect::FailsAtRunTime: {
            EXPECT_EQ(applied.exit_code, 1) << applied.out;
            EXPECT_NE(applied.err.find(s.message), std::string::npos) << applied.err;
            auto untouched = run_kelm("verify", before, base.name());
            EXPECT_EQ(untouched.exit_code, 0) << untouched.out << untouched.err;
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PlannerScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelm
