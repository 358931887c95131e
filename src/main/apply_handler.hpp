#pragma once
// The apply verb's progress lines, printed as the events arrive.

#include "changescript/apply_event.hpp"

namespace kelm {

// One line per event, on standard output except the adoption warning.
void print_apply_event(const ApplyEvent& event);

}  // namespace kelm
