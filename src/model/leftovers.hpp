#pragma once
// What a run makes for its own use (a temporary directory, a scratch
// database, stand-in roles) is removed when the run ends, but not when it is
// killed. So each carries the mark of the process that made it, and a later
// run removes what is provably kelm's and abandoned: marked by a process of
// this host that no longer runs. Nothing unmarked, nothing of another host
// and nothing of a running process is ever touched.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm {

// This process: "<host> <boot id> <pid> <start time in clock ticks>". The
// start time tells this process from a later one given the same pid.
std::string process_mark();

// Whether `mark` (as process_mark writes it) names a process of this host
// that has ended: another boot, or no process of that pid and start time.
// A mark of another host, or one that does not read as a mark, has not.
bool ended_process_mark(std::string_view mark);

// The directory temporary files go in: $TMPDIR, else /tmp.
std::filesystem::path temp_base_directory();

// A fresh directory "<temp base>/<prefix>.<pid>-<start>.XXXXXX", made after
// the directories of that prefix whose process has ended are removed (a
// failure to remove one is ignored). `context` names the directory in an
// error.
std::filesystem::path make_marked_temp_dir(std::string_view prefix, std::string_view context);

// A directory made by make_marked_temp_dir, removed with its contents when
// released (a failure to remove is ignored).
class MarkedTempDir {
public:
    MarkedTempDir(std::string_view prefix, std::string_view context);
    ~MarkedTempDir();
    MarkedTempDir(const MarkedTempDir&) = delete;
    MarkedTempDir& operator=(const MarkedTempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A fresh file "<temp base>/<prefix>.<pid>-<start>.XXXXXX" holding
// `content`; fails with `context` over the cause.
std::filesystem::path write_marked_temp_file(std::string_view prefix, const std::string& content,
                                             std::string_view context);

// The marked temporary entries of `prefix` whose process has ended.
std::vector<std::filesystem::path> abandoned_temp_entries(std::string_view prefix);

}  // namespace kelm
