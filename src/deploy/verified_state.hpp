#pragma once
// The live state that an apply's final comparison saw, kept beside the
// verification row. The next apply checks drift against it: live export
// against live export, so a repository that means the same as the export but
// is spelled differently (comments, layout, quoting) never reads as drift.
// Per-object hashes let a resumption of kelm's own interrupted change scripts
// be told apart from an out-of-band change.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "model/object.hpp"

namespace kelm {

struct VerifiedLiveState {
    std::string fingerprint;  // schema_fingerprint of the live objects
    // Each live object's own fingerprint; empty when the state was recorded
    // without them (never, by this version) or could not be read back.
    std::map<ObjectKey, std::string> objects;
};

// What a verification proved, per object, beyond the live state itself: a
// repository file's text (by its fingerprint) was found to mean the live
// object (by its fingerprint), and what a file made besides its own object
// (a serial column's sequence, a foreign key written in a table's file) was
// the live object of that key. A later run that finds both texts unchanged
// needs no scratch build to know they match.
struct ProvedFile {
    std::string repository_fingerprint;
    std::string live_fingerprint;
};
struct ProvedMade {
    std::string live_fingerprint;
    ObjectKey by;  // the file whose statements made it
};
struct ObjectProofs {
    std::map<ObjectKey, ProvedFile> files;
    std::map<ObjectKey, ProvedMade> made;
    // What the files were read with (see ObjectComparison::reading): they
    // prove nothing when read otherwise.
    std::string reading;
};

// The fingerprint an object's proof and the live manifest hold for it.
std::string object_fingerprint(const ObjectFile& object);

std::string proofs_text(const ObjectProofs& proofs);
// None when the text is not what proofs_text writes.
std::optional<ObjectProofs> parse_proofs(std::string_view text);

// The proofs of the latest verification; none when it kept none (recorded by
// an older version) or no deployment is verified.
std::optional<ObjectProofs> last_proofs(DatabaseClient& client);

// Brings a bookkeeping schema made by the fixed DDL or by an older version up
// to this version's layout, step by step in one transaction, and records the
// version; does nothing (and takes no lock) when it is current.
void upgrade_bookkeeping(DatabaseClient& client);

// The live state recorded with the last verified deployment; none when that
// deployment predates the columns or no deployment is verified.
std::optional<VerifiedLiveState> last_verified_live_state(DatabaseClient& client);

// Records the verification of the deployment together with the live state it
// verified and what it proved, in one transaction. Only the newest verification keeps its
// per-object hashes, so the bookkeeping does not grow with the schema on
// every apply.
void record_verified_live_state(std::int64_t deployment_id, const ObjectSet& live, const ObjectProofs& proofs,
                                DatabaseClient& client);

// The change scripts kelm has run since the last verified deployment, whole
// or in part: those with a resume journal row and those recorded applied
// after that verification.
std::vector<std::string> scripts_run_since_verification(DatabaseClient& client);

// Records the plan a deployment is about to run, committed before it runs,
// so that a run killed inside its plan can be told from drift.
void record_planned(std::int64_t deployment_id, const std::string& plan_sql, DatabaseClient& client);

// The plans of deployments since the last verified one that were never
// verified themselves.
std::vector<std::string> plans_run_since_verification(DatabaseClient& client);

// Whether every object that differs between the verified state and `live`
// can be the work of the given change scripts and plans: its name, or the
// name of an object its live definition refers to, is written in one of
// them, or the live definition of an object whose name is written there
// names it (what a statement made without naming it: a serial column's
// sequence, a foreign key written in its table). Errs on the side of drift:
// an object that nothing the texts name leads to is never excused.
bool differences_explained_by_scripts(const VerifiedLiveState& verified, const ObjectSet& live,
                                      const std::vector<std::string>& script_texts);

}  // namespace kelm
