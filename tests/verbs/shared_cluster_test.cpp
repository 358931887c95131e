// Databases that share a cluster: roles belong to the cluster, so whichever
// database declared them first, the next one applies cleanly, kelm test
// rebuilds it again and again, no apply drops, alters or revokes what
// another database uses, and two applies creating one role at the same
// moment both succeed.

#include <gtest/gtest.h>

#include <unistd.h>

#include <future>

#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

// The shop's roles as another database of the cluster left them. Tests that
// run at the same time create them too: whoever comes second waits for the
// first one's commit and leaves them be.
void shop_roles_in_the_cluster() {
    for (const char* role : {"shop_owner", "shop_reader"}) {
        psql(std::string("do $$ begin create role ") + role +
             " nologin; exception when duplicate_object or unique_violation then null; end $$;");
    }
}

TEST(SharedCluster, ExampleShopAppliesToTwoFreshDatabases) {
    shop_roles_in_the_cluster();
    const fs::path tree = source_dir() / "examples/shop/schema";
    ScratchDatabase first("shop_one");
    ScratchDatabase second("shop_two");
    for (const ScratchDatabase* db : {&first, &second}) {
        auto applied = run_kelm("apply", tree, db->name());
        ASSERT_EQ(applied.exit_code, 0) << db->name() << "\n" << applied.out << applied.err;
        auto verified = run_kelm("verify", tree, db->name());
        EXPECT_EQ(verified.exit_code, 0) << db->name() << "\n" << verified.out << verified.err;
    }
}

TEST(SharedCluster, ExampleShopRebuildsWithRecreateTwice) {
    shop_roles_in_the_cluster();
    TempDir dir;
    fs::copy(source_dir() / "examples/shop", dir.path(), fs::copy_options::recursive);
    dir.write("tests/schema/shop/seeded.sql",
              "-- test: seeded orders\nselect assert_equal((select count(*) from shop.orders), 3::bigint);\n");
    ScratchDatabase db("shop_test");
    for (int run = 1; run <= 2; ++run) {
        auto tested = run_kelm("test", dir.path() / "schema", db.name(), {"-r", "--verify"});
        ASSERT_EQ(tested.exit_code, 0) << "run " << run << "\n" << tested.err << tested.out;
        EXPECT_TRUE(tested.out.ends_with("Overall: PASS\n")) << tested.out;
    }
}

std::string unique(const std::string& name) { return name + "_" + std::to_string(::getpid()); }

// A repository that declares `role` and grants it a table; its tree.
fs::path declaring_a_granted_role(const TempDir& dir, const std::string& role) {
    dir.write("schema/pg_global/roles/" + role + ".sql", "CREATE ROLE " + role + ";\n");
    dir.write("schema/public/tables/t.sql", "CREATE TABLE t (id int);\nGRANT SELECT ON t TO " + role + ";\n");
    return dir.path() / "schema";
}

TEST(SharedCluster, NoApplyTakesWhatAnotherDatabaseUses) {
    const std::string group = unique("sh_group");
    const std::string other_user = unique("sh_b_user");
    const std::string unused = unique("sh_unused");
    ScratchDatabase a("share_a");
    ScratchDatabase b("share_b");
    psql("create role " + group + ";\ncreate role " + other_user + " login in role " + group + ";");
    b.run("create table owned (id int);\nalter table owned owner to " + other_user + ";");
    a.run("create table t (id int);\ngrant select on t to " + group + ";\ngrant select on t to " + other_user + ";");

    // A's repository, written before B's user joined the group and was given
    // a grant in A.
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    dir.write("schema/pg_global/roles/" + group + ".sql", "CREATE ROLE " + group + ";\n");
    dir.write("schema/pg_global/roles/" + unused + ".sql", "CREATE ROLE " + unused + " LOGIN;\n");
    dir.write("schema/public/tables/t.sql", "CREATE TABLE t (id int);\nGRANT SELECT ON t TO " + group + ";\n");

    for (const std::vector<std::string>& flags : {std::vector<std::string>{}, std::vector<std::string>{"--force"}}) {
        auto applied = run_kelm("apply", tree, a.name(), flags);
        EXPECT_EQ(applied.exit_code, 1) << applied.out << applied.err;
        EXPECT_NE(applied.err.find("drop role \"" + other_user + "\" \u2014 the role belongs to the cluster, and "
                                   "database(s) " + b.name() + " use it"),
                  std::string::npos)
            << applied.err;
        EXPECT_NE(applied.err.find("its member \"" + other_user + "\" is used by database(s) " + b.name()),
                  std::string::npos)
            << applied.err;
    }
    EXPECT_EQ(psql("select count(*) from pg_roles where rolname = '" + other_user + "'"), "1\n");
    EXPECT_EQ(psql("select pg_has_role('" + other_user + "', '" + group + "', 'member')"), "t\n");

    // Declared the way the cluster now holds them, A converges in one apply,
    // its unused role included.
    dir.write("schema/pg_global/roles/" + other_user + ".sql", "CREATE ROLE " + other_user + " LOGIN;\n");
    dir.write("schema/pg_global/role_memberships.sql", "GRANT " + group + " TO " + other_user + ";\n");
    auto applied = run_kelm("apply", tree, a.name());
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    auto verified = run_kelm("verify", tree, a.name());
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    auto again = run_kelm("apply", tree, a.name());
    EXPECT_TRUE(again.out.starts_with("Verified (already converged).")) << again.out << again.err;
    EXPECT_EQ(psql("select rolcanlogin from pg_roles where rolname = '" + unused + "'"), "t\n");
}

// A role the repository only ever named (a login made outside kelm, given a
// grant) is the cluster's: when the repository stops naming it, the grant
// goes and the role stays. One the proved repository declared is dropped
// when its file goes.
TEST(SharedCluster, OnlyARoleTheRepositoryDeclaredIsDroppedWithItsFile) {
    const std::string login = unique("sh_login");
    const std::string declared = unique("sh_declared");
    ScratchDatabase db("share_drop");
    psql("create role " + login + " login connection limit 3;");
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    dir.write("schema/pg_global/roles/" + declared + ".sql", "CREATE ROLE " + declared + ";\n");
    dir.write("schema/public/tables/t.sql", "CREATE TABLE t (id int);\nGRANT SELECT ON t TO " + login + ";\n"
                                            "GRANT SELECT ON t TO " + declared + ";\n");
    auto first = run_kelm("apply", tree, db.name());
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;

    fs::remove(tree / ("pg_global/roles/" + declared + ".sql"));
    dir.write("schema/public/tables/t.sql", "CREATE TABLE t (id int);\n");
    auto plan = run_kelm("plan", tree, db.name());
    EXPECT_EQ(plan.out.find("drop role\t\t\"" + login + "\""), std::string::npos) << plan.out;
    EXPECT_NE(plan.out.find("drop role\t\t\"" + declared + "\""), std::string::npos) << plan.out;
    auto applied = run_kelm("apply", tree, db.name());
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    EXPECT_EQ(psql("select string_agg(rolname || ' ' || rolconnlimit, ',') from pg_roles where rolname in ('" + login +
                   "', '" + declared + "')"),
              login + " 3\n");
    EXPECT_EQ(db.run("select count(*) from information_schema.role_table_grants where table_name = 't' and "
                     "grantee = '" + login + "'"),
              "0\n");
    auto again = run_kelm("apply", tree, db.name());
    EXPECT_TRUE(again.out.starts_with("Verified (already converged).")) << again.out << again.err;
    psql("drop role " + login);
}

// A role that holds what no export shows (privileges on the database
// itself, a large object) cannot be dropped: refused before anything runs.
TEST(SharedCluster, ARoleHoldingWhatKelmDoesNotManageIsNotDropped) {
    const std::string role = unique("sh_holder");
    ScratchDatabase db("share_hold");
    TempDir dir;
    const fs::path tree = declaring_a_granted_role(dir, role);
    auto first = run_kelm("apply", tree, db.name());
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    db.run("grant connect on database " + db.name() + " to " + role + ";\n"
           "do $$ begin execute format('alter large object %s owner to " + role + "', lo_create(0)); end $$;");
    fs::remove(tree / ("pg_global/roles/" + role + ".sql"));
    dir.write("schema/public/tables/t.sql", "CREATE TABLE t (id int);\n");
    auto applied = run_kelm("apply", tree, db.name());
    EXPECT_EQ(applied.exit_code, 1) << applied.out;
    EXPECT_NE(applied.err.find("drop role \"" + role + "\" \u2014 the role still holds what kelm does not manage: "
                               "its privileges on this database, large object "),
              std::string::npos)
        << applied.err;
    EXPECT_EQ(db.run("select count(*) from information_schema.role_table_grants where table_name = 't' and grantee = '" +
                     role + "'"),
              "1\n");
    db.run("drop owned by " + role + ";\nrevoke connect on database " + db.name() + " from " + role);
    psql("drop role " + role);
}

// Settings a role has in another database are that database's: the role
// is not dropped with them.
TEST(SharedCluster, ARoleWithSettingsInAnotherDatabaseIsNotDropped) {
    const std::string role = unique("sh_set");
    ScratchDatabase db("share_set");
    ScratchDatabase other("share_set_other");
    TempDir dir;
    const fs::path tree = declaring_a_granted_role(dir, role);
    auto first = run_kelm("apply", tree, db.name());
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    psql("alter role " + role + " in database " + other.name() + " set work_mem = '8MB'");
    fs::remove(tree / ("pg_global/roles/" + role + ".sql"));
    dir.write("schema/public/tables/t.sql", "CREATE TABLE t (id int);\n");
    auto applied = run_kelm("apply", tree, db.name());
    EXPECT_EQ(applied.exit_code, 1) << applied.out;
    EXPECT_NE(applied.err.find("drop role \"" + role + "\" \u2014 the role belongs to the cluster, and database(s) " +
                               other.name() + " use it"),
              std::string::npos)
        << applied.err;
    EXPECT_EQ(psql("select count(*) from pg_db_role_setting s join pg_roles r on r.oid = s.setrole where r.rolname = '" +
                   role + "'"),
              "1\n");
    db.run("drop owned by " + role);
    psql("drop role " + role);
}

TEST(SharedCluster, TwoAppliesCreatingOneRoleAtOnceBothSucceed) {
    const std::string role = unique("sh_race");
    ScratchDatabase c("race_c");
    ScratchDatabase d("race_d");
    TempDir dir;
    const fs::path tree = declaring_a_granted_role(dir, role);
    auto first = std::async(std::launch::async, [&] { return run_kelm("apply", tree, c.name()); });
    auto second = std::async(std::launch::async, [&] { return run_kelm("apply", tree, d.name()); });
    for (auto* run : {&first, &second}) {
        const ProgramResult r = run->get();
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    for (const ScratchDatabase* db : {&c, &d}) {
        EXPECT_EQ(run_kelm("verify", tree, db->name()).exit_code, 0) << db->name();
    }
}

}  // namespace
}  // namespace kelm
