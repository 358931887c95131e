// Deployment records: the fingerprint, the drift check, the rows an apply
// writes and reads back (against the scratch cluster), and the commit of a
// clean git working tree (against throwaway repositories).

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/query.hpp"
#include "deploy/bookkeeping.hpp"
#include "deploy/records.hpp"
#include "main/command.hpp"
#include "model/error.hpp"
#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

ObjectFile obj(const char* schema, ObjectKind kind, const char* name, const char* text) {
    return {object_key(schema, kind, name), text};
}

// ---- Fingerprint and drift ------------------------------------------------

TEST(SchemaFingerprint, KnownValuesOfTheHashedBytes) {
    // Expected values are FNV-1a 64 of the byte sequences written beside them.
    EXPECT_EQ(schema_fingerprint({}), "cbf29ce484222325");
    // `settings` \0 \0: an empty definition still counts with its key.
    EXPECT_EQ(schema_fingerprint({obj("app", ObjectKind::Settings, "", "")}), "6715db9f21c53228");
    // `schema "app"` \0 def \0 `table "app"."orders"` \0 def \0, given out of order.
    ObjectSet set{obj("app", ObjectKind::Table, "orders", "create table app.orders ();\n"),
                  obj("app", ObjectKind::Schema, "", "create schema app;\n")};
    EXPECT_EQ(schema_fingerprint(set), "243b528164960df0");
}

TEST(SchemaFingerprint, FollowsContentNotInputOrder) {
    ObjectSet set{obj("b", ObjectKind::Table, "t", "create table b.t ();\n"),
                  obj("a", ObjectKind::View, "v", "create view a.v as select 1;\n"),
                  obj("a", ObjectKind::Table, "z", ""), obj("a", ObjectKind::Schema, "", "create schema a;\n")};
    const std::string base = schema_fingerprint(set);
    ASSERT_EQ(base.size(), 16u);
    EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);

    ObjectSet reversed(set.rbegin(), set.rend());
    EXPECT_EQ(schema_fingerprint(reversed), base);

    ObjectSet changed_byte = set;
    changed_byte[1].text[12] = 'V';
    ObjectSet renamed = set;
    renamed[0].key.name = "u";
    ObjectSet text_moved = set;  // the zero bytes keep key and text apart
    text_moved[2].text = "x";
    text_moved[3].text = "create schema a;\n";
    ObjectSet fewer(set.begin(), set.end() - 1);
    for (const ObjectSet* other : {&changed_byte, &renamed, &text_moved, &fewer}) {
        EXPECT_NE(schema_fingerprint(*other), base);
    }
}

TEST(CheckDrift, ComparesOnlyWhenSomethingIsRecorded) {
    ObjectSet live{obj("app", ObjectKind::Schema, "", "create schema app;\n")};
    const std::string current = schema_fingerprint(live);
    EXPECT_EQ(check_drift(std::nullopt, live), DriftCheck(NoRecord{}));
    EXPECT_EQ(check_drift(current, live), DriftCheck(Unchanged{}));
    EXPECT_EQ(check_drift(std::string("cbf29ce484222325"), live),
              DriftCheck(Drifted{"cbf29ce484222325", current}));
    // Same length is not enough.
    std::string upper = current;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper != current) {
        EXPECT_EQ(check_drift(upper, live), DriftCheck(Drifted{upper, current}));
    }
}

TEST(DeploymentRows, ToolVersionIsTheProgramsVersion) { EXPECT_EQ(kToolVersion, kVersionText); }

// ---- Rows in the database ---------------------------------------------------

TEST(DeploymentRows, WithoutTheBookkeepingSchemaThereIsNoRecord) {
    ScratchDatabase db("records_none");
    auto client = connect_superuser(db.name());
    EXPECT_FALSE(last_verified_deployment(client));
    EXPECT_EQ(check_drift(std::nullopt, {}), DriftCheck(NoRecord{}));
    Error e = error_of([&] { insert_deployment("cbf29ce484222325", client); });
    EXPECT_NE(e.message().find("relation \"kelm.deployments\" does not exist"), std::string::npos) << e.message();
    // The connection is still usable after the failed statement.
    EXPECT_FALSE(last_verified_deployment(client));
}

TEST(DeploymentRows, InsertVerifyCommitAndReadBack) {
    ScratchDatabase db("records");
    db.run(bookkeeping_ddl());
    auto client = connect_superuser(db.name());
    execute_batch(client, "set datestyle = 'German'; set timezone = 'UTC'");
    EXPECT_FALSE(last_verified_deployment(client));

    const std::int64_t first = insert_deployment("1111111111111111", client);
    const std::int64_t second = insert_deployment("it's", client);
    EXPECT_LT(first, second);
    // Committed at once: another session sees both, quotes intact.
    EXPECT_EQ(db.run("select deployment_id || ' ' || fingerprint || ' ' || tool_version from kelm.deployments "
                     "order by 1"),
              fmt::format("{} 1111111111111111 0.13.0\n{} it's 0.13.0\n", first, second));
    // Unverified deployments are no record.
    EXPECT_FALSE(last_verified_deployment(client));

    record_deployment_verification(first, client);
    record_deployment_commit(first, "0123abc'; drop table kelm.deployments; --", client);
    db.run(fmt::format("update kelm.deployments set deployed_at = '2024-05-01 12:34:56+00' where deployment_id = {}",
                       first));
    auto record = last_verified_deployment(client);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->fingerprint, "1111111111111111");
    EXPECT_EQ(record->commit_sha, "0123abc'; drop table kelm.deployments; --");
    // Exactly as this session's date style and time zone render it.
    EXPECT_EQ(record->deployed_at, "01.05.2024 12:34:56 UTC");

    // A later verified deployment without a commit row wins, with no commit.
    record_deployment_verification(second, client);
    record = last_verified_deployment(client);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->fingerprint, "it's");
    EXPECT_EQ(record->commit_sha, std::nullopt);
    EXPECT_EQ(db.run("select fingerprint from kelm.version()"), "it's\n");
}

TEST(DeploymentRows, FailedRecordsLeaveNothingBehind) {
    ScratchDatabase db("records_fail");
    db.run(bookkeeping_ddl());
    auto client = connect_superuser(db.name());
    const std::int64_t id = insert_deployment("a", client);
    record_deployment_verification(id, client);

    Error unknown = error_of([&] { record_deployment_verification(id + 100, client); });
    EXPECT_NE(unknown.message().find("deployment_verifications_deployment_id_fkey"), std::string::npos)
        << unknown.message();
    Error twice = error_of([&] { record_deployment_verification(id, client); });
    EXPECT_NE(twice.message().find("duplicate key"), std::string::npos) << twice.message();
    Error commit = error_of([&] { record_deployment_commit(id + 100, "abc", client); });
    EXPECT_NE(commit.message().find("deployment_commits_deployment_id_fkey"), std::string::npos) << commit.message();

    // Rolled back, and the session is out of the failed transaction.
    EXPECT_EQ(db.run("select count(*) from kelm.deployment_verifications; select count(*) from kelm.deployment_commits"),
              "1\n0\n");
    record_deployment_commit(id, "abc", client);
    ASSERT_TRUE(last_verified_deployment(client));
    EXPECT_EQ(last_verified_deployment(client)->commit_sha, "abc");
}

TEST(DeploymentRows, InsertThatReturnsNoIdFails) {
    ScratchDatabase db("records_noid");
    db.run(bookkeeping_ddl());
    db.run("create function public.swallow() returns trigger language plpgsql as $$ begin return null; end $$;"
           "create trigger swallow before insert on kelm.deployments for each row execute function public.swallow();");
    auto client = connect_superuser(db.name());
    Error e = error_of([&] { insert_deployment("a", client); });
    EXPECT_EQ(e.message(), "deployments insert did not return an id");
}

TEST(DeploymentRows, UnreadableRowsAreNoRecordButAFailingQueryIsAnError) {
    ScratchDatabase db("records_read");
    db.run(bookkeeping_ddl());
    // A row that does not split into three fields is no record.
    db.run("insert into kelm.deployments (fingerprint, tool_version) values (E'a\\tb', '0.13.0');"
           "insert into kelm.deployment_verifications (deployment_id) select max(deployment_id) from kelm.deployments;");
    auto client = connect_superuser(db.name());
    EXPECT_FALSE(last_verified_deployment(client));

    // A role that may not read the bookkeeping schema is told so, instead of
    // hearing that the database was never applied.
    const auto& pg = scratch_pg();
    DatabaseArguments scram;
    scram.host = pg.host();
    scram.port = static_cast<std::uint16_t>(std::stoi(pg.port()));
    scram.user = pg.get("SCRAM_USER");
    scram.password = pg.get("SCRAM_PASSWORD");
    scram.database = db.name();
    auto limited = connect_database(scram);
    Error e = error_of([&] { last_verified_deployment(limited); });
    EXPECT_NE(e.message().find("permission denied for schema kelm"), std::string::npos) << e.message();
}

// ---- The commit of a clean working tree --------------------------------------

// git that behaves alike on every machine: no system or user configuration,
// and no repository above the temporary directories counts.
class CleanTreeCommit : public ::testing::Test {
protected:
    TempDir home;
    TempDir work;
    EnvVar nosystem{"GIT_CONFIG_NOSYSTEM", "1"};
    EnvVar home_var{"HOME", home.path().string()};
    EnvVar xdg{"XDG_CONFIG_HOME", std::nullopt};
    EnvVar ceiling{"GIT_CEILING_DIRECTORIES", work.path().parent_path().string()};
    EnvVar git_dir{"GIT_DIR", std::nullopt};
    EnvVar git_work_tree{"GIT_WORK_TREE", std::nullopt};

    std::string git(const fs::path& dir, std::vector<std::string> args) {
        args.insert(args.begin(), {"git", "-C", dir.string()});
        auto r = run_program(args);
        if (r.exit_code != 0) throw std::runtime_error("git failed: " + r.err);
        return r.out;
    }

    // A repository with one commit and a clean tree.
    fs::path committed_repo() {
        const fs::path repo = work.path() / "repo";
        work.write("repo/schema/app/schema.sql", "create schema app;\n");
        work.write("repo/kelm.toml", "");
        git(repo, {"init", "-q"});
        git(repo, {"config", "user.name", "Test"});
        git(repo, {"config", "user.email", "test@example.invalid"});
        git(repo, {"config", "commit.gpgsign", "false"});
        git(repo, {"add", "."});
        git(repo, {"commit", "-q", "-m", "first"});
        return repo;
    }
};

TEST_F(CleanTreeCommit, CleanTreeGivesHead) {
    const fs::path repo = committed_repo();
    std::string head = git(repo, {"rev-parse", "HEAD"});
    head.pop_back();
    ASSERT_EQ(head.size(), 40u);
    EXPECT_EQ(clean_tree_commit(repo), head);
    // The tree is the whole working tree, wherever inside it the schema lies.
    EXPECT_EQ(clean_tree_commit(repo / "schema"), head);
}

TEST_F(CleanTreeCommit, AnythingNotCommittedGivesNone) {
    const fs::path repo = committed_repo();
    work.write("repo/notes.txt", "untracked\n");
    EXPECT_EQ(clean_tree_commit(repo), std::nullopt);
    fs::remove(repo / "notes.txt");
    ASSERT_TRUE(clean_tree_commit(repo));

    work.write("repo/schema/app/schema.sql", "create schema app2;\n");
    EXPECT_EQ(clean_tree_commit(repo), std::nullopt);
    git(repo, {"add", "."});  // staged but not committed
    EXPECT_EQ(clean_tree_commit(repo), std::nullopt);
}

TEST_F(CleanTreeCommit, NoRepositoryNoCommitsOrNoGitGiveNone) {
    work.write("plain/schema.sql", "");
    EXPECT_EQ(clean_tree_commit(work.path() / "plain"), std::nullopt);
    EXPECT_EQ(clean_tree_commit(work.path() / "missing"), std::nullopt);

    git(work.path() / "plain", {"init", "-q"});
    fs::remove(work.path() / "plain/schema.sql");
    EXPECT_EQ(clean_tree_commit(work.path() / "plain"), std::nullopt);  // clean, but HEAD names nothing

    const fs::path repo = committed_repo();
    ASSERT_TRUE(clean_tree_commit(repo));
    TempDir empty_bin;
    EnvVar path{"PATH", empty_bin.path().string()};
    EXPECT_EQ(clean_tree_commit(repo), std::nullopt);
}

}  // namespace
}  // namespace kelm
