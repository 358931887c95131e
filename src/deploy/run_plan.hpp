#pragma once
// Running a plan against the database: the statements that commit first,
// each on its own, then the preamble and every other statement in one
// transaction. A statement the server rejects is named in the error next to
// the server's message, so a long plan's failure points at its cause.

#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "plan/plan.hpp"

namespace kelm {

// Fails with the context "running plan statement {n} of {count} for {key}
// ({first line})" over the server's message; the transaction is then rolled
// back, while statements that committed first stay committed.
void run_plan(DatabaseClient& client, const Plan& plan);

// The first line of a statement that is neither blank nor a "--" comment,
// its white space collapsed.
std::string statement_head(std::string_view sql);

}  // namespace kelm
