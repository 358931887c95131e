#pragma once
// What the statements of a definition file define, told from the parser's
// trees: for each statement, the objects it creates or changes, keyed as the
// schema tree files them. A file may hold what belongs to its own object (its
// comments, owner, grants) and what lives with it when the object is a
// relation (its indexes, foreign keys, triggers, policies, rules,
// statistics); anything else is refused before it runs, with the file, the
// statement and the file it belongs in, since it would otherwise be built and
// planned as no file declares it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/object.hpp"

namespace kelm {

// A name as a statement writes it: the schema is absent when the statement
// leaves it unqualified (the server then takes the first schema of the
// search path that exists).
struct WrittenName {
    std::optional<std::string> schema;
    std::string name;

    friend bool operator==(const WrittenName&, const WrittenName&) = default;
};

// One object a statement defines. `kinds` holds every kind it may be (ALTER
// TABLE and GRANT ... ON TABLE reach views and sequences too), the first
// being the likeliest. Per-schema kinds have the empty name and their schema
// in `object.schema`; cluster-wide kinds live in the schema "pg_global".
// An object that lives with a relation names it in `relation`: it may be
// written in the relation's own file as well as in its own.
struct DefinedObject {
    std::vector<ObjectKind> kinds;
    WrittenName object;
    std::optional<WrittenName> relation;
    bool any_name = false;  // casts: named by their types, in a layout of their own

    friend bool operator==(const DefinedObject&, const DefinedObject&) = default;
};

struct FileStatement {
    std::string text;                     // as written, white space trimmed
    std::vector<DefinedObject> objects;   // empty when it defines no schema object
    // Why it defines no object the schema tree can hold (data, a session
    // setting, a statement kelm cannot read); absent when it defines some.
    std::optional<std::string> not_a_definition;
    // The sequences a CREATE TABLE makes for its serial and identity
    // columns (as the server names them): statements on them (a grant, a
    // comment) may stand in the table's file, where nothing else names them.
    std::vector<WrittenName> implicit_sequences;
    // The database a role setting is for (ALTER ROLE ... IN DATABASE).
    std::optional<std::string> setting_database;
};

// Every statement of `text`; nothing when it does not parse (the server
// reports that when the file is built).
std::optional<std::vector<FileStatement>> file_statements(std::string_view text);

// Whether `object` may be written in the file of `file`.
bool belongs_in(const DefinedObject& object, const ObjectKey& file);

// The path below the schema tree where `object` belongs, for a statement
// found in the file of `file` (whose schema an unqualified name is taken in).
std::string home_path(const DefinedObject& object, const ObjectKey& file);

// The path of an object's file below the schema tree root:
// "public/tables/orders.sql", "public/schema.sql", "pg_global/roles/app.sql".
std::string object_file_path(const ObjectKey& key);

// Fails, naming each file, statement and where it belongs, when a file of
// `files` holds a statement for another object than its own, or one that
// defines no schema object; with `database` (the one kelm deploys to)
// given, also one that sets a role's setting in another database. Files
// whose text does not parse are left to the server.
void check_statement_placement(const ObjectSet& files, const std::optional<std::string>& database = std::nullopt);

}  // namespace kelm
