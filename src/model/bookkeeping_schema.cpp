/*
 * Removes the objects of a given schema from an object set with the erase–remove idiom, which
 * keeps the remaining objects in their order. The bookkeeping forms apply it to the bookkeeping
 * schema, and the by-value form returns the filtered set.
 */
#include "model/bookkeeping_schema.hpp"

#include <algorithm>

namespace kelm {

void drop_schema_objects(ObjectSet& objects, std::string_view schema) {
    objects.erase(std::remove_if(objects.begin(), objects.end(),
                                 [&](const ObjectFile& f) { return f.key.schema == schema; }),
                  objects.end());
}

void drop_bookkeeping_objects(ObjectSet& objects) { drop_schema_objects(objects, kBookkeepingSchema); }

ObjectSet without_bookkeeping_objects(ObjectSet objects) {
    drop_bookkeeping_objects(objects);
    return objects;
}

}  // namespace kelm
