/*
 * Column lookup by name and integer reading for the libpq result a ResultRows owns.
 */
#include "db/rows.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "model/error.hpp"

namespace kelm {

int ResultRows::column(const char* name) const {
    const int c = PQfnumber(result_.get(), name);
    if (c < 0) throw Error(fmt::format("internal error: query has no column {}", name));
    return c;
}

long long ResultRows::number(int row, int col) const {
    if (null(row, col)) return 0;
    // Leading digits only: "12x" gives 12, and text with no digits gives 0.
    return std::strtoll(PQgetvalue(result_.get(), row, col), nullptr, 10);
}

}  // namespace kelm
