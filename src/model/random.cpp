/*
 * Fills a buffer from the kernel's getrandom, looping because one call may return fewer bytes than
 * were asked for.
 */
#include "model/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <string>

#include "model/error.hpp"

namespace kelm {

void fill_random(void* data, std::size_t size, std::string_view context) {
    auto* bytes = static_cast<unsigned char*>(data);
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = getrandom(bytes + filled, size - filled, 0);
        if (got < 0) {
            // A signal interrupted the call before any bytes came, so retrying loses nothing.
            if (errno == EINTR) continue;
            throw os_error(errno).add_context(std::string(context));
        }
        filled += static_cast<std::size_t>(got);
    }
}

}  // namespace kelm
