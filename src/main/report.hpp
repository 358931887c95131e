#pragma once
// The printers of verb outcomes.

#include "verbs/source.hpp"

namespace kelm {

// The compare verbs' report on standard output.
void print_diff_report(const Comparison& comparison);

}  // namespace kelm
