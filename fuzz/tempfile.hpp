#pragma once
// The readers under test take paths: each input is written to a file in one
// private directory per process, made once.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace kelm::fuzz {

inline const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelm-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ::abort();
        }
        return std::filesystem::path(pattern);
    }();
    return dir;
}

inline void write_input(const std::filesystem::path& path, const uint8_t* data, std::size_t size) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out.flush()) {
        ::abort();
    }
}

}  // namespace kelm::fuzz
