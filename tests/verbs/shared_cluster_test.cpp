// The example shop in a cluster that other databases share: its roles belong
// to the cluster, so whichever database declared them first, the next one
// applies cleanly, and kelm test rebuilds it again and again.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kelm
