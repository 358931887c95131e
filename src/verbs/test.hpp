#pragma once
// The verb function of `test`: prepares the helper programs, the test runner
// and the build options, and runs the test build.

#include "build/build.hpp"
#include "verbs/arguments.hpp"
#include "verbs/source.hpp"

namespace kelm {

TestOutcome run_tests(const Source& source, const TestOptions& options, const TestEventSink& sink);

}  // namespace kelm
