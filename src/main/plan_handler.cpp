// The handler of plan: prints the plan text, or says there is nothing to do.

#include <fmt/format.h>

#include "main/handlers.hpp"
#include "main/output.hpp"
#include "plan/phasing.hpp"
#include "verbs/plan.hpp"

namespace kelm {

int handle_plan(const PlanArguments& args) {
    const Plan plan = plan_for_database(source_from_repository_arguments(args.repository), args.phased);
    if (plan.statements.empty()) {
        print_out("Nothing to plan: the database matches the repository.\n");
    } else {
        print_out("{}", render_plan(plan));
    }
    return 0;
}

}  // namespace kelm
