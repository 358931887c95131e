/*
 * Reads the schema tree without bookkeeping objects, indexes it, and loads the seeds directory
 * over one connection, returning the loaded tables in load order.
 */
#include "verbs/seed.hpp"

#include "deploy/bookkeeping.hpp"
#include "model/repository_index.hpp"
#include "model/tree.hpp"
#include "seed/seed.hpp"

namespace kelm {

std::vector<std::string> seed_database(const Source& source) {
    ObjectSet objects = read_schema_tree(source.repo);
    drop_bookkeeping_objects(objects);
    const RepositoryIndex index = build_repository_index(objects);
    DatabaseClient client = connect_database(source.database);
    return load_seeds(seeds_dir(source), std::nullopt, index, client);
}

}  // namespace kelm
