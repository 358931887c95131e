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

    // A table a script dropped took its index, which nothing written names;
    // an index gone while every table stays is not excused.
    const ObjectFile index = object("public", ObjectKind::Index, "t_x_idx", "create index \"t_x_idx\" on \"public\".\"t\" (\"x\");\n");
    VerifiedLiveState with_table = verified;
    with_table.objects[table.key] = object_fingerprint(table);
    with_table.objects[index.key] = object_fingerprint(index);
    EXPECT_TRUE(differences_explained_by_scripts(with_table, {kept}, {"drop table public.t"}));
    EXPECT_FALSE(differences_explained_by_scripts(with_table, {kept, table}, {"drop table public.t"}));
    EXPECT_FALSE(differences_explained_by_scripts(with_table, {kept}, {"drop table public.other"}));

    // A role the export stops showing once the plan gave its table to
    // another: the table answers for it. One changed in place does not.
    const ObjectFile old_owner = object("pg_global", ObjectKind::Role, "r1", "create role \"r1\";\n");
    const ObjectFile owned = object("public", ObjectKind::Table, "o", "create table \"public\".\"o\" ();\n");
    VerifiedLiveState with_role = verified;
    with_role.objects[old_owner.key] = object_fingerprint(old_owner);
    with_role.objects[owned.key] = object_fingerprint(owned);
    const ObjectFile given = object("public", ObjectKind::Table, "o",
                                    "create table \"public\".\"o\" ();\nalter table \"public\".\"o\" owner to \"r2\";\n");
    const std::string handed = "alter table \"public\".\"o\" owner to \"r2\";";
    EXPECT_TRUE(differences_explained_by_scripts(with_role, {kept, given}, {handed}));
    const ObjectFile altered = object("pg_global", ObjectKind::Role, "r1", "create role \"r1\" login;\n");
    EXPECT_FALSE(differences_explained_by_scripts(with_role, {kept, given, altered}, {handed}));
}

std::string bookkeeping_layout(testing::ScratchDatabase& db) {
    return db.run(
        "select string_agg(format('%s.%s %s', c.relname, a.attname, coalesce(d.description, '')), E'\\n' "
        "order by c.relname, a.attname) from pg_attribute a join pg_class c on c.oid = a.attrelid "
        "join pg_namespace n on n.oid = c.relnamespace "
        "left join pg_description d on d.objoid = c.oid and d.objsubid = a.attnum "
        "where n.nspname = 'kelm' and c.relkind = 'r' and a.attnum > 0 and not a.attisdropped");
}

// The bookkeeping schema as the first apply creates it holds no live state;
// reading finds none until it is upgraded. The upgrade runs its steps once,
// from whatever version it finds: a schema an older kelm upgraded by probing
// for columns (no version recorded) ends as the one made from scratch.
TEST(VerifiedState, ReadOnlyOnceTheBookkeepingIsUpgraded) {
    testing::ScratchDatabase db("verified_state");
    db.run(bookkeeping_ddl());
    auto client = testing::connect_superuser(db.name());
    const std::int64_t id = insert_deployment("f", client);
    record_deployment_verification(id, client);
    EXPECT_FALSE(last_verified_live_state(client));
    EXPECT_FALSE(last_proofs(client));

    upgrade_bookkeeping(client);
    upgrade_bookkeeping(client);
    const std::string upgraded = bookkeeping_layout(db);
    EXPECT_NE(upgraded.find("deployment_verifications.proved_objects Which"), std::string::npos) << upgraded;
    EXPECT_EQ(db.run("select string_agg(version::text, ',') from kelm.bookkeeping_version"), "4\n");

    testing::ScratchDatabase older("verified_state_older");
    older.run(bookkeeping_ddl());
    older.run("alter table kelm.deployment_verifications add column live_fingerprint text, "
              "add column live_objects text, add column proved_objects text; "
              "alter table kelm.deployments add column plan_sql text;");
    auto older_client = testing::connect_superuser(older.name());
    upgrade_bookkeeping(older_client);
    EXPECT_EQ(bookkeeping_layout(older), upgraded);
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
