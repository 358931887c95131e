// Telling kelm's own unfinished work from drift: an object that differs from
// the last verified state is excused only when the scripts and plans run
// since then lead to it.

#include <gtest/gtest.h>

#include "db/query.hpp"
#include "deploy/bookkeeping.hpp"
#include "deploy/records.hpp"
#include "deploy/verified_state.hpp"
#include "support/support.hpp"

namespace kelm {
namespace {

ObjectFile object(const char* schema, ObjectKind kind, const char* name, const char* text) {
    return ObjectFile{object_key(schema, kind, name), text};
}

TEST(OwnWork, WhatThePlansNameOrMadeIsExcusedAndNothingElse) {
    const ObjectFile kept = object("public", ObjectKind::Table, "kept", "create table \"public\".\"kept\" ();\n");
    VerifiedLiveState verified;
    verified.objects[kept.key] = schema_fingerprint(ObjectSet{kept});

    const ObjectFile table = object("public", ObjectKind::Table, "t",
                                    "create table \"public\".\"t\" (\n\t\"id\" integer default "
                                    "\"nextval\"('\"public\".\"t_id_seq\"'::\"regclass\")\n);\n"
                                    "alter sequence \"public\".\"t_id_seq\" owned by \"public\".\"t\".\"id\";\n");
    const ObjectFile sequence =
        object("public", ObjectKind::Sequence, "t_id_seq", "create sequence \"public\".\"t_id_seq\";\n");
    const ObjectFile stray = object("public", ObjectKind::Sequence, "stray", "create sequence \"public\".\"stray\";\n");
    const std::string plan = "CREATE TABLE t (id serial);";

    // The plan named the table; the table's definition names its sequence.
    EXPECT_TRUE(differences_explained_by_scripts(verified, {kept, table, sequence}, {plan}));
    // Nothing the plan names leads to the stray sequence.
    EXPECT_FALSE(differences_explained_by_scripts(verified, {kept, table, sequence, stray}, {plan}));
    // Without the plan, nothing is excused.
    EXPECT_FALSE(differences_explained_by_scripts(verified, {kept, table, sequence}, {}));
}

// The bookkeeping schema as the first apply creates it holds no live state;
// reading finds none until the columns are added, once.
TEST(VerifiedState, ReadOnlyOnceTheBookkeepingHoldsItsColumns) {
    testing::ScratchDatabase db("verified_state");
    db.run(bookkeeping_ddl());
    auto client = testing::connect_superuser(db.name());
    const std::int64_t id = insert_deployment("f", client);
    record_deployment_verification(id, client);
    EXPECT_FALSE(last_verified_live_state(client));
    EXPECT_FALSE(last_proofs(client));

    upgrade_bookkeeping(client);
    upgrade_bookkeeping(client);
    const ObjectFile table = object("public", ObjectKind::Table, "t", "create table \"public\".\"t\" ();\n");
    ObjectProofs proofs;
    proofs.files[table.key] = ProvedFile{"repository text", object_fingerprint(table)};
    record_verified_live_state(insert_deployment("g", client), {table}, proofs, client);
    const auto state = last_verified_live_state(client);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->fingerprint, schema_fingerprint(ObjectSet{table}));
    EXPECT_EQ(state->objects.size(), 1u);
    const auto read = last_proofs(client);
    ASSERT_TRUE(read);
    EXPECT_EQ(proofs_text(*read), proofs_text(proofs));
}

}  // namespace
}  // namespace kelm
