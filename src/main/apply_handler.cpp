// The handler of `apply`: progress as it happens, then the outcome.

#include "main/apply_handler.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "main/handlers.hpp"
#include "main/output.hpp"
#include "main/report.hpp"
#include "model/overloaded.hpp"
#include "model/text.hpp"
#include "verbs/apply.hpp"

namespace kelm {

void print_apply_event(const ApplyEvent& event) {
    // Three events (AdoptIgnored, WaitingForApply and AppliedScriptsEdited) go to standard error;
    // the rest go to standard output.
    std::visit(
        Overloaded{
            [](const apply_event::BookkeepingCreated&) { print_out("Stood up the kelm bookkeeping schema.\n"); },
            [](const apply_event::DriftForced& e) {
                // The verified-after clause appears only when the deployment's fingerprint differs
                // from the recorded one. When they are equal the line ends right after the
                // recorded fingerprint.
                print_out("Warning: the database has drifted from its recorded version (live {} != recorded {}{}); "
                           "applying anyway (--force).\n",
                           e.current, e.recorded,
                           e.deployment == e.recorded
                               ? std::string()
                               : fmt::format(", the live schema verified after deployment {}", e.deployment));
            },
            [](const apply_event::Adopted& e) {
                // An empty list gets its own message rather than "marked 0 existing change
                // script(s)".
                if (e.names.empty()) {
                    print_out("Adopting: no existing change scripts to mark applied (changes/ is empty).\n");
                } else {
                    print_out("Adopting: marked {} existing change script(s) as already-applied (not replayed): {}.\n",
                               e.names.size(), join(e.names, ", "));
                }
            },
            [](const apply_event::AdoptIgnored&) {
                // Flushing standard output first keeps earlier progress lines ahead of this
                // warning when both streams reach one terminal.
                std::fflush(stdout);
                fmt::print(stderr,
                           "--adopt ignored: this database is already under kelm management (adoption only applies "
                           "to the first apply).\n");
            },
            [](const apply_event::ResumingScript& e) {
                print_out("Resuming change script '{}' at line {} ({} command(s) already applied).\n", e.name,
                           e.applied + 1, e.applied);
            },
            [](const apply_event::ScriptsRan& e) {
                print_out("Ran {} change script(s): {}.\n", e.names.size(), join(e.names, ", "));
            },
            [](const apply_event::ApplyingStatements& e) { print_out("Applying {} statement(s)...\n", e.count); },
            [](const apply_event::ApplyingSettings& e) {
                print_out("Applying {} database setting(s)...\n", e.count);
            },
            [](const apply_event::WaitingForApply& e) {
                // Same ordering reason as above; the holder is printed as the event gives it.
                std::fflush(stdout);
                fmt::print(stderr, "Waiting for another kelm apply on this database to finish ({})...\n", e.holder);
            },
            [](const apply_event::AppliedScriptsEdited& e) {
                std::fflush(stdout);
                // One warning per edited script, each naming its recorded and current checksums.
                for (const auto& script : e.scripts) {
                    fmt::print(stderr,
                               "Warning: change script '{}' was edited after it was applied (recorded checksum {}, "
                               "now {}); the edit is not run. Put further changes in a new change script.\n",
                               script.name, script.recorded, script.current);
                }
            },
        },
        event);
    // Progress must show while the next step runs, even into a pipe.
    std::fflush(stdout);
}

// Runs the apply with a sink that prints each event as it comes, then maps the outcome to an exit
// status. Applied gives 0, while NotConverged and DriftAborted give 1 after their reports.
int handle_apply(const ApplyArguments& args) {
    Source source = source_from_repository_arguments(args.repository);
    // The changes and seeds directories are layered onto the repository source in turn, each from
    // its optional argument.
    source = with_changes_dir(std::move(source), args.changes);
    source = with_seeds_dir(std::move(source), args.seeds);

    ApplyEventSink sink = [](const ApplyEvent& event) { print_apply_event(event); };
    // The three flags are passed by position, so their order must match ApplyFlags' fields.
    const ApplyOutcome outcome = apply_to_database(source, ApplyFlags{args.phased, args.force, args.adopt}, sink);

    if (const auto* applied = std::get_if<apply_outcome::Applied>(&outcome)) {
        // `changed` picks the wording. The commit suffix appears only when the outcome carries a
        // commit.
        print_out("{}. Recorded deployment {} (fingerprint {}{}).\n",
                   applied->changed ? "Applied and verified" : "Verified (already converged)",
                   applied->deployment_id, applied->fingerprint,
                   applied->commit_sha ? commit_suffix(*applied->commit_sha) : std::string());
        return 0;
    }
    if (const auto* residue = std::get_if<apply_outcome::NotConverged>(&outcome)) {
        // The remaining differences go to standard output and the count to standard error, after a
        // flush that keeps the two in order.
        print_diff_report(residue->residue);
        std::fflush(stdout);
        fmt::print(stderr, "\napply did not converge: {} difference(s) remain.\n", residue->residue.count());
        return 1;
    }
    // The remaining outcome is read as DriftAborted.
    const auto& drift = std::get<apply_outcome::DriftAborted>(outcome);
    std::fflush(stdout);
    // The recorded fingerprint is the live schema's as verified after the
    // last apply; `kelm version` and the apply's own line show the
    // deployment's, which is the same only for files in the exporter's form.
    const std::string recorded =
        drift.deployment == drift.recorded
            ? fmt::format("the version kelm\nlast recorded (fingerprint {})", drift.recorded)
            : fmt::format("the live schema kelm\nverified after its last apply (fingerprint {}; that deployment, as "
                          "`kelm version`\nshows it: fingerprint {}, deployed at {})",
                          drift.recorded, drift.deployment, drift.deployed_at);
    // The clause built just above fills the second placeholder, so the wording changes with
    // whether the two fingerprints are equal.
    fmt::print(stderr,
               "apply aborted: the database has drifted from its recorded version.\n\n"
               "The live schema (fingerprint {}) no longer matches {} \u2014 it was changed outside kelm since\n"
               "the last apply. Converging now would silently overwrite that change.\n\n"
               "Run `kelm diff` to see what differs, reconcile the out-of-band change into\n"
               "the repository (or revert it in the database), then re-apply. To override and\n"
               "apply anyway, pass --force.\n",
               drift.current, recorded);
    return 1;
}

}  // namespace kelm
