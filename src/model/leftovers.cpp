/*
 * Marks what a run leaves behind with the identity of the process that made it, and decides
 * whether that process has ended. A process is identified by host name, boot id, pid and its start
 * time from /proc/<pid>/stat, so a reused pid with another start time counts as ended. Temporary
 * entries carry pid and start time in their names. make_marked_temp_dir first sweeps the abandoned
 * directories of its prefix, then creates its own with mkdtemp, and MarkedTempDir removes such a
 * directory when it is destroyed.
 */
#include "model/leftovers.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "model/environment.hpp"
#include "model/error.hpp"
#include "model/parallel.hpp"

namespace kelm {

namespace fs = std::filesystem;

namespace {

std::string first_line_of(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    // A missing or unreadable file yields an empty line. start_ticks then finds no parenthesis,
    // and boot_id falls back to "unknown-boot".
    std::getline(in, line);
    return line;
}

std::string host_name() {
    char name[256] = {};
    // The buffer is zeroed and one byte less than its size is passed, so the name stays
    // NUL-terminated even if gethostname truncates it.
    if (::gethostname(name, sizeof name - 1) != 0) return "unknown-host";
    return name;
}

// The start time (field 22 of /proc/<pid>/stat) of a running process, none
// when there is no such process.
std::optional<std::string> start_ticks(long pid) {
    const std::string stat = first_line_of(fmt::format("/proc/{}/stat", pid));
    // The command name (field 2) is in parentheses and may hold anything.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // Numbering starts at 3 for the first field after the parenthesis. A line with fewer than 22
    // fields gives none.
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) return field;
    }
    return std::nullopt;
}

struct Mark {
    std::string host;
    std::string boot;
    long pid = 0;
    std::string start;
};

std::optional<long> parse_pid(std::string_view text) {
    long pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // Rejects non-digits, trailing characters, overflow and pids of zero or below.
    if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
}

std::optional<Mark> parse_mark(std::string_view text) {
    std::istringstream in{std::string(text)};
    Mark mark;
    std::string pid;
    std::string rest;
    // Exactly four whitespace-separated words are required. A fifth word makes the text not read
    // as a mark.
    if (!(in >> mark.host >> mark.boot >> pid >> mark.start) || (in >> rest)) return std::nullopt;
    const auto parsed = parse_pid(pid);
    if (!parsed) return std::nullopt;
    mark.pid = *parsed;
    return mark;
}

const std::string& boot_id() {
    static const std::string id = [] {
        const std::string line = first_line_of("/proc/sys/kernel/random/boot_id");
        // Read once and cached for the life of the process.
        return line.empty() ? std::string("unknown-boot") : line;
    }();
    return id;
}

// Whether a process of this boot with that pid and start time has ended.
bool ended(long pid, const std::string& start) {
    const auto now = start_ticks(pid);
    // A different start time means the pid now belongs to a later process, so the marked one has
    // ended.
    return !now || *now != start;
}

// "<pid>-<start>" of a marked temporary entry's name "<prefix>.<pid>-<start>.XXXXXX".
std::optional<std::pair<long, std::string>> temp_entry_owner(const std::string& name, std::string_view prefix) {
    // For the prefix "tmpx", the name "tmpx.4242-98765.aB3dEf" gives pid 4242 and start "98765".
    // The first dash must come before the first dot after the prefix.
    if (!name.starts_with(prefix) || name.size() <= prefix.size() || name[prefix.size()] != '.') return std::nullopt;
    const std::string_view rest = std::string_view(name).substr(prefix.size() + 1);
    const auto dash = rest.find('-');
    const auto dot = rest.find('.');
    if (dash == std::string_view::npos || dot == std::string_view::npos || dash > dot) return std::nullopt;
    const auto pid = parse_pid(rest.substr(0, dash));
    const std::string_view start = rest.substr(dash + 1, dot - dash - 1);
    if (!pid || start.empty() || start.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return std::pair{*pid, std::string(start)};
}

}  // namespace

std::string process_mark() {
    const long pid = ::getpid();
    return fmt::format("{} {} {} {}", host_name(), boot_id(), pid, start_ticks(pid).value_or("0"));
}

bool ended_process_mark(std::string_view text) {
    const auto mark = parse_mark(text);
    // A mark of another host is never reported ended, since its processes cannot be checked from
    // here. A different boot id means every process of the marked boot is gone.
    if (!mark || mark->host != host_name()) return false;
    if (mark->boot != boot_id()) return true;
    return ended(mark->pid, mark->start);
}

fs::path temp_base_directory() {
    // Holds the environment lock while reading, so a concurrent change of the environment cannot
    // race getenv.
    const auto environment = lock_environment();
    // An empty TMPDIR counts as unset.
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return tmp;
    return "/tmp";
}

namespace {

bool abandoned_temp_entry(const fs::path& path, std::string_view prefix) {
    const auto owner = temp_entry_owner(path.filename().native(), prefix);
    return owner && ended(owner->first, owner->second);
}

std::string marked_pattern(const fs::path& base, std::string_view prefix) {
    const long pid = ::getpid();
    return (base / fmt::format("{}.{}-{}.XXXXXX", prefix, pid, start_ticks(pid).value_or("0"))).string();
}

}  // namespace

std::vector<fs::path> abandoned_temp_entries(std::string_view prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    // An error opening or advancing the directory ends the scan quietly, and the entries found so
    // far are returned.
    for (fs::directory_iterator it(temp_base_directory(), ec), end; !ec && it != end; it.increment(ec)) {
        if (abandoned_temp_entry(it->path(), prefix)) out.push_back(it->path());
    }
    return out;
}

fs::path make_marked_temp_dir(std::string_view prefix, std::string_view context) {
    for (const auto& path : abandoned_temp_entries(prefix)) {
        std::error_code ignored;
        // Only a directory: a link named so is not followed into.
        if (fs::is_directory(fs::symlink_status(path, ignored))) fs::remove_all(path, ignored);
    }
    std::string pattern = marked_pattern(temp_base_directory(), prefix);
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the new directory's path.
    if (!::mkdtemp(pattern.data())) throw os_error(errno).add_context(std::string(context));
    return pattern;
}

MarkedTempDir::MarkedTempDir(std::string_view prefix, std::string_view context)
    : path_(make_marked_temp_dir(prefix, context)) {}

// Copying is deleted, so only one object owns the directory and removes it here.
MarkedTempDir::~MarkedTempDir() { remove_tree_in_parallel(path_); }

fs::path write_marked_temp_file(std::string_view prefix, const std::string& content, std::string_view context) {
    std::string pattern = marked_pattern(temp_base_directory(), prefix);
    // mkstemp creates the file exclusively under a unique name.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw os_error(errno).add_context(std::string(context));
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        // A write interrupted by a signal is retried. A short write continues from where it
        // stopped.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved before close and unlink, which may change it. The partly written file
            // is removed before throwing.
            const int err = errno;
            ::close(fd);
            ::unlink(pattern.c_str());
            throw os_error(err).add_context(std::string(context));
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return pattern;
}

}  // namespace kelm
