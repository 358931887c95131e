#pragma once
// Reads whose deparsing locks relations, in bounded batches.

#include <string>
#include <vector>

#include "pg.hpp"

namespace quarl {

// Deparsing a view, a rule or a routine body with a query takes a shared lock on
// every relation it names, held to the end of the transaction: one read of
// all views of a large database would need more lock slots than the server
// has (max_locks_per_transaction). This runs
//     select SELECT_LIST from FROM_WHERE and KEY = any(batch)
// over batches of the keys FROM_WHERE selects, each inside a savepoint that is
// rolled back once its rows are read: the rollback frees the batch's locks,
// and the transaction's snapshot, hence what is read, stays the same. When
// `sharers` connections may each hold a batch at once, each batch is that
// much smaller, so that together they hold no more locks than one would.
// Returns the rows of every batch.
std::vector<Rows> query_in_lock_batches(Connection& conn, const std::string& select_list,
                                        const std::string& from_where, const std::string& key, const char* what,
                                        int sharers);

}  // namespace quarl
