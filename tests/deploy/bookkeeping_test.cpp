/*
 * Checks the bookkeeping helpers: removing the kelm schema's objects from an object set, the text
 * layout of the generated DDL, and, against a scratch database, what that DDL creates and what
 * kelm.version() reports.
 */
#include <gtest/gtest.h>

#include "deploy/bookkeeping.hpp"
#include "support/support.hpp"

namespace kelm {
namespace {

using testing::ScratchDatabase;

// The object text is empty because only the key matters to the filters tested here.
ObjectFile obj(const char* schema, ObjectKind kind, const char* name) { return {object_key(schema, kind, name), ""}; }

TEST(BookkeepingFilter, DropsExactlyTheKelmSchema) {
    // Near-miss names surround the real schema: "Kelm" differs in case, while "kelm2" and "kel"
    // differ in length. Only entries of schema "kelm" are removed, whatever their kind.
    ObjectSet set{obj("Kelm", ObjectKind::Table, "t"),  obj("app", ObjectKind::Table, "t"),
                  obj("kelm", ObjectKind::Schema, ""),  obj("kelm", ObjectKind::Table, "deployments"),
                  obj("kelm", ObjectKind::Function, "version"), obj("kelm2", ObjectKind::View, "v"),
                  obj("kel", ObjectKind::Schema, "")};
    auto kept = without_bookkeeping_objects(set);
    std::vector<std::string> schemas;
    for (const auto& f : kept) schemas.push_back(f.key.schema);
    // Kept entries stay in their input order.
    EXPECT_EQ(schemas, (std::vector<std::string>{"Kelm", "app", "kelm2", "kel"}));

    // drop_schema_objects edits the set in place. Removing the one "app" entry leaves 6 of 7, and
    // the kelm schema entry moves up to index 1.
    drop_schema_objects(set, "app");
    EXPECT_EQ(set.size(), 6u);
    EXPECT_EQ(set[1].key.schema, "kelm");
}

TEST(BookkeepingDdl, LayoutAndParts) {
    const std::string ddl = bookkeeping_ddl();
    // rfind with start 0 tests for a prefix.
    EXPECT_EQ(ddl.rfind("create schema if not exists \"kelm\";\n\ncomment on schema \"kelm\" is ", 0), 0u);
    EXPECT_NE(ddl.back(), '\n');
    // Eleven parts, one blank line between them; no trailing blanks anywhere.
    EXPECT_EQ(ddl.find(" \n"), std::string::npos);
    EXPECT_EQ(ddl.find("\t\n"), std::string::npos);
    EXPECT_EQ(ddl.find("\n\n\n"), std::string::npos);
    // Column lines are laid out with tabs between name, type and constraints.
    for (const char* text : {"create type \"kelm\".\"version\" as (", "create table \"kelm\".\"deployments\" (",
                             "\t\"deployment_id\"\tint8\tnot null\tgenerated always as identity,",
                             "\tprimary key (\"deployment_id\")\n);",
                             "add constraint\t\"deployment_commits_deployment_id_fkey\"", "as $function$",
                             "comment on function \"kelm\".\"version\" () is "}) {
        EXPECT_NE(ddl.find(text), std::string::npos) << text;
    }
}

TEST(BookkeepingDdl, RunsOnceAndVersionReportsTheLatestVerifiedDeployment) {
    ScratchDatabase db("bk");
    db.run(bookkeeping_ddl());
    // The schema statement tolerates repetition; the type does not.
    try {
        db.run(bookkeeping_ddl());
        FAIL() << "second run succeeded";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("type \"version\" already exists"), std::string::npos) << e.what();
    }

    // With no deployments, both the fingerprint field and the whole composite result are null.
    EXPECT_EQ(db.run("select (kelm.version()).fingerprint is null, kelm.version() is null"), "t|t\n");
    // A fresh database's identity column numbers these three deployments 1, 2 and 3, which the
    // id-based inserts rely on.
    db.run("insert into kelm.deployments (fingerprint, tool_version) values ('a', '0.13.0'), ('b', '0.13.0'), "
           "('c', '0.13.0');"
           "insert into kelm.deployment_verifications (deployment_id) values (1), (2);"
           "insert into kelm.deployment_commits (deployment_id, commit_sha) values (1, 'sha1');");
    // Deployment 3 is unverified; 2 is the latest verified one and has no commit.
    EXPECT_EQ(db.run("select fingerprint, commit_sha is null, tool_version from kelm.version()"), "b|t|0.13.0\n");
    // Adding a commit to deployment 2 changes only commit_sha in what version() reports.
    db.run("insert into kelm.deployment_commits (deployment_id, commit_sha) values (2, 'sha2')");
    EXPECT_EQ(db.run("select commit_sha from kelm.version()"), "sha2\n");
    // The keys refuse records of deployments that do not exist.
    EXPECT_THROW(db.run("insert into kelm.deployment_verifications (deployment_id) values (99)"), std::exception);
}

}  // namespace
}  // namespace kelm
