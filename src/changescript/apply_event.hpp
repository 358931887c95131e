#pragma once
// The progress events of an apply. The apply flow sends them through one
// sink, and lends that sink to the change-script executor, which reports
// resuming a half-applied script, and applied scripts edited since, through it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace kelm {

namespace apply_event {

struct BookkeepingCreated {
    friend bool operator==(const BookkeepingCreated&, const BookkeepingCreated&) = default;
};
struct DriftForced {
    std::string recorded;
    std::string current;
    // The last verified deployment as `kelm version` shows it; `recorded` is
    // the fingerprint of the live schema verified after it, which differs
    // when the repository's files are not in the exporter's form.
    std::string deployment;
    std::string deployed_at;
    friend bool operator==(const DriftForced&, const DriftForced&) = default;
};
struct Adopted {
    std::vector<std::string> names;
    friend bool operator==(const Adopted&, const Adopted&) = default;
};
struct AdoptIgnored {
    friend bool operator==(const AdoptIgnored&, const AdoptIgnored&) = default;
};
struct ResumingScript {
    std::string name;
    std::uint64_t applied = 0;  // commands already committed
    friend bool operator==(const ResumingScript&, const ResumingScript&) = default;
};
struct EditedScript {
    std::string name;
    std::string recorded;  // the checksum recorded when it was applied
    std::string current;   // the checksum of the file now
    friend bool operator==(const EditedScript&, const EditedScript&) = default;
};
// Scripts recorded as applied whose files have changed since; the edits are
// never run.
struct AppliedScriptsEdited {
    std::vector<EditedScript> scripts;
    friend bool operator==(const AppliedScriptsEdited&, const AppliedScriptsEdited&) = default;
};
struct ScriptsRan {
    std::vector<std::string> names;
    friend bool operator==(const ScriptsRan&, const ScriptsRan&) = default;
};
struct ApplyingStatements {
    std::size_t count = 0;
    friend bool operator==(const ApplyingStatements&, const ApplyingStatements&) = default;
};
struct ApplyingSettings {
    std::size_t count = 0;
    friend bool operator==(const ApplyingSettings&, const ApplyingSettings&) = default;
};
// Another apply holds the database's apply lock; this one waits for it.
struct WaitingForApply {
    std::string holder;  // who holds it, e.g. "pid 4711, kelm"
    friend bool operator==(const WaitingForApply&, const WaitingForApply&) = default;
};

}  // namespace apply_event

using ApplyEvent =
    std::variant<apply_event::BookkeepingCreated, apply_event::DriftForced, apply_event::Adopted,
                 apply_event::AdoptIgnored, apply_event::ResumingScript, apply_event::ScriptsRan,
                 apply_event::ApplyingStatements, apply_event::ApplyingSettings, apply_event::WaitingForApply,
                 apply_event::AppliedScriptsEdited>;

// Called synchronously, before the step it announces or right after the step
// it reports.
using ApplyEventSink = std::function<void(ApplyEvent)>;

}  // namespace kelm
