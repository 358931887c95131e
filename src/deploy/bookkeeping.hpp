#pragma once
// The bookkeeping schema "kelm" that every managed database carries: the log of
// deployments with their verification and commit, the applied change scripts
// and the resume journal of a script that is partway applied.

#include <string>

#include "model/bookkeeping_schema.hpp"

namespace kelm {

// The whole bookkeeping DDL. Only the schema statement tolerates repetition:
// the text is meant to run once, on a database without the schema's tables.
std::string bookkeeping_ddl();

}  // namespace kelm
