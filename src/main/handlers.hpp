#pragma once
// One handler per verb: builds the verb function's inputs from the verb's
// argument record, calls it, prints its progress and outcome, and returns the
// exit status.

#include "verbs/arguments.hpp"

namespace kelm {

int handle_diff(const CompareArguments& args);
int handle_verify(const CompareArguments& args);
int handle_plan(const PlanArguments& args);
int handle_apply(const ApplyArguments& args);
int handle_seed(const SeedArguments& args);
int handle_test(const TestArguments& args);
int handle_version(const DatabaseArguments& args);

}  // namespace kelm
