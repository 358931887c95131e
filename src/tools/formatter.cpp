#include "tools/formatter.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "model/error.hpp"
#include "model/parallel.hpp"
#include "model/text.hpp"
#include "tools/run_tool.hpp"

namespace kelm {
namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) { return lossy_utf8(p.native()); }

// A path as a quoted literal for diagnostics, quotes and backslashes escaped.
std::string quoted_path(const fs::path& p) {
    std::string out = "\"";
    for (char c : shown(p)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool is_directory_followed(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The part of the file name after its last "."; a name whose only "." is
// its first character has none.
bool has_sql_extension(std::string_view name) {
    auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "sql";
}

void write_all(const fs::path& file, const std::string& content) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw os_error(errno);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throw os_error(e);
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) throw os_error(errno);
}

// A file's bytes, or false when it cannot be read.
bool read_whole_file(const fs::path& file, std::string& out) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace

bool path_less(const fs::path& a, const fs::path& b) {
    auto ca = path_components(a.native());
    auto cb = path_components(b.native());
    // string_view comparison is char_traits<char>::compare: bytewise, unsigned.
    return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

void collect_sql_files(const fs::path& dir, std::vector<fs::path>& out) {
    if (!is_directory_followed(dir)) return;
    DIR* d = ::opendir(dir.c_str());
    if (!d) throw os_error(errno);
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{d};
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(d);
        if (!entry) {
            if (errno != 0) throw os_error(errno);
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        fs::path path = dir / fs::path(std::string(name));
        if (is_directory_followed(path)) {
            collect_sql_files(path, out);
        } else if (has_sql_extension(name)) {
            out.push_back(std::move(path));
        }
    }
}

std::string TovnFormatter::description() const {
    return fmt::format("TovnFormatter {{ binary: {} }}", quoted_path(binary_));
}

void TovnFormatter::format_dir(const fs::path& dir) const {
    Command command(binary_);
    command.arg("-d").arg(dir.native());
    run_tool(command, binary_);
}

std::string PgFormatter::description() const {
    return fmt::format("PgFormatter {{ binary: {} }}", quoted_path(binary_));
}

void PgFormatter::format_dir(const fs::path& dir) const { format_dir_except(dir, {}); }

void PgFormatter::format_dir_except(const fs::path& dir,
                                    const std::function<bool(const fs::path&)>& leave_alone) const {
    std::vector<fs::path> files;
    with_context([&] { return fmt::format("scanning {} for *.sql", shown(dir)); },
                 [&] { collect_sql_files(dir, files); });
    if (leave_alone) {
        std::vector<char> left(files.size());
        for_each_index_in_parallel(files.size(), [&](std::size_t i) { left[i] = leave_alone(files[i]); });
        std::size_t kept = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (!left[i]) files[kept++] = std::move(files[i]);
        }
        files.resize(kept);
    }
    std::sort(files.begin(), files.end(), path_less);
    auto format_one = [&](const fs::path& file) {
        Command command(binary_);
        command.arg(file.native());
        ChildRun run = run_captured(command);
        if (!run.started()) throw os_error(run.start_error).add_context(failed_to_run_phrase(binary_));
        if (!run.succeeded()) {
            throw Error(fmt::format("{} exited unsuccessfully ({}) on {}:\n{}", shown(binary_),
                                    exit_status_text(run.wait_status), shown(file), stderr_text(run.err)));
        }
        with_context([&] { return fmt::format("writing formatted {}", shown(file)); },
                     [&] { write_all(file, run.out); });
    };
    // pg_format starts a Perl interpreter per run, which costs several times
    // more than formatting one object: a large tree goes to it in batches that
    // it rewrites in place (`-i`, the same bytes as its output for one file),
    // one run per core. A batch that fails is put back as it was and formatted
    // file by file, so the failure names its file and every file before it is
    // formatted, as in a serial run. Batches are taken in path order and none
    // after a failure; a small tree runs file by file, one after the other.
    auto one_by_one = [&](std::size_t first, std::size_t count) {
        for (std::size_t i = first; i < first + count; ++i) format_one(files[i]);
    };
    auto format_batch = [&](std::size_t first, std::size_t count) {
        if (count == 1) return format_one(files[first]);
        std::vector<std::string> originals;
        for (std::size_t i = first; i < first + count; ++i) {
            std::string text;
            if (!read_whole_file(files[i], text)) return one_by_one(first, count);
            originals.push_back(std::move(text));
        }
        Command command(binary_);
        command.arg("-i");
        for (std::size_t i = first; i < first + count; ++i) command.arg(files[i].native());
        ChildRun run = run_captured(command);
        if (!run.started()) throw os_error(run.start_error).add_context(failed_to_run_phrase(binary_));
        if (run.succeeded()) return;
        for (std::size_t i = first; i < first + count; ++i) {
            with_context([&] { return fmt::format("restoring {}", shown(files[i])); },
                         [&] { write_all(files[i], originals[i - first]); });
        }
        one_by_one(first, count);
    };
    constexpr size_t files_per_worker = 16;
    const size_t workers = std::clamp<size_t>(files.size() / files_per_worker, 1,
                                              std::max(1u, std::thread::hardware_concurrency()));
    // One batch per worker where that is at most 64 files: a Perl start costs
    // several files' formatting, which outweighs evening out the workers.
    const size_t batch = workers == 1 ? 1 : std::clamp<size_t>((files.size() + workers - 1) / workers, 1, 64);
    const size_t batches = (files.size() + batch - 1) / batch;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::exception_ptr> errors(batches);
    auto work = [&] {
        while (!failed.load()) {
            size_t b = next.fetch_add(1);
            if (b >= batches) return;
            try {
                format_batch(b * batch, std::min(batch, files.size() - b * batch));
            } catch (...) {
                errors[b] = std::current_exception();
                failed.store(true);
            }
        }
    };
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
    for (const auto& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

std::unique_ptr<SqlFormatter> make_formatter(const FormatConfig& config) {
    fs::path binary = formatter_program(config);
    if (config.formatter == FormatterKind::Pgformatter) return std::make_unique<PgFormatter>(std::move(binary));
    return std::make_unique<TovnFormatter>(std::move(binary));
}

}  // namespace kelm
