/*
 * Collects standard-output failures in one file-level slot that write_out and
 * finish_standard_output both fill, so finish_standard_output can raise a single error at the end.
 */
#include "main/output.hpp"

#include <cerrno>
#include <cstdio>

#include "model/error.hpp"

namespace kelm {
namespace {
int first_write_errno = 0;

void remember(int err) {
    // Only the first error is kept, and an errno of zero is stored as EIO so a failure never reads
    // as success.
    if (first_write_errno == 0) first_write_errno = err != 0 ? err : EIO;
}
}  // namespace

void write_out(std::string_view text) {
    if (text.empty()) return;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) remember(errno);
}

void finish_standard_output() {
    errno = 0;
    if (std::fflush(stdout) != 0) remember(errno);
    // Writes that bypassed write_out (the parser's help) leave their mark here.
    if (std::ferror(stdout)) remember(errno);
    if (first_write_errno != 0) throw os_error(first_write_errno).add_context("writing to standard output");
}

}  // namespace kelm
