#pragma once
// Running a plan against the database: the statements that commit first,
// each on its own, then the preamble and every other statement in one
// transaction. A statement the server rejects is named in the error next to
// the server's message, so a long plan's failure points at its cause.

#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "plan/plan.hpp"

namespace kelm {

// Fails with the context "running plan statement {n} of {count} for {key}
// ({first line})" over the server's message; the transaction is then rolled
// back, while statements that committed first stay committed.
void run_plan(DatabaseClient& client, const Plan& plan);

// For building a database from hand-written SQL, where a name may hide what
// an object needs (a function a check calls, a type spelled another way):
// every unit runs in a savepoint, and a unit that fails runs again after
// the rest, round after round while a round gets further. Fails as run_plan
// does with the first failure of the round that got no further, naming the
// file its object is kept in as well.
void run_plan_retrying(DatabaseClient& client, const Plan& plan);

// What the rows of a table, or its children, would reject of an ALTER
// TABLE: a column added NOT NULL without a default (nor identity or
// generation) to a table that holds rows, a column set NOT NULL over NULLs,
// an identity column added to a table with partitions or children (the
// server cannot add it to them), and a check, unique or primary key or
// foreign key added (and validated) over columns the table holds, which its
// rows break. Reads the tables the statement names; writes nothing. A check
// the server cannot read as it stands (it calls what the plan makes) is not
// judged.
struct RowsReject {
    enum class Why { EmptyColumnOverRows, NullsUnderNotNull, IdentityOverChildren, RowsBreakConstraint };
    Why why;
    std::string what;  // `column "b" is added NOT NULL ...`
};
std::optional<RowsReject> rows_reject(std::string_view sql, DatabaseClient& client);

// Refuses, before anything runs, a plan with a statement rows_reject names.
void refuse_what_rows_reject(const Plan& plan, DatabaseClient& client);

// How many statements run_plan sends: every statement of every unit, the
// preamble left out.
std::size_t plan_statement_count(const Plan& plan);

// The first line of a statement that is neither blank nor a "--" comment,
// its white space collapsed.
std::string statement_head(std::string_view sql);

}  // namespace kelm
