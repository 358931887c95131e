#pragma once
// The scratch databases and stand-in roles a comparison makes are kelm's for
// as long as they exist: each is marked when made (its comment names what it
// is for and the process that made it), so that what a killed run left is
// found and removed by a later one, and nothing else is.

#include <filesystem>
#include <string>

#include "db/connection.hpp"
#include "db/database_arguments.hpp"

namespace kelm {

// The comment a scratch database of `target` gets from this process.
std::string scratch_database_comment(const std::string& target);

// The comment a stand-in role gets from this process.
std::string stand_in_role_comment();

// Held while a scratch database is created and until its comment marks it:
// a file in the temporary directory, named after this process, saying which
// database on which server is being made. Killed before the comment is set,
// the run leaves the file, and the database is still known to be kelm's.
class ScratchIntent {
public:
    ScratchIntent(const DatabaseArguments& settings, const std::string& database);
    ~ScratchIntent();
    ScratchIntent(const ScratchIntent&) = delete;
    ScratchIntent& operator=(const ScratchIntent&) = delete;

private:
    std::filesystem::path path_;
};

// Drops what runs of this host that have ended left on the server `client`
// is connected to: scratch databases marked by such a run (by comment, or
// by the run's intent file while still unmarked) to which no session is
// attached, then stand-in roles marked by such a run. Anything that cannot
// be dropped (no right to, in use, owning objects) is left, silently.
void remove_abandoned_scratch(DatabaseClient& client, const DatabaseArguments& settings);

}  // namespace kelm
