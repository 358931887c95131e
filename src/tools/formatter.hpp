#pragma once
// The SQL formatter backends. An exported tree is only comparable with the
// repository after it went through the same formatter as the repository's
// files; the backend is chosen by the "format" section of kelm.toml.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace kelm {

class SqlFormatter {
public:
    virtual ~SqlFormatter() = default;

    // For diagnostics: TovnFormatter { binary: "tovn" }.
    virtual std::string description() const = 0;
    // The program the backend starts (checked by the preflight).
    virtual const std::filesystem::path& binary() const = 0;
    // Brings every SQL file under `dir` into the formatter's normal form, in place.
    virtual void format_dir(const std::filesystem::path& dir) const = 0;
    // Whether format_dir_except can leave files alone: only a backend that
    // formats file by file gains from it; one that formats a whole tree in
    // one run formats them all, and telling which files could be left alone
    // would cost more than it saves.
    virtual bool formats_file_by_file() const { return false; }
    // As format_dir, leaving the files for which `leave_alone` holds as they
    // are when the backend formats file by file.
    virtual void format_dir_except(const std::filesystem::path& dir,
                                   const std::function<bool(const std::filesystem::path&)>& leave_alone) const {
        (void)leave_alone;
        format_dir(dir);
    }
};

// `tovn -d DIR`: one run over the whole tree.
class TovnFormatter final : public SqlFormatter {
public:
    explicit TovnFormatter(std::filesystem::path binary) : binary_(std::move(binary)) {}
    std::string description() const override;
    const std::filesystem::path& binary() const override { return binary_; }
    void format_dir(const std::filesystem::path& dir) const override;

private:
    std::filesystem::path binary_;
};

// `pg_format FILE` once per SQL file, in path order (a large tree on every
// core at once); its output replaces the file.
class PgFormatter final : public SqlFormatter {
public:
    explicit PgFormatter(std::filesystem::path binary) : binary_(std::move(binary)) {}
    std::string description() const override;
    const std::filesystem::path& binary() const override { return binary_; }
    void format_dir(const std::filesystem::path& dir) const override;
    bool formats_file_by_file() const override { return true; }
    void format_dir_except(const std::filesystem::path& dir,
                           const std::function<bool(const std::filesystem::path&)>& leave_alone) const override;

private:
    std::filesystem::path binary_;
};

std::unique_ptr<SqlFormatter> make_formatter(const FormatConfig& config);

// Appends every path under `dir` (recursively, links followed) whose extension
// is exactly "sql", in listing order. A `dir` that is not a directory adds
// nothing. A listing failure is thrown as the operating system's error.
void collect_sql_files(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

// Path order: component by component, each compared bytewise, a component
// that is a prefix of the other first (so a/b.sql precedes a-b.sql).
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kelm
