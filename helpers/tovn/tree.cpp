#include "tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "normal_form.hpp"
#include "scan.hpp"

namespace kelm::tovn {
namespace {

std::string os_error_text(int errnum) { return fmt::format("{} (os error {})", std::strerror(errnum), errnum); }

std::string join_path(const std::string& dir, const std::string& name) {
    return (!dir.empty() && dir.back() == '/') ? dir + name : dir + "/" + name;
}

class FileFailure {
public:
    explicit FileFailure(std::string message) : message(std::move(message)) {}
    std::string message;
};

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now, so that a failing close (a delayed write error) is seen.
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

std::string read_sql_file(const std::string& path) {
    // O_NONBLOCK: a FIFO named *.sql must not hang the run; it is refused below.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        throw FileFailure(fmt::format("cannot read {}: {}", path, os_error_text(errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        throw FileFailure(fmt::format("cannot read {}: {}", path, os_error_text(errno)));
    }
    if (!S_ISREG(st.st_mode)) {
        throw FileFailure(fmt::format("cannot read {}: not a regular file", path));
    }
    std::string content;
    content.resize(static_cast<std::size_t>(st.st_size));
    std::size_t filled = 0;
    for (;;) {
        if (filled == content.size()) {
            content.resize(content.size() + 4096);  // the file may have grown
        }
        ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw FileFailure(fmt::format("cannot read {}: {}", path, os_error_text(errno)));
        }
        if (n == 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    content.resize(filled);
    return content;
}

bool write_all(int fd, const std::string& content) {
    std::size_t written = 0;
    while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

std::string parent_directory(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Replaces the file's content with `after`: the new text goes to a temporary
// file in the same directory, which is then renamed over the file, so that a
// run killed at any moment leaves the old text or the new, never a mix. No
// fsync: the rename is atomic for every reader, and a crash of the machine is
// a risk the user's editor takes too. A symbolic link is followed (its target
// is replaced, the link kept); the file keeps its permissions and, where we
// may set it, its owner. Hard links to the file keep the old text.
void write_sql_file(const std::string& path, const std::string& after) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        throw FileFailure(fmt::format("cannot write {}: {}", path, os_error_text(errno)));
    }
    std::string target(resolved);
    // A file the user may not write stays as it is, although the directory
    // would let us replace it.
    Fd probe(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (probe.get() < 0 || ::fstat(probe.get(), &st) != 0) {
        throw FileFailure(fmt::format("cannot write {}: {}", path, os_error_text(errno)));
    }
    std::string temp = parent_directory(target) + "/.tovn-XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        throw FileFailure(fmt::format("cannot write {}: {}", path, os_error_text(errno)));
    }
    auto give_up = [&](int errnum) {
        ::unlink(temp.c_str());
        return FileFailure(fmt::format("cannot write {}: {}", path, os_error_text(errnum)));
    };
    if (!write_all(fd.get(), after) || ::fchmod(fd.get(), st.st_mode & 07777) != 0) {
        throw give_up(errno);
    }
    // Only root may give a file away; anyone else's files are theirs already.
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(fd.get(), st.st_uid, st.st_gid) != 0 &&
        errno != EPERM) {
        throw give_up(errno);
    }
    if (fd.close() != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
        throw give_up(errno);
    }
}

// One .sql file to format, or a problem found while listing, in path order.
struct Item {
    std::string path;
    std::optional<std::string> problem;
};

void format_file(const std::string& path, std::optional<std::string>& problem) {
    try {
        std::string before = read_sql_file(path);
        std::string after;
        try {
            after = to_normal_form(before);
        } catch (const ScanError& e) {
            const char* verb = dynamic_cast<const UnsafeRewrite*>(&e) ? "format" : "scan";
            throw FileFailure(e.line() > 0 ? fmt::format("cannot {} {} (line {}): {}", verb, path, e.line(), e.what())
                                           : fmt::format("cannot {} {}: {}", verb, path, e.what()));
        }
        if (after != before) {
            write_sql_file(path, after);
        }
    } catch (const FileFailure& f) {
        problem = f.message;
    }
}

// Files are independent of each other and the scanner keeps its state per
// thread, so they are formatted on several threads; problems are still
// reported in path order, after the run. The library frees a helper thread's
// memory itself when the thread ends (releasing it here as well would free it
// twice); only the main thread's is released, by main.
void format_files(std::vector<Item>& items) {
    std::vector<std::size_t> files;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i].problem) {
            files.push_back(i);
        }
    }
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t k; (k = next.fetch_add(1)) < files.size();) {
            Item& item = items[files[k]];
            format_file(item.path, item.problem);
        }
    };
    // A thread is worth starting for a few dozen files, not for one.
    std::size_t threads = std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8,
                                                  files.size() / 32 + 1});
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads only make it slower
        }
    }
    work();
    for (std::thread& helper : helpers) {
        helper.join();
    }
}

struct Walker {
    std::vector<Item> items;
    std::set<std::pair<dev_t, ino_t>> entered;

    void fail(const std::string& message) { items.push_back(Item{{}, message}); }

    void walk(const std::string& dir) {
        std::vector<std::string> names;
        {
            DIR* d = ::opendir(dir.c_str());
            if (!d) {
                fail(fmt::format("cannot list directory {}: {}", dir, os_error_text(errno)));
                return;
            }
            for (;;) {
                errno = 0;
                dirent* entry = ::readdir(d);
                if (!entry) {
                    break;
                }
                std::string name(entry->d_name);
                if (name != "." && name != "..") {
                    names.push_back(std::move(name));
                }
            }
            int list_errno = errno;
            ::closedir(d);
            if (list_errno != 0) {
                fail(fmt::format("cannot list directory {}: {}", dir, os_error_text(list_errno)));
                return;
            }
        }
        // std::string compares like memcmp: bytewise, a prefix first.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            std::string path = join_path(dir, name);
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                // Through symbolic links a directory can be reached twice, or
                // contain itself; each is formatted once.
                if (entered.insert({st.st_dev, st.st_ino}).second) {
                    walk(path);
                }
            } else if (has_sql_extension(name)) {
                items.push_back(Item{std::move(path), std::nullopt});
            }
        }
    }
};

}  // namespace

bool has_sql_extension(const std::string& name) {
    std::size_t dot = name.rfind('.');
    return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "sql") == 0;
}

std::size_t format_tree(const std::string& root, const std::function<void(const std::string&)>& report) {
    Walker walker;
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
        walker.fail(fmt::format("cannot read directory {}: {}", root, os_error_text(errno)));
    } else if (!S_ISDIR(st.st_mode)) {
        walker.fail(fmt::format("cannot read directory {}: not a directory", root));
    } else {
        walker.entered.insert({st.st_dev, st.st_ino});
        walker.walk(root);
        format_files(walker.items);
    }
    std::size_t failures = 0;
    for (const Item& item : walker.items) {
        if (item.problem) {
            ++failures;
            report(*item.problem);
        }
    }
    return failures;
}

}  // namespace kelm::tovn
