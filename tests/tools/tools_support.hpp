#pragma once
// Small programs written by the tests, standing in for helper programs.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace kelm::testing {

// Writes an executable shell script at `relative` under `dir`.
inline std::filesystem::path write_script(const TempDir& dir, const std::string& relative, const std::string& body) {
    auto path = dir.write(relative, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// Splits NUL-terminated records, as written by printf '%s\0' "$@".
inline std::vector<std::string> nul_records(const std::string& text) {
    std::vector<std::string> records;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\0') {
            records.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return records;
}

}  // namespace kelm::testing
