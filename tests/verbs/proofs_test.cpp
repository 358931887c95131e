// What an apply proved about a hand-written repository spares later runs the
// scratch build, and never hides a difference: after any edit of the files
// or change of the live database, diff and plan say exactly what they say
// with nothing proved, and apply converges.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

// As people write it: SERIAL keys, inline constraints, upper-case keywords,
// a table made like another, a view over everything of a table and a view
// over that view.
const std::map<std::string, std::string> kFiles = {
    {"public/schema.sql",
     "create schema if not exists public authorization pg_database_owner;\n"
     "comment on schema public is 'standard public schema';\ngrant usage on schema public to public;\n"},
    {"app/schema.sql", "CREATE SCHEMA app;\n"},
    {"app/tables/customers.sql",
     "CREATE TABLE app.customers (\n  id SERIAL PRIMARY KEY,\n  email VARCHAR(200) NOT NULL UNIQUE,\n"
     "  created TIMESTAMPTZ DEFAULT now()\n);\nCOMMENT ON TABLE app.customers IS 'Who buys';\n"},
    {"app/tables/orders.sql",
     "CREATE TABLE app.orders (\n  id BIGSERIAL PRIMARY KEY,\n  customer_id INT REFERENCES app.customers (id),\n"
     "  total NUMERIC(10,2) CHECK (total >= 0)\n);\n"},
    {"app/tables/archive.sql", "CREATE TABLE app.archive (LIKE app.orders);\n"},
    {"app/views/all_orders.sql", "CREATE VIEW app.all_orders AS SELECT * FROM app.orders;\n"},
    {"app/views/big_orders.sql",
     "CREATE VIEW app.big_orders AS SELECT id, total FROM app.all_orders WHERE total > 100;\n"},
};

struct AfterProof {
    std::string name;
    std::map<std::string, std::string> files;  // new content; empty: the file is removed
    std::string live_sql;                      // run on the database out of band
    std::vector<std::string> reported;         // in diff's report
};

void PrintTo(const AfterProof& row, std::ostream* os) { *os << row.name; }

class ProvedRepository : public ::testing::TestWithParam<AfterProof> {};


TEST_P(ProvedRepository, HidesNothingAndConverges) {
    const AfterProof& row = GetParam();
    ScratchDatabase db{"proof"};
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    for (const auto& [file, text] : kFiles) dir.write("schema/" + file, text);
    auto first = run_kelm("apply", tree, db.name());
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    ASSERT_EQ(db.run("select count(*) from kelm.deployment_verifications where proved_objects is not null"), "1\n");

    for (const auto& [file, text] : row.files) {
        if (text.empty()) {
            fs::remove(tree / file);
        } else {
            dir.write("schema/" + file, text);
        }
    }
    if (!row.live_sql.empty()) db.run(row.live_sql);

    auto diff = run_kelm("diff", tree, db.name());
    auto plan = run_kelm("plan", tree, db.name());
    ASSERT_EQ(diff.exit_code, 0) << diff.err;
    for (const auto& line : row.reported) EXPECT_NE(diff.out.find(line), std::string::npos) << diff.out;
    // The same with nothing proved.
    const std::string proofs = db.run("select proved_objects from kelm.deployment_verifications "
                                      "where proved_objects is not null");
    db.run("update kelm.deployment_verifications set proved_objects = null");
    auto unproved_diff = run_kelm("diff", tree, db.name());
    auto unproved_plan = run_kelm("plan", tree, db.name());
    EXPECT_EQ(diff.out, unproved_diff.out);
    EXPECT_EQ(plan.out, unproved_plan.out);
    EXPECT_EQ(plan.exit_code, unproved_plan.exit_code) << plan.err << unproved_plan.err;
    EXPECT_FALSE(proofs.empty());

    // An out-of-band change is drift: forced, the apply puts it right.
    const std::vector<std::string> force = row.live_sql.empty() ? std::vector<std::string>{}
                                                                : std::vector<std::string>{"--force"};
    auto applied = run_kelm("apply", tree, db.name(), force);
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    auto again = run_kelm("apply", tree, db.name());
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_TRUE(again.out.starts_with("Verified (already converged).")) << again.out << again.err;
    auto verify = run_kelm("verify", tree, db.name());
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
}

INSTANTIATE_TEST_SUITE_P(
    AfterAnEdit, ProvedRepository,
    ::testing::Values(
        AfterProof{"a_column_added_under_a_view_of_all_columns",
                   {{"app/tables/orders.sql",
                     "CREATE TABLE app.orders (\n  id BIGSERIAL PRIMARY KEY,\n  customer_id INT REFERENCES "
                     "app.customers (id),\n  total NUMERIC(10,2) CHECK (total >= 0),\n  note TEXT\n);\n"}},
                   "",
                   {"table \"app\".\"orders\"", "table \"app\".\"archive\"", "view \"app\".\"all_orders\""}},
        AfterProof{"a_default_added_under_a_view_over_a_view",
                   {{"app/tables/orders.sql",
                     "CREATE TABLE app.orders (\n  id BIGSERIAL PRIMARY KEY,\n  customer_id INT REFERENCES "
                     "app.customers (id),\n  total NUMERIC(10,2) DEFAULT 0 CHECK (total >= 0)\n);\n"}},
                   "",
                   {"table \"app\".\"orders\""}},
        AfterProof{"a_views_file_removed", {{"app/views/big_orders.sql", ""}}, "", {"drop    destructive  view"}},
        AfterProof{"default_privileges_added",
                   {{"app/default_privileges.sql",
                     "ALTER DEFAULT PRIVILEGES IN SCHEMA app GRANT SELECT ON TABLES TO PUBLIC;\n"}},
                   "",
                   {"default privileges"}},
        AfterProof{"a_default_changed_out_of_band", {}, "alter table app.customers alter column created drop default",
                   {"table \"app\".\"customers\""}},
        AfterProof{"a_foreign_key_its_tables_file_made_dropped_out_of_band", {},
                   "alter table app.orders drop constraint orders_customer_id_fkey", {"foreign key"}},
        AfterProof{"a_sequence_a_serial_column_made_changed_out_of_band", {},
                   "comment on sequence app.customers_id_seq is 'Keys'", {"sequence \"app\".\"customers_id_seq\""}},
        AfterProof{"a_comment_changed_out_of_band", {}, "comment on table app.customers is 'Who pays'",
                   {"table \"app\".\"customers\""}}),
    [](const ::testing::TestParamInfo<AfterProof>& info) { return info.param.name; });

}  // namespace
}  // namespace kelm
