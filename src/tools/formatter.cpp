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

void PgFormatter::format_dir(const fs::path& dir) const {
    std::vector<fs::path> files;
    with_context([&] { return fmt::format("scanning {} for *.sql", shown(dir)); },
                 [&] { collect_sql_files(dir, files); });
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
    // pg_format starts a Perl interpreter per file, which costs far more than
    // formatting one object: with enough files, run one per core. Files are
    // taken in path order and none after a failure, so every file before the
    // first failing one has been formatted and that failure is the one
    // reported, as in a serial run; a small tree runs serially, one file after
    // the other.
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::exception_ptr> errors(files.size());
    auto work = [&] {
        while (!failed.load()) {
            size_t i = next.fetch_add(1);
            if (i >= files.size()) return;
            try {
                format_one(files[i]);
            } catch (...) {
                errors[i] = std::current_exception();
                failed.store(true);
            }
        }
    };
    constexpr size_t files_per_worker = 16;
    size_t workers = std::clamp<size_t>(files.size() / files_per_worker, 1,
                                        std::max(1u, std::thread::hardware_concurrency()));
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
