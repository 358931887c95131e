#pragma once
// Reads the catalog of one database and builds its schema tree.

#include "pg.hpp"
#include "tree.hpp"

namespace quarl {

struct ExportOptions {
    bool filter_extension_schemas = false;
};

// Reads every kind with one set-based query each, inside one read-only
// snapshot, and fills the tree. `conn` leads the export; on a large database
// a few more connections, opened with `connection` and sharing its snapshot,
// run some of the queries at the same time.
void export_database(Connection& conn, const ConnectionOptions& connection, const ExportOptions& options,
                     Tree& tree);

}  // namespace quarl
