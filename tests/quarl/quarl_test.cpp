// quarl against the scratch cluster: the fixture database that uses every
// kind of object, round trips through its own export, exclusions, extension
// schemas and failures.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pg_query.h>
#include <pg_query/pg_query.pb-c.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "compare/file_statements.hpp"
#include "compare/table_analysis.hpp"
#include "model/object.hpp"
#include "model/tree.hpp"
#include "support/support.hpp"

namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;  // relative path -> content

// The search resumes after the inserted text, so a replacement that itself contains from is not
// scanned again. Example: with prefix "qrl42_", "ROLE_app, ROLE_owner" becomes "qrl42_app,
// qrl42_owner".
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

fs::path quarl_binary() { return bin_dir() / "quarl"; }

// Connects over the scratch cluster's Unix socket as its superuser; run_quarl adds the output
// directory last.
std::vector<std::string> socket_args(const std::string& db) {
    const auto& pg = scratch_pg();
    return {quarl_binary().string(), "-h", pg.socket_dir(), "-p", pg.port(), "-U", pg.superuser(), "-d", db};
}

// The output directory is quarl's final positional argument, after every flag.
ProgramResult run_quarl(std::vector<std::string> args, const fs::path& out) {
    args.push_back(out.string());
    return run_program(args);
}

// Keys are paths relative to root, so trees read from different directories compare equal.
// Directories themselves are not entries.
Tree read_tree(const fs::path& root) {
    Tree t;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) t[fs::relative(e.path(), root).string()] = read_file(e.path());
    }
    return t;
}

// Exports `db` into a fresh directory and returns the tree.
Tree export_tree(const std::string& db, const TempDir& dir, std::vector<std::string> extra = {}) {
    // Extra flags go after the connection flags and before the output directory.
    auto args = socket_args(db);
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run_quarl(args, dir.path());
    // A failed export is reported, but the tree is still read, so the comparisons show what was
    // written.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return read_tree(dir.path());
}

// Collects every path that is missing from actual, differs in content, or is extra in actual.
void expect_same_tree(const Tree& expected, const Tree& actual) {
    std::vector<std::string> problems;
    for (const auto& [path, text] : expected) {
        auto it = actual.find(path);
        if (it == actual.end()) {
            problems.push_back("missing " + path);
        } else if (it->second != text) {
            problems.push_back("differs " + path + ":\n--- expected\n" + text + "--- actual\n" + it->second);
        }
    }
    for (const auto& [path, text] : actual) {
        if (!expected.count(path)) problems.push_back("extra " + path + ":\n" + text);
    }
    // Only the first eight problems are raised as failures.
    for (size_t i = 0; i < problems.size() && i < 8; ++i) ADD_FAILURE() << problems[i];
}

// Runs units of SQL on a database in rounds: a unit that fails is tried
// again in the next round, until all succeed or a round makes no progress.
void load_in_rounds(const std::string& db, const std::vector<std::pair<std::string, std::string>>& units,
                    bool check_function_bodies) {
    // One connection serves all rounds, so the session settings made below hold for every unit.
    PGconn* c = PQconnectdb(scratch_pg().socket_conninfo(db).c_str());
    ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    // Runs one unit. Commands, row results and empty input all count as success, and on failure
    // the server's message is stored when error is given.
    auto exec = [&](const std::string& sql, std::string* error) {
        PGresult* r = PQexec(c, sql.c_str());
        ExecStatusType st = PQresultStatus(r);
        bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY;
        if (!ok && error) *error = PQresultErrorMessage(r);
        PQclear(r);
        return ok;
    };
    // Only warnings and worse reach the client, which keeps notices out of the test log.
    exec("set client_min_messages = warning", nullptr);
    // With body checking off, a function whose body refers to objects not yet created can be made
    // in the first round.
    if (!check_function_bodies) exec("set check_function_bodies = off", nullptr);
    std::vector<std::pair<std::string, std::string>> pending = units;
    // Example: a unit for a view on t, then one for table t. Round one creates t and keeps the
    // view pending; round two creates the view and the list empties.
    while (!pending.empty()) {
        std::vector<std::pair<std::string, std::string>> next;
        std::string errors;
        for (const auto& u : pending) {
            std::string error;
            if (!exec(u.second, &error)) {
                next.push_back(u);
                errors += u.first + ": " + error;
            }
        }
        // No unit succeeded in this round, so any later round would repeat it; the errors of all
        // remaining units are reported.
        if (next.size() == pending.size()) {
            // FAIL returns from the function, so the connection is closed first.
            PQfinish(c);
            FAIL() << "no progress loading " << db << ":\n" << errors;
        }
        pending = std::move(next);
    }
    PQfinish(c);
}

// Splits with the real parser and cuts each statement out of the script by its location and
// length, so the text is kept byte for byte. On a split error the result is freed before the
// exception carries its message.
std::vector<std::string> split_statements(const std::string& script) {
    PgQuerySplitResult r = pg_query_split_with_parser(script.c_str());
    std::vector<std::string> out;
    if (r.error) {
        std::string msg = r.error->message;
        pg_query_free_split_result(r);
        throw std::runtime_error("splitting fixture: " + msg);
    }
    for (int i = 0; i < r.n_stmts; ++i) {
        out.push_back(script.substr(r.stmts[i]->stmt_location, r.stmts[i]->stmt_len));
    }
    pg_query_free_split_result(r);
    return out;
}

// The fixture's roles, unique to this process; dropped when the test ends
// (after the databases, which are declared later and so destroyed first).
class FixtureRoles {
public:
    // The process id in the prefix keeps the role names of concurrent test processes apart. The
    // role script is run with every ROLE_ replaced.
    FixtureRoles() : prefix_("qrl" + std::to_string(getpid()) + "_") {
        psql(text(read_file(source_dir() / "tests/quarl/fixture_roles.sql")));
    }
    // A destructor must not throw, so a failed drop is swallowed.
    ~FixtureRoles() {
        try {
            psql("drop role if exists " + name("login") + ", " + name("app") + ", " + name("reader") + ", " +
                 name("owner"));
        } catch (...) {
        }
    }
    // The fixture scripts write ROLE_ wherever a role name goes.
    std::string text(const std::string& sql) const { return replace_all(sql, "ROLE_", prefix_); }
    // Returns the prefixed role name in double quotes, the form the exported files use.
    std::string name(const std::string& role) const { return "\"" + prefix_ + role + "\""; }
    const std::string& prefix() const { return prefix_; }

private:
    std::string prefix_;
};

// Members are built in declaration order and destroyed in reverse, so the roles exist before db1
// is made and outlive it. t1 holds the export of db1 made in SetUp.
class QuarlFixture : public ::testing::Test {
protected:
    FixtureRoles roles;
    ScratchDatabase db1{"quarl_fx"};
    TempDir t1_dir;
    Tree t1;

    // Reads the fixture script with the role prefix applied, split into single statements.
    std::vector<std::string> fixture_statements() const {
        return split_statements(roles.text(read_file(source_dir() / "tests/quarl/fixture.sql")));
    }

    void SetUp() override {
        std::vector<std::pair<std::string, std::string>> units;
        // Each unit uses the statement as both its label and its SQL.
        for (const auto& s : fixture_statements()) units.emplace_back(s, s);
        // In order, each statement must succeed at once.
        PGconn* c = PQconnectdb(scratch_pg().socket_conninfo(db1.name()).c_str());
        ASSERT_EQ(PQstatus(c), CONNECTION_OK);
        for (const auto& u : units) {
            PGresult* r = PQexec(c, u.second.c_str());
            // Only PGRES_COMMAND_OK is accepted, so each fixture statement must be a command that
            // returns no rows.
            ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << u.second << "\n" << PQresultErrorMessage(r);
            PQclear(r);
        }
        PQfinish(c);
        // A database-level setting belongs to kelm.toml, not to the tree.
        db1.run("alter database \"" + db1.name() + "\" set timezone to 'UTC'");
        // t1 is the reference tree the other tests compare against.
        t1 = export_tree(db1.name(), t1_dir);
        ASSERT_FALSE(t1.empty());
    }
};

// The kind of a tree file from its place in the layout.
std::optional<kelm::ObjectKind> kind_of(const std::string& path) {
    // A kind stored as one named file matches a path that ends in "/" plus that name and is longer
    // than it. A kind stored in a directory matches when "/dir/" occurs in the path. The first
    // kind in all_object_kinds that matches wins.
    for (auto k : kelm::all_object_kinds()) {
        if (auto f = kelm::kind_file(k); f && path.size() > f->size() && path.ends_with("/" + std::string(*f))) {
            return k;
        }
        if (auto d = kelm::kind_directory(k); d && path.find("/" + std::string(*d) + "/") != std::string::npos) {
            return k;
        }
    }
    return std::nullopt;
}

// kelm refuses a repository file holding statements for another object than
// its own: the exporter's form of every kind must pass.
TEST_F(QuarlFixture, EveryFileHoldsOnlyWhatBelongsInIt) {
    // The whole exported tree, read as kelm reads a repository, must pass the placement check
    // without throwing.
    EXPECT_NO_THROW(kelm::check_statement_placement(kelm::read_schema_tree(t1_dir.path())));
}

// Checks the layout, formatting and lexical form of every file, then that the fixture covered
// every object kind.
TEST_F(QuarlFixture, EveryKindIsWrittenInNormalFormAndParses) {
    std::set<kelm::ObjectKind> kinds;
    for (const auto& [path, text] : t1) {
        SCOPED_TRACE(path);
        auto k = kind_of(path);
        ASSERT_TRUE(k.has_value());
        kinds.insert(*k);
        // One final newline, no carriage returns, no trailing blanks.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        EXPECT_FALSE(text.ends_with("\n\n"));
        EXPECT_EQ(text.find('\r'), std::string::npos);
        EXPECT_EQ(text.find(" \n"), std::string::npos);
        EXPECT_EQ(text.find("\t\n"), std::string::npos);
        // Each file must parse as a whole.
        PgQueryParseResult parsed = pg_query_parse(text.c_str());
        EXPECT_EQ(parsed.error, nullptr) << (parsed.error ? parsed.error->message : "") << "\n" << text;
        pg_query_free_parse_result(parsed);
        // Keywords and unquoted identifiers are lower case.
        PgQueryScanResult scan = pg_query_scan(text.c_str());
        ASSERT_EQ(scan.error, nullptr);
        // The scan result is a protobuf buffer, unpacked here to walk its tokens.
        auto* tokens = pg_query__scan_result__unpack(nullptr, scan.pbuf.len,
                                                     reinterpret_cast<const uint8_t*>(scan.pbuf.data));
        for (size_t i = 0; i < tokens->n_tokens; ++i) {
            const auto* t = tokens->tokens[i];
            // A word is any keyword, or an identifier token not opened by a double quote; quoted
            // identifiers may hold upper case.
            bool word = t->keyword_kind != PG_QUERY__KEYWORD_KIND__NO_KEYWORD ||
                        (t->token == PG_QUERY__TOKEN__IDENT && text[t->start] != '"');
            if (!word) continue;
            std::string w = text.substr(t->start, t->end - t->start);
            EXPECT_TRUE(std::none_of(w.begin(), w.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) << w;
        }
        pg_query__scan_result__free_unpacked(tokens, nullptr);
        pg_query_free_scan_result(scan);
        // No system schema, no database setting, only this test's roles.
        EXPECT_FALSE(path.starts_with("pg_catalog/") || path.starts_with("information_schema/") ||
                     path.starts_with("pg_toast/"));
        EXPECT_EQ(text.find("alter database"), std::string::npos);
        if (path.starts_with("pg_global/roles/")) {
            EXPECT_TRUE(path.starts_with("pg_global/roles/" + roles.prefix()));
        }
        EXPECT_EQ(text.find("scram_user"), std::string::npos);
    }
    // Every kind was seen at least once, so the fixture exercises all of them.
    EXPECT_EQ(kinds.size(), kelm::kObjectKindCount);
    // The bookkeeping schema is exported like any other.
    EXPECT_TRUE(t1.count("kelm/tables/deployments.sql"));
    // The tree reads with the reader kelm uses for both sides.
    auto objects = kelm::read_schema_tree(t1_dir.path());
    // The reader yields one object per file in the tree.
    EXPECT_EQ(objects.size(), t1.size());
}

// The shapes that kelm's text rules cut out of the exported definitions.
TEST_F(QuarlFixture, DefinitionsHaveTheFormsTheTextRulesRead) {
    // customers.sql is cut apart by the same text functions the planner uses. The expected counts
    // and positions follow from the fixture's definition of the table.
    const std::string& table = t1.at("app/tables/customers.sql");
    auto columns = kelm::column_definition_texts(table);
    ASSERT_EQ(columns.size(), 6u);
    EXPECT_EQ(columns[1].name, "email");
    // The definition keeps the type's quotes and the default's cast in the exported spelling.
    EXPECT_EQ(columns[2].definition, "\"text\" not null default 'anon'::\"text\"");
    EXPECT_EQ(kelm::column_default_text(columns[2].definition), "'anon'::\"text\"");
    auto shapes = kelm::table_column_shapes(table);
    ASSERT_EQ(shapes.size(), 6u);
    EXPECT_EQ(shapes[0].type_text, "int4");
    EXPECT_FALSE(shapes[0].nullable);
    auto constraints = kelm::table_constraint_texts(table);
    ASSERT_EQ(constraints.size(), 3u);
    EXPECT_EQ(constraints[0].name, "customers_email_key");
    EXPECT_EQ(constraints[0].definition, "unique (\"email\")");
    // The primary key is listed after the two other constraints.
    EXPECT_EQ(constraints[2].contype, 'p');
    EXPECT_EQ(kelm::primary_key_columns(table), std::vector<std::string>{"id"});
    EXPECT_EQ(kelm::column_comment_statement(table, "email"),
              "comment on column \"app\".\"customers\".\"email\" is 'contact address';");
    // Owner and grant statements follow the create table, each on a line of its own.
    EXPECT_NE(table.find("\nalter table \"app\".\"customers\" owner to " + roles.name("owner") + ";\n"),
              std::string::npos);
    EXPECT_NE(table.find("\ngrant insert, select on table \"app\".\"customers\" to " + roles.name("app") + ";\n"),
              std::string::npos);

    // Properties outside the element list, set again by statements of their
    // own; a standalone index carries its marks in its own file.
    const std::string m = "alter table \"app\".\"measurements\" ";
    // Compression stays in the column's own definition, unlike the properties checked next.
    EXPECT_NE(t1.at("app/tables/measurements.sql")
                  .find("\t\"payload\" \"text\" compression lz4,\n\t\"readings\" \"text\",\n"),
              std::string::npos);
    // These follow the closing parenthesis in a fixed order: storage, statistics, options, replica
    // identity, clustering.
    EXPECT_NE(t1.at("app/tables/measurements.sql")
                  .find(");\n" + m + "alter column \"readings\" set storage plain;\n" + m +
                        "alter column \"tag\" set statistics 500;\n" + m +
                        "alter column \"tag\" set (\"n_distinct\"='100', \"n_distinct_inherited\"='-0.5');\n" + m +
                        "replica identity using index \"measurements_pkey\";\n" + m +
                        "cluster on \"measurements_pkey\";\n"),
              std::string::npos)
        << t1.at("app/tables/measurements.sql");
    EXPECT_NE(t1.at("app/tables/scratch.sql").find("alter table \"app\".\"scratch\" replica identity full;\n"),
              std::string::npos);
    EXPECT_NE(t1.at("app/indexes/orders_customer_ticket_idx.sql")
                  .find(";\nalter table \"app\".\"orders\" cluster on \"orders_customer_ticket_idx\";\n"),
              std::string::npos);
    // Clustering on a standalone index is written only in that index's file.
    EXPECT_EQ(t1.at("app/tables/orders.sql").find("cluster"), std::string::npos);
    // An index column's statistics target addresses the column by its position.
    EXPECT_NE(t1.at("app/indexes/order_totals_doubled_idx.sql")
                  .find(";\nalter index \"app\".\"order_totals_doubled_idx\" alter column 1 set statistics 50;\n"),
              std::string::npos)
        << t1.at("app/indexes/order_totals_doubled_idx.sql");
    EXPECT_NE(t1.at("app/materialized_views/order_totals.sql")
                  .find(";\nalter materialized view \"app\".\"order_totals\" alter column \"total\" set statistics "
                        "40;\n"),
              std::string::npos)
        << t1.at("app/materialized_views/order_totals.sql");
    // A view column's default is the view's own, apart from its query.
    EXPECT_NE(t1.at("app/views/big_orders.sql")
                  .find(";\nalter view \"app\".\"big_orders\" alter column \"total\" set default 101;\n"),
              std::string::npos)
        << t1.at("app/views/big_orders.sql");
    // An identity column's sequence has no file: its name (when not the
    // server's own choice), comment and grants are in its table's.
    const std::string& bookings = t1.at("app/tables/bookings.sql");
    EXPECT_NE(bookings.find("generated by default as identity (sequence name \"app\".\"booking_ids\" increment by 2 "
                            "cycle)"),
              std::string::npos)
        << bookings;
    EXPECT_NE(bookings.find("\ncomment on sequence \"app\".\"booking_ids\" is 'booking numbers';\n"),
              std::string::npos)
        << bookings;
    EXPECT_NE(bookings.find("\ngrant usage on sequence \"app\".\"booking_ids\" to " + roles.name("app") + ";\n"),
              std::string::npos)
        << bookings;
    EXPECT_NE(t1.at("app/tables/orders.sql")
                  .find("\ngrant select on sequence \"app\".\"orders_id_seq\" to " + roles.name("reader") + ";\n"),
              std::string::npos)
        << t1.at("app/tables/orders.sql");
    // orders' sequence keeps the server's own name, so no sequence name clause is written.
    EXPECT_EQ(t1.at("app/tables/orders.sql").find("sequence name"), std::string::npos);
    // An inherited column takes its parent's storage: written for the parent only.
    EXPECT_NE(t1.at("app/tables/base_items.sql").find("alter column \"label\" set storage main;\n"),
              std::string::npos);
    EXPECT_EQ(t1.at("app/tables/special_items.sql").find("set storage"), std::string::npos);
    // What an inherited column or a partition's column has of its own: its
    // default and NOT NULL; and a table's TOAST parameters.
    EXPECT_NE(t1.at("app/tables/special_items.sql")
                  .find(";\nalter table only \"app\".\"special_items\" alter column \"label\" set default "
                        "'special'::\"text\";\nalter table \"app\".\"special_items\" alter column \"label\" set not null;\n"),
              std::string::npos)
        << t1.at("app/tables/special_items.sql");
    // A partition's own default is set with alter table only, like an inherited column's.
    EXPECT_NE(t1.at("app/tables/regions_eu.sql")
                  .find("\nalter table only \"app\".\"regions_eu\" alter column \"region\" set default 'eu'::\"text\";\n"),
              std::string::npos)
        << t1.at("app/tables/regions_eu.sql");
    // A materialized view clustered on one of its indexes says so in that
    // index's file.
    EXPECT_NE(t1.at("app/indexes/order_totals_customer_idx.sql")
                  .find(";\nalter materialized view \"app\".\"order_totals\" cluster on \"order_totals_customer_idx\";\n"),
              std::string::npos)
        << t1.at("app/indexes/order_totals_customer_idx.sql");
    // A typed table names its type; its columns are the type's.
    EXPECT_TRUE(t1.at("app/tables/typed_pairs.sql")
                    .starts_with("create table \"app\".\"typed_pairs\" of \"app\".\"point_pair\" (\n\t\"x\" with "
                                 "options not null default 0,\n\tconstraint \"typed_pairs_pkey\" primary key (\"x\")\n);\n"))
        << t1.at("app/tables/typed_pairs.sql");
    // With no options or constraints of its own, a typed table is a single create statement naming
    // its type.
    EXPECT_TRUE(t1.at("app/tables/loose_pairs.sql")
                    .starts_with("create table \"app\".\"loose_pairs\" of \"app\".\"point_pair\";\n"))
        << t1.at("app/tables/loose_pairs.sql");
    EXPECT_NE(t1.at("app/tables/base_items.sql").find(" with (toast.\"autovacuum_enabled\"='false');\n"),
              std::string::npos)
        << t1.at("app/tables/base_items.sql");
    // A partitioned table's column storage is written for the parent and not for the partition
    // regions_other.
    EXPECT_NE(t1.at("app/tables/regions.sql").find("alter column \"code\" set storage main;\n"), std::string::npos);
    EXPECT_EQ(t1.at("app/tables/regions_other.sql").find("set storage"), std::string::npos);

    // Labels come back in declared order, not sorted, with the doubled quote undone.
    EXPECT_EQ(kelm::enum_labels(t1.at("app/types/mood.sql")),
              (std::vector<std::string>{"sad", "ok", "it's fine"}));
    EXPECT_TRUE(t1.at("app/schema.sql")
                    .starts_with("create schema if not exists \"app\" authorization " + roles.name("owner") + ";\n"));
    EXPECT_TRUE(t1.at("app/indexes/orders_placed_idx.sql").starts_with("create index \"orders_placed_idx\" on "));
    EXPECT_TRUE(t1.at("app/indexes/orders_customer_ticket_idx.sql")
                    .starts_with("create unique index \"orders_customer_ticket_idx\" on "));
    // Only the first 100 characters are compared, which reach into the references clause.
    EXPECT_EQ(t1.at("app/foreign_keys/order_lines.sql").substr(0, 100),
              std::string("alter table\t\t\"app\".\"order_lines\"\n"
                          "\tadd constraint\t\"order_lines_order_fkey\" foreign key (\"order_id\") references ")
                  .substr(0, 100));
    // Both overloads of add share one file, separated by a blank line.
    const std::string& fn = t1.at("app/functions/add.sql");
    EXPECT_TRUE(fn.starts_with("create function \"app\".\"add\"(\"a\" integer, \"b\" integer)\n"));
    EXPECT_NE(fn.find("\n\ncreate function \"app\".\"add\"(\"a\" numeric, \"b\" numeric)\n"), std::string::npos);
    EXPECT_NE(fn.find("revoke execute on function \"app\".\"add\"(\"a\" numeric, \"b\" numeric) from public;"),
              std::string::npos);
    // The triggers of one table share a file, separated by blank lines.
    EXPECT_NE(t1.at("app/triggers/customers.sql").find("\n\ncreate trigger \"customers_touch_update\" "),
              std::string::npos);
    // Sorted by granted role, then member, bytewise.
    EXPECT_EQ(t1.at("pg_global/role_memberships.sql"),
              "grant \"pg_read_all_stats\" to " + roles.name("login") + ";\n" + "grant " + roles.name("app") +
                  " to " + roles.name("login") + " with admin option;\n" + "grant " + roles.name("reader") + " to " +
                  roles.name("app") + ";\n");
    // Each setting of a role is on its own line, with its value quoted.
    EXPECT_EQ(t1.at("pg_global/settings.sql"),
              "alter role " + roles.name("app") + " set \"search_path\" to 'app', '$user', 'public';\n" +
                  "alter role " + roles.name("app") + " set \"statement_timeout\" to '5000';\n" + "alter role " +
                  roles.name("app") + " set \"work_mem\" to '8MB';\n");
    // Default privileges go in the schema's file, naming both the owning role and the grantee.
    EXPECT_EQ(t1.at("app/default_privileges.sql"),
              "alter default privileges for role " + roles.name("app") +
                  " in schema \"app\" grant select on tables to " + roles.name("reader") + ";\n");
}

// Loads the exported files into an empty database and exports it again; the result must equal t1.
TEST_F(QuarlFixture, LoadingTheExportAndExportingAgainGivesTheSameTree) {
    ScratchDatabase db3{"quarl_reload"};
    std::vector<std::pair<std::string, std::string>> units;
    for (const auto& [path, text] : t1) {
        if (path.starts_with("pg_global/roles/")) continue;  // the cluster has them already
        units.emplace_back(path, text);
    }
    // The files come in path order, not dependency order, so they are loaded in rounds with
    // function body checks off.
    load_in_rounds(db3.name(), units, false);
    TempDir t3_dir;
    expect_same_tree(t1, export_tree(db3.name(), t3_dir));
}

// Running the fixture backwards, in rounds, must give the same tree as running it forwards.
TEST_F(QuarlFixture, CreationOrderDoesNotChangeTheTree) {
    ScratchDatabase db2{"quarl_reverse"};
    auto statements = fixture_statements();
    std::reverse(statements.begin(), statements.end());
    std::vector<std::pair<std::string, std::string>> units;
    for (const auto& s : statements) units.emplace_back(s, s);
    // Body checks stay on here, so the rounds alone must resolve the reversed order.
    load_in_rounds(db2.name(), units, true);
    TempDir t2_dir;
    expect_same_tree(t1, export_tree(db2.name(), t2_dir));
    // And the same database exports byte-identically twice.
    TempDir again;
    expect_same_tree(t1, export_tree(db1.name(), again));
}

// tovn is run in place on a copy of the export and must leave every file byte for byte as it was.
TEST_F(QuarlFixture, TovnLeavesTheExportUnchanged) {
    fs::path tovn = bin_dir() / "tovn";
    // The test is skipped rather than failed when the tool was not built.
    if (!fs::exists(tovn)) GTEST_SKIP() << "tovn is not built";
    TempDir copy;
    fs::copy(t1_dir.path(), copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    auto r = run_program({tovn.string(), "-d", copy.path().string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    expect_same_tree(t1, read_tree(copy.path()));
}

// The set of relative paths in a tree, for comparing which files exist.
std::set<std::string> paths(const Tree& t) {
    std::set<std::string> out;
    for (const auto& [p, _] : t) out.insert(p);
    return out;
}

TEST(QuarlExclusions, LeaveOutWhatTheyNameAndNothingElse) {
    ScratchDatabase db{"quarl_excl"};
    // Objects named like the exclusion patterns, next to ones that must survive.
    db.run(
        "create schema keep; create schema drop_me; create schema drop_too;"
        "create table keep.a (id int); create table keep.tmp_x (id int);"
        "create index tmp_idx on keep.a (id); create view keep.tmp_v as select 1 as one;"
        "create table drop_me.t (id int); create table drop_too.t (id int);"
        "create function keep.tmp_f() returns int language sql as 'select 1';");
    TempDir files;
    // Excludes every schema matching drop_*, the tables matching tmp_*, and the object tmp_v in
    // schema keep, of any kind.
    auto ex = files.write("exclusions.toml",
                          "schemas = [\"drop_*\"]\n"
                          "[[objects]]\nkind = \"table\"\nname = \"tmp_*\"\n"
                          "[[objects]]\nschema = \"keep\"\nname = \"tmp_v\"\n");
    TempDir all_dir, some_dir;
    Tree all = export_tree(db.name(), all_dir);
    Tree some = export_tree(db.name(), some_dir, {"--exclusions", ex.string()});
    std::set<std::string> expected = paths(all);
    for (const char* gone : {"keep/tables/tmp_x.sql", "keep/views/tmp_v.sql", "drop_me/schema.sql",
                             "drop_me/tables/t.sql", "drop_too/schema.sql", "drop_too/tables/t.sql"}) {
        // erase returns 1 only if the path was in the full export, so each excluded object existed
        // in the first place.
        EXPECT_EQ(expected.erase(gone), 1u) << gone;
    }
    EXPECT_EQ(paths(some), expected);
    // The index tmp_idx and the function tmp_f match the tmp_* name but are not tables, so the
    // table rule keeps them.
    EXPECT_TRUE(some.count("keep/indexes/tmp_idx.sql"));
    EXPECT_TRUE(some.count("keep/functions/tmp_f.sql"));

    // A file quarl cannot use is an error, and nothing is written.
    struct Case {
        std::string content, message;
    };
    // Each case holds the file content and part of the expected error: an unknown key, an unknown
    // kind, a non-string schema, and TOML that does not read.
    for (const Case& c : {Case{"colour = 1\n", "unknown key \"colour\""},
                          Case{"[[objects]]\nkind = \"tabel\"\n", "unknown kind \"tabel\""},
                          Case{"schemas = [1]\n", "schemas must be a string"},
                          Case{"schemas = [\n", "reading exclusions"}}) {
        auto bad = files.write("bad.toml", c.content);
        TempDir out;
        auto args = socket_args(db.name());
        args.insert(args.end(), {"--exclusions", bad.string()});
        auto r = run_quarl(args, out.path());
        EXPECT_EQ(r.exit_code, 1) << c.content;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Nothing is written when the exclusions file is rejected.
        EXPECT_TRUE(fs::is_empty(out.path()));
    }
}

TEST(QuarlExtensions, ExtensionObjectsNeverAppearAndTheirSchemasOnlyWhenAsked) {
    ScratchDatabase db{"quarl_ext"};
    // citext goes into schema ext and pgcrypto into the default schema; a table and a function use
    // them.
    db.run(
        "create schema ext; create extension citext schema ext; create extension pgcrypto;"
        "create table public.people (name ext.citext);"
        "create function public.hash(t text) returns text language sql "
        "as $$ select encode(public.digest(t, 'sha256'), 'hex') $$;");
    TempDir plain_dir, filtered_dir;
    Tree plain = export_tree(db.name(), plain_dir);
    Tree filtered = export_tree(db.name(), filtered_dir, {"--filter-extension-schemas"});
    // Without the flag the extension's schema ext is exported, but no extension object is; with
    // the flag, ext/schema.sql is left out too.
    EXPECT_EQ(paths(plain), (std::set<std::string>{"ext/schema.sql", "public/schema.sql", "public/tables/people.sql",
                                                   "public/functions/hash.sql"}));
    EXPECT_EQ(paths(filtered),
              (std::set<std::string>{"public/schema.sql", "public/tables/people.sql", "public/functions/hash.sql"}));
    // The table still names the extension type qualified with its schema.
    EXPECT_NE(filtered.at("public/tables/people.sql").find("\"ext\".\"citext\""), std::string::npos);
}

TEST(QuarlErrors, FailuresExplainThemselvesWithoutThePassword) {
    const auto& pg = scratch_pg();
    ScratchDatabase db{"quarl_err"};
    TempDir out;
    // A wrong password that must never appear in quarl's output.
    const std::string wrong = "Wrong-Secret-4711";
    // An empty password file, so no stored password can stand in for the one under test.
    std::map<std::string, std::string> no_passfile = {{"PGPASSFILE", "/dev/null"}};
    struct Case {
        std::string label;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        fs::path dir;
        int exit_code;
        std::string message;
    };
    fs::path q = quarl_binary();
    // Connects over TCP as the password-authenticated user with TLS off, so the password is what
    // decides each case.
    std::vector<std::string> tcp = {q.string(), "-h", pg.host(), "-p", pg.port(), "-U", pg.get("SCRAM_USER"),
                                    "-d", db.name(), "--sslmode", "disable"};
    auto with = [](std::vector<std::string> a, std::vector<std::string> more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    auto env = [&](std::map<std::string, std::string> e) {
        e.insert(no_passfile.begin(), no_passfile.end());
        return e;
    };
    // Exit code 2 marks a bad command line and 1 a failure at run time. Each case must fail before
    // anything is written.
    std::vector<Case> cases = {
        {"unreachable server", {q.string(), "-h", "127.0.0.1", "-p", "1", "-d", db.name()}, {}, out.path(), 1,
         "connecting to PostgreSQL: "},
        {"bad password flag", with(tcp, {"-W", wrong}), env({}), out.path(), 1, "password authentication failed"},
        {"bad PGPASSWORD", tcp, env({{"PGPASSWORD", wrong}}), out.path(), 1, "password authentication failed"},
        {"missing output directory", socket_args(db.name()), {}, out.path() / "nope", 1,
         "No such file or directory (os error 2)"},
        {"bad port", with(tcp, {"-p", "70000"}), {}, out.path(), 2, "invalid port"},
        // A database name is only a name, never a connection string.
        {"connection string as name", with(socket_args(db.name()), {"-d", "dbname=postgres"}), {}, out.path(), 1,
         "\"dbname=postgres\" does not exist"},
        {"no output directory", socket_args(db.name()), {}, fs::path(), 2, "no output directory given"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto args = c.args;
        // An empty dir means the output directory argument is left off.
        if (!c.dir.empty()) args.push_back(c.dir.string());
        std::vector<std::string> remove = {"PGPASSWORD"};
        // PGPASSWORD is removed from the child's environment unless the case sets it, so an
        // inherited password cannot decide the outcome.
        auto r = run_program(args, c.env, c.env.count("PGPASSWORD") ? std::vector<std::string>{} : remove);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(wrong), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find(wrong), std::string::npos);
        // The same output directory serves every case, so it must still be empty after each
        // failure.
        EXPECT_TRUE(fs::is_empty(out.path()));
    }

    // The right password from the environment works; a full directory is refused.
    auto ok = run_program(with(tcp, {out.path().string()}), env({{"PGPASSWORD", pg.get("SCRAM_PASSWORD")}}));
    // This export fills out, which is why the next run finds the directory not empty.
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_TRUE(fs::exists(out.path() / "public/schema.sql"));
    auto full = run_program(with(socket_args(db.name()), {out.path().string()}));
    EXPECT_EQ(full.exit_code, 1);
    EXPECT_NE(full.err.find("is not empty"), std::string::npos) << full.err;

    auto version = run_program({q.string(), "--version"});
    EXPECT_EQ(version.exit_code, 0);
    // --version prints exactly one line.
    EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1);
    EXPECT_TRUE(version.out.starts_with("quarl "));
}

// quarl connects through kelm's connection layer: kelm's sslmode words,
// kelm's certificate rules and anchors, and no password or service file.
TEST(QuarlConnection, KelmsRulesForTransportCertificatesAndPasswords) {
    const auto& pg = scratch_pg();
    // These cases need the scratch cluster to run with TLS.
    ASSERT_TRUE(pg.tls());
    ScratchDatabase db{"quarl_conn"};
    TempDir home;
    // libpq would take this as the CA for verify-ca; kelm's rules never do.
    fs::create_directories(home.path() / ".postgresql");
    // The cluster's CA is planted where libpq's verify-ca would look under HOME.
    fs::copy_file(pg.ca_file(), home.path() / ".postgresql" / "root.crt");
    auto passfile = home.write("pgpass", "*:*:*:" + pg.get("SCRAM_USER") + ":" + pg.get("SCRAM_PASSWORD") + "\n");
    // libpq reads a password file only when group and others cannot access it, so the file is
    // usable and is ignored only by kelm's rules.
    fs::permissions(passfile, fs::perms::owner_read | fs::perms::owner_write);
    const std::string password = pg.get("SCRAM_PASSWORD");
    struct Case {
        std::string label;
        std::vector<std::string> flags;
        std::map<std::string, std::string> env;
        int exit_code;
        std::string message;  // in standard error
    };
    auto tcp = [&](const std::string& host, std::vector<std::string> more) {
        std::vector<std::string> f{"-h", host, "-p", pg.port(), "-U", pg.get("SCRAM_USER"), "-d", db.name()};
        f.insert(f.end(), more.begin(), more.end());
        return f;
    };
    const std::map<std::string, std::string> with_password = {{"PGPASSWORD", password}};
    // The error text for an sslmode word kelm does not accept: the match is case-sensitive and
    // needs the hyphen.
    const std::string words = "expected one of disable, allow, prefer, require, verify-ca, verify-full";
    // Exit 2 marks rejected flags and 1 a failed connection. The verify-ca case fails because the
    // CA planted in HOME is not used, and the last case fails even though the password file holds
    // the right password.
    const std::vector<Case> cases = {
        {"require", tcp("127.0.0.1", {"--sslmode", "require"}), with_password, 0, ""},
        {"REQUIRE", tcp("127.0.0.1", {"--sslmode", "REQUIRE"}), with_password, 2, "invalid sslmode 'REQUIRE'"},
        {"verify_full", tcp("localhost", {"--sslmode", "verify_full", "--sslrootcert", pg.ca_file()}), with_password,
         2, words},
        {"empty", tcp("localhost", {"--sslmode", ""}), with_password, 2, words},
        {"PGSSLMODE Verify-Full", tcp("localhost", {"--sslrootcert", pg.ca_file()}),
         {{"PGPASSWORD", password}, {"PGSSLMODE", "Verify-Full"}}, 2, "(PGSSLMODE): " + words},
        {"verify-full", tcp("localhost", {"--sslmode", "verify-full", "--sslrootcert", pg.ca_file()}), with_password,
         0, ""},
        {"verify-full, an address the certificate does not name", tcp("127.1", {"--sslmode", "verify-full",
         "--sslrootcert", pg.ca_file()}), with_password, 1, "not valid for name"},
        {"verify-ca without a CA file: the system's anchors", tcp("127.0.0.1", {"--sslmode", "verify-ca"}),
         with_password, 1, "certificate"},
        {"require over a socket", {"-h", pg.socket_dir(), "-p", pg.port(), "-U", pg.superuser(), "-d", db.name(),
         "--sslmode", "require"}, {}, 1, "Unix-domain socket cannot carry TLS"},
        {"no password file", tcp("127.0.0.1", {"--sslmode", "require"}), {{"PGPASSFILE", passfile.string()}}, 1,
         "password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir out;
        std::vector<std::string> argv{quarl_binary().string()};
        argv.insert(argv.end(), c.flags.begin(), c.flags.end());
        argv.push_back(out.path().string());
        auto env = c.env;
        // HOME points at the directory with the planted root.crt instead of the user's own.
        env["HOME"] = home.path().string();
        std::vector<std::string> remove;
        // Connection variables the case does not set are removed from the child's environment, so
        // the caller's settings cannot change the outcome.
        for (const char* name : {"PGPASSWORD", "PGSSLMODE", "PGSSLROOTCERT", "PGPASSFILE", "PGSERVICE"}) {
            if (!env.count(name)) remove.push_back(name);
        }
        auto r = run_program(argv, env, remove);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The password never shows up in error output.
        EXPECT_EQ(r.err.find(password), std::string::npos) << r.err;
        // Output is written exactly when quarl succeeds.
        EXPECT_EQ(fs::is_empty(out.path()), c.exit_code != 0);
    }
}

}  // namespace
