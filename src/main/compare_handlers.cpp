// The handlers of diff and verify and the report they print.

#include <cstdio>

#include <fmt/format.h>

#include "main/handlers.hpp"
#include "main/output.hpp"
#include "main/report.hpp"
#include "verbs/source.hpp"

namespace kelm {

// Each difference becomes one indented row: the action padded to 7 columns, "destructive" or
// "additive" padded to 12, the object key, and then the detail after an em dash only when the
// detail is non-empty.
std::string difference_line(const ObjectDifference& d) {
    return fmt::format("  {:<7} {:<12} {}{}\n", diff_action_name(d.action), d.destructive ? "destructive" : "additive",
                       display_object_key(d.key), d.detail.empty() ? "" : " \u2014 " + d.detail);
}

void print_diff_report(const Comparison& comparison) {
    if (comparison.clean()) {
        print_out("No differences: the database matches the repository.\n");
        return;
    }
    std::size_t destructive = 0;
    for (const auto& d : comparison.differences) {
        destructive += d.destructive;
        print_out("{}", difference_line(d));
    }
    // Setting changes come after the object rows and are always labelled additive.
    for (const auto& [name, value] : comparison.settings.set) {
        print_out("  {:<7} {:<12} database setting \"{}\"\n", "set", "additive", name);
    }
    for (const auto& name : comparison.settings.reset) {
        print_out("  {:<7} {:<12} database setting \"{}\"\n", "reset", "additive", name);
    }
    // The destructive total counts only object differences, since setting rows never add to it.
    print_out("\n{} difference(s), {} destructive.\n", comparison.count(), destructive);
}

int handle_diff(const CompareArguments& args) {
    print_diff_report(compare_with_database(source_from_repository_arguments(args)));
    return 0;
}

// Prints the same report as diff but returns 1 instead of 0 when anything differs.
int handle_verify(const CompareArguments& args) {
    const Comparison comparison = compare_with_database(source_from_repository_arguments(args));
    print_diff_report(comparison);
    if (comparison.clean()) return 0;
    // Flushing first keeps the stdout report ahead of the stderr failure line when both streams
    // reach the same terminal.
    std::fflush(stdout);
    fmt::print(stderr, "\nverify failed: the database does not match the repository ({} difference(s)).\n",
               comparison.count());
    return 1;
}

}  // namespace kelm
