// The handler of plan: prints the plan text, or says there is nothing to do.

#include <fmt/format.h>

#include "main/handlers.hpp"
#include "plan/phasing.hpp"
#include "verbs/plan.hpp"

namespace kelm {

int handle_plan(const PlanArguments& args) {
    const Plan plan = plan_for_database(source_from_repository_arguments(args.repository), args.phased);
    if (plan.statements.empty()) {
        fmt::print("Nothing to plan: the database matches the repository.\n");
    } else {
        fmt::print("{}", render_plan(plan));
    }
    return 0;
}

}  // namespace kelm
