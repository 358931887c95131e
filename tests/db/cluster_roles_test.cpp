// The cluster's roles as the planner reads them, names and comments kept
// byte for byte.

#include <gtest/gtest.h>

#include "db/cluster_roles.hpp"
#include "db/query.hpp"
#include "db_test_util.hpp"
#include "sql/sql.hpp"

namespace kelm {
namespace {

using kelm::testing::error_message;
using kelm::testing::ScratchDatabase;

TEST(DbClusterRoles, AttributesAndCommentsOfEveryRole) {
    ScratchDatabase db("cluster_roles");
    DatabaseClient client = testing::connect_superuser(db.name());
    // Roles are the cluster's: names unique to this test.
    const std::string odd = "odd\t\"role\" " + db.name() + " ";
    const std::string plain = "plain_" + db.name();
    struct Roles {
        DatabaseClient& client;
        std::string drop;
        ~Roles() { execute_batch(client, drop); }
    } created{client, "drop role if exists " + quote_ident(odd) + ", " + quote_ident(plain)};
    execute_batch(client, "create role " + quote_ident(odd) +
                              " createdb login connection limit 4 valid until '2100-01-01';"
                              "comment on role " + quote_ident(odd) + " is E'two\\nlines ';"
                              "create role " + quote_ident(plain) + ";");
    const ClusterRoles roles = query_cluster_roles(client);

    ASSERT_TRUE(roles.contains(odd));
    EXPECT_EQ(roles.at(odd), (ClusterRole{false, true, false, true, true, false, false, 4, true, "two\nlines "}));
    ASSERT_TRUE(roles.contains(plain));
    EXPECT_EQ(roles.at(plain), ClusterRole{});
    EXPECT_TRUE(roles.contains("pg_monitor"));
}

TEST(DbClusterRoles, RowsOfAnotherShapeAreAnError) {
    const QueryRow plain{"r", std::nullopt, "false", "false", "false", "true", "false", "false", "false", "-1", "false"};
    EXPECT_EQ(cluster_roles_from_rows({plain}), (ClusterRoles{{"r", ClusterRole{}}}));
    QueryRow short_row = plain;
    short_row.pop_back();
    EXPECT_EQ(error_message([&] { cluster_roles_from_rows({short_row}); }), "a row of the roles has 10 column(s), not 11");
    QueryRow odd_limit = plain;
    odd_limit[9] = "none";
    EXPECT_EQ(error_message([&] { cluster_roles_from_rows({odd_limit}); }), "a role's connection limit is no number: none");
}

}  // namespace
}  // namespace kelm
