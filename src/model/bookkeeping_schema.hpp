#pragma once
// The schema "kelm" that kelm keeps its bookkeeping in: its objects are never
// part of a schema repository, so every comparison and every export filters
// them out. Its tables are made in deploy/bookkeeping.

#include <string_view>

#include "model/object.hpp"

namespace kelm {

inline constexpr std::string_view kBookkeepingSchema = "kelm";

// Removes every object of the schema "kelm" (exact spelling), keeping order.
void drop_bookkeeping_objects(ObjectSet& objects);
ObjectSet without_bookkeeping_objects(ObjectSet objects);

// Removes every object whose schema is exactly `schema`, keeping order.
void drop_schema_objects(ObjectSet& objects, std::string_view schema);

}  // namespace kelm
