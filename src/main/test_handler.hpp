#pragma once
// The printers of the test verb: progress on standard error, the verification
// summary and the JSON report on standard output.

#include <string>

#include "build/build.hpp"

namespace kelm {

// Nothing at all when `quiet` (the --json flag).
void print_test_event(bool quiet, TestEvent event);
void print_test_summary(const TestOutcome& outcome);
void print_test_report_json(const TestOutcome& outcome);

// The texts the printers write.
std::string test_event_text(const TestEvent& event);
std::string test_summary_text(const TestOutcome& outcome);
std::string test_report_json_text(const TestOutcome& outcome);

// Seconds rounded to milliseconds, halves away from zero.
double rounded_seconds(Duration elapsed);

}  // namespace kelm
