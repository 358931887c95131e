#pragma once
// The printers of verb outcomes.

#include <string>

#include "compare/diff.hpp"
#include "verbs/source.hpp"

namespace kelm {

// One object difference as the reports list it: "  {action} {additive or
// destructive} {object}", with " — {detail}" when it has one, and a newline.
std::string difference_line(const ObjectDifference& difference);

// The compare verbs' report on standard output.
void print_diff_report(const Comparison& comparison);

}  // namespace kelm
