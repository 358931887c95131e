#include "lock_batches.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace quarl {

namespace {
// Each deparsed object locks itself and the relations it reads. The lock table
// is shared by all sessions and sized by max_locks_per_transaction per
// connection (64 by default, 10 at least): a batch this small still fits when
// the server is set to the minimum and other sessions hold locks too.
constexpr int lock_batch = 50;
}  // namespace

std::vector<Rows> query_in_lock_batches(Connection& conn, const std::string& select_list,
                                        const std::string& from_where, const std::string& key, const char* what,
                                        int sharers) {
    const int batch_size = (lock_batch + std::max(sharers, 1) - 1) / std::max(sharers, 1);
    std::vector<Rows> out;
    Rows keys = conn.query(fmt::format(R"(
            select {key}
            from {from_where}
            order by 1)",
                                       fmt::arg("key", key), fmt::arg("from_where", from_where)),
                           what);
    for (int start = 0; start < keys.size(); start += batch_size) {
        std::string list = "{";
        for (int i = start; i < keys.size() && i < start + batch_size; ++i) {
            if (i > start) list += ',';
            list += keys.text(i, 0);
        }
        list += '}';
        conn.exec("savepoint quarl_lock_batch");
        Rows rows = conn.query(fmt::format(R"(
                select {select_list}
                from {from_where}
                    and {key} = any($1::pg_catalog.oid[]))",
                                           fmt::arg("select_list", select_list), fmt::arg("from_where", from_where),
                                           fmt::arg("key", key)),
                               what, {list});
        conn.exec("rollback to savepoint quarl_lock_batch; release savepoint quarl_lock_batch");
        out.push_back(std::move(rows));
    }
    return out;
}

}  // namespace quarl
