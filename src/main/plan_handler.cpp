// The handler of plan: prints the plan text, or says there is nothing to do.

#include <fmt/format.h>

#include "main/handlers.hpp"
#include "main/output.hpp"
#include "model/text.hpp"
#include "plan/phasing.hpp"
#include "verbs/plan.hpp"

namespace kelm {

int handle_plan(const PlanArguments& args) {
    const PlannedChange planned = plan_for_database(source_from_repository_arguments(args.repository), args.phased);
    // When scripts are waiting, the handler prints a note on stderr and a one-line message on
    // stdout, prints no plan, and still returns 0.
    if (!planned.waiting.empty()) {
        fmt::print(stderr,
                   "note: {}; against the database as it is now, before them, the plan is refused only for what "
                   "they name, so apply plans after they have run:\n{}\n",
                   pending_scripts_text(planned), join(planned.waiting, "\n"));
        print_out("The plan waits for the pending change scripts: apply runs them first, then plans.\n");
        return 0;
    }
    // Pending scripts that do not block the plan only add a note, and planning continues.
    if (!planned.pending_scripts.empty()) {
        fmt::print(stderr, "note: {}; the plan below is against the database as it is now, before them.\n",
                  pending_scripts_text(planned));
    }
    const Plan& plan = planned.plan;
    // Nothing is planned only when there are neither statements nor setting changes.
    if (plan.statements.empty() && planned.settings.empty()) {
        print_out("Nothing to plan: the database matches the repository.\n");
        return 0;
    }
    if (!plan.statements.empty()) print_out("{}", render_plan(plan));
    if (!planned.settings.empty()) {
        // A blank line separates the settings section from the plan only when plan statements were
        // printed above it.
        print_out("{}-- database settings, after the plan:\n{}\n", plan.statements.empty() ? "" : "\n",
                  join(planned.settings, "\n"));
    }
    return 0;
}

}  // namespace kelm
