// A declared role that the cluster already has: altered to the declared
// attributes and comment, or refused when that cannot be done.

#include <gtest/gtest.h>

#include "plan/roles.hpp"

namespace kelm {
namespace {

// kReader spells out every attribute. The first case below shows these are the values of a
// default-constructed ClusterRole, so kReader plans nothing against one.
const std::string kReader =
    "create role \"reader\"\n\twith nosuperuser nocreatedb nocreaterole inherit nologin noreplication nobypassrls;\n";

ClusterRole commented(std::string comment) {
    ClusterRole role;
    role.comment = std::move(comment);
    return role;
}

// A live role that differs from the default only by having an expiry.
ClusterRole expiring() {
    ClusterRole role;
    role.expires = true;
    return role;
}

TEST(ExistingRole, AltersOnlyWhatDiffers) {
    // Every attribute and the comment differ from kReader's, so each shows up in the alter,
    // together with a comment reset to null.
    ClusterRole everything{true, true, true, false, true, true, true, 5, false, "old"};
    // An empty sql means nothing is planned. A bare create role implies the same defaults as
    // kReader, and create user implies login. The password in the file is left out of the alter,
    // while connection limit and valid until are carried over. An unchanged comment plans nothing.
    const struct {
        const char* what;
        std::string desired;
        ClusterRole live;
        std::string sql;
    } cases[] = {
        {"as declared", kReader, ClusterRole{}, ""},
        {"every attribute", kReader, everything,
         "alter role\t\t\"reader\"\n\twith nosuperuser nocreatedb nocreaterole inherit nologin noreplication "
         "nobypassrls connection limit -1;\n\ncomment on role\t\"reader\"\n\tis\t\tnull;"},
        {"defaults of a bare create role", "create role reader;", everything,
         "alter role\t\t\"reader\"\n\twith nosuperuser nocreatedb nocreaterole inherit nologin noreplication "
         "nobypassrls connection limit -1;\n\ncomment on role\t\"reader\"\n\tis\t\tnull;"},
        {"create user logs in", "create user reader;", ClusterRole{}, "alter role\t\t\"reader\"\n\twith login;"},
        {"limit, expiry and comment",
         "create role reader connection limit 3 valid until '2100-01-01' password 'x';\n"
         "comment on role reader is 'Reads';\n",
         ClusterRole{}, "alter role\t\t\"reader\"\n\twith connection limit 3 valid until '2100-01-01';\n\n"
                        "comment on role reader is 'Reads';"},
        {"same comment", kReader + "comment on role \"reader\" is 'old';\n", commented("old"), ""},
    };
    // Every case here is expected not to be refused.
    for (const auto& c : cases) {
        EXPECT_EQ(existing_role_sql("reader", c.desired, c.live), (ForwardSql{false, c.sql})) << c.what;
    }
}

TEST(ExistingRole, RefusesWhatAlterRoleCannotDo) {
    const std::string file_reason =
        "the role exists in the cluster already, and its file holds more than CREATE ROLE with attributes and a "
        "comment; alter the existing role by hand or in a change script";
    // Each text holds more than a role's attributes and comment, names another role, or fails to
    // parse; all of them give the same refusal.
    for (const std::string desired : {std::string("create role reader in role admin;"),
                                      kReader + "grant admin to reader;", std::string("comment on role reader is 'x';"),
                                      std::string("create role other;"), std::string("create role (")}) {
        EXPECT_EQ(existing_role_sql("reader", desired, ClusterRole{}), (ForwardSql{true, file_reason})) << desired;
    }
    // A live expiry is refused when the file simply leaves valid until out, while a file that
    // declares valid until 'infinity' is planned.
    EXPECT_TRUE(existing_role_sql("reader", kReader, expiring()).refused);
    EXPECT_FALSE(existing_role_sql("reader", "create role reader valid until 'infinity';", expiring())
                     .refused);
}

}  // namespace
}  // namespace kelm
