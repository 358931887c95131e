#pragma once
// The bookkeeping schema "kelm" that every managed database carries: the log of
// deployments with their verification and commit, the applied change scripts
// and the resume journal of a script that is partway applied. Its objects are
// never part of a schema repository, so every comparison filters them out.

#include <string>
#include <string_view>

#include "model/object.hpp"

namespace kelm {

inline constexpr std::string_view kBookkeepingSchema = "kelm";

// The whole bookkeeping DDL. Only the schema statement tolerates repetition:
// the text is meant to run once, on a database without the schema's tables.
std::string bookkeeping_ddl();

// Removes every object of the schema "kelm" (exact spelling), keeping order.
void drop_bookkeeping_objects(ObjectSet& objects);
ObjectSet without_bookkeeping_objects(ObjectSet objects);

// Removes every object whose schema is exactly `schema`, keeping order.
void drop_schema_objects(ObjectSet& objects, std::string_view schema);

}  // namespace kelm
