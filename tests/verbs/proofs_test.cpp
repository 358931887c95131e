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
const std::string kInvoices =
    "CREATE TABLE app.invoices (no BIGINT NOT NULL DEFAULT nextval('app.invoice_no'), at DATE NOT NULL)\n"
    "  PARTITION BY RANGE (at);\n";
// The attach statement is held apart from the parent table's text so a case can rewrite the
// parent's file without it or with a second attach added after it. The starting file is the two
// pieces joined.
const std::string kInvoices2024 =
    "ALTER TABLE app.invoices ATTACH PARTITION app.invoices_2024 FOR VALUES FROM ('2024-01-01') TO ('2025-01-01');\n";

// Each key is a path under the schema directory and each value is that file's text. The first
// apply deploys all of them, and each case then changes some files or the live database.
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
    // Statements in one file that shape another object's form: a sequence
    // tied to a column in the sequence's file, a partition attached in its
    // parent's.
    {"app/sequences/invoice_no.sql", "CREATE SEQUENCE app.invoice_no;\nALTER SEQUENCE app.invoice_no OWNED BY app.invoices.no;\n"},
    {"app/tables/invoices.sql", kInvoices + kInvoices2024},
    {"app/tables/invoices_2024.sql", "CREATE TABLE app.invoices_2024 (no BIGINT NOT NULL, at DATE NOT NULL);\n"},
    // An identity column's sequence, granted and commented on in its table's file.
    {"app/tables/tickets.sql",
     "CREATE TABLE app.tickets (id INT GENERATED ALWAYS AS IDENTITY PRIMARY KEY);\n"
     "GRANT USAGE ON SEQUENCE app.tickets_id_seq TO PUBLIC;\nCOMMENT ON SEQUENCE app.tickets_id_seq IS 'Tickets';\n"},
};

// Describes one case: the file edits made after the proving apply, the SQL run behind the tool's
// back, the text diff must show, and whether plan may go ahead.
struct AfterProof {
    std::string name;
    // Keys are paths relative to the schema directory. An empty value deletes the file, so a case
    // can never write an empty file.
    std::map<std::string, std::string> files;  // new content; empty: the file is removed
    // An empty string means nothing runs out of band. The test body also uses it to decide whether
    // the convergence apply is run with --force.
    std::string live_sql;                      // run on the database out of band
    // Each entry is looked for as a substring of diff's output, so the order of entries and the
    // text around each match are not checked.
    std::vector<std::string> reported;         // in diff's report
    // When false, plan must exit 1 and a plain apply must be refused, both with and without
    // proofs, and the convergence checks are skipped.
    bool planned = true;                       // or refused, with and without proofs
};

// gtest calls this to print a parameter in failure messages. Printing only the name keeps those
// messages short.
void PrintTo(const AfterProof& row, std::ostream* os) { *os << row.name; }

// The fixture holds no state; each case builds its own database and directory in the test body.
class ProvedRepository : public ::testing::TestWithParam<AfterProof> {};


// The test runs the same checks before and after proofs are cleared: apply everything, make the
// case's change, run diff and plan, clear the proofs, run diff and plan again and compare, then
// either expect a refusal or apply and check convergence.
TEST_P(ProvedRepository, HidesNothingAndConverges) {
    const AfterProof& row = GetParam();
    // A fresh database per case keeps one case's proofs and drift from leaking into the next.
    ScratchDatabase db{"proof"};
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    for (const auto& [file, text] : kFiles) dir.write("schema/" + file, text);
    // This first apply is what records the proofs that the rest of the test relies on.
    auto first = run_kelm("apply", tree, db.name());
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    // Exactly one verification row must carry proofs. If none did, the later comparison would set
    // two unproved runs side by side and show nothing.
    ASSERT_EQ(db.run("select count(*) from kelm.deployment_verifications where proved_objects is not null"), "1\n");

    // Edits go in after the proving apply, so the stored proofs describe files that no longer
    // match.
    for (const auto& [file, text] : row.files) {
        if (text.empty()) {
            fs::remove(tree / file);
        } else {
            dir.write("schema/" + file, text);
        }
    }
    // Out-of-band SQL runs directly against the database, so the tool sees it only as drift from
    // what it last deployed.
    if (!row.live_sql.empty()) db.run(row.live_sql);

    auto diff = run_kelm("diff", tree, db.name());
    auto plan = run_kelm("plan", tree, db.name());
    // Diff is expected to exit 0 even when it reports differences; only plan's exit code varies
    // between cases.
    ASSERT_EQ(diff.exit_code, 0) << diff.err;
    for (const auto& line : row.reported) EXPECT_NE(diff.out.find(line), std::string::npos) << diff.out;
    // The same with nothing proved.
    const std::string proofs = db.run("select proved_objects from kelm.deployment_verifications "
                                      "where proved_objects is not null");
    // Setting the column to null in every row makes later runs fall back to the scratch build.
    // That is the baseline the proved output must match byte for byte.
    db.run("update kelm.deployment_verifications set proved_objects = null");
    auto unproved_diff = run_kelm("diff", tree, db.name());
    auto unproved_plan = run_kelm("plan", tree, db.name());
    // Equal output shows the proofs neither hid a difference nor added one.
    EXPECT_EQ(diff.out, unproved_diff.out);
    EXPECT_EQ(plan.out, unproved_plan.out);
    // Comparing exit codes catches a plan that is refused with proofs but allowed without them, or
    // the other way round.
    EXPECT_EQ(plan.exit_code, unproved_plan.exit_code) << plan.err << unproved_plan.err;
    EXPECT_FALSE(proofs.empty());
    // A refused case stops here; a forced apply is never tried, so only the plain refusal is
    // checked.
    if (!row.planned) {
        EXPECT_EQ(plan.exit_code, 1) << plan.out;
        auto refused = run_kelm("apply", tree, db.name());
        EXPECT_EQ(refused.exit_code, 1) << refused.out;
        // Without the word "Applying" in its output, the refused apply shows it never started
        // making changes.
        EXPECT_EQ(refused.out.find("Applying"), std::string::npos) << refused.out;
        return;
    }

    // An out-of-band change is drift: forced, the apply puts it right.
    const std::vector<std::string> force = row.live_sql.empty() ? std::vector<std::string>{}
                                                                : std::vector<std::string>{"--force"};
    // This apply runs with proofs already cleared, so it also checks that a scratch-built apply
    // converges.
    auto applied = run_kelm("apply", tree, db.name(), force);
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    // A second apply straight after must find nothing to change and say so at the very start of
    // its output.
    auto again = run_kelm("apply", tree, db.name());
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_TRUE(again.out.starts_with("Verified (already converged).")) << again.out << again.err;
    // Verify is run last as a separate check that the database matches the files.
    auto verify = run_kelm("verify", tree, db.name());
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
}

// The name lambda turns each case's name field into its test name, so each name must be unique and
// made only of letters, digits and underscores.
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
                   {"table \"app\".\"customers\""}},
        AfterProof{"an_identity_sequences_grant_revoked_out_of_band", {},
                   "revoke usage on sequence app.tickets_id_seq from public", {"table \"app\".\"tickets\""}},
        AfterProof{"an_identity_sequences_comment_edited",
                   {{"app/tables/tickets.sql",
                     "CREATE TABLE app.tickets (id INT GENERATED ALWAYS AS IDENTITY PRIMARY KEY);\n"
                     "GRANT USAGE ON SEQUENCE app.tickets_id_seq TO PUBLIC;\n"
                     "COMMENT ON SEQUENCE app.tickets_id_seq IS 'Support tickets';\n"}},
                   "",
                   {"table \"app\".\"tickets\""}},
        AfterProof{"a_sequences_tie_to_a_column_removed_from_its_file",
                   {{"app/sequences/invoice_no.sql", "CREATE SEQUENCE app.invoice_no;\n"}},
                   "",
                   {"table \"app\".\"invoices\""}},
        AfterProof{"a_sequence_tied_to_another_tables_column_in_its_file",
                   {{"app/sequences/invoice_no.sql",
                     "CREATE SEQUENCE app.invoice_no;\nALTER SEQUENCE app.invoice_no OWNED BY app.customers.id;\n"}},
                   "",
                   {"table \"app\".\"customers\""}},
        AfterProof{"a_partition_detached_in_its_parents_file", {{"app/tables/invoices.sql", kInvoices}}, "",
                   {"table \"app\".\"invoices_2024\""}, false},
        AfterProof{"a_partition_attached_in_its_parents_file",
                   {{"app/tables/invoices_2025.sql", "CREATE TABLE app.invoices_2025 (no BIGINT NOT NULL, at DATE NOT NULL);\n"},
                    {"app/tables/invoices.sql",
                     kInvoices + kInvoices2024 +
                         "ALTER TABLE app.invoices ATTACH PARTITION app.invoices_2025 FOR VALUES FROM ('2025-01-01') "
                         "TO ('2026-01-01');\n"}},
                   "",
                   {"table \"app\".\"invoices_2025\""}}),
    [](const ::testing::TestParamInfo<AfterProof>& info) { return info.param.name; });

}  // namespace
}  // namespace kelm
