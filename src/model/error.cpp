/*
 * Builds the error chain, prepending each context phrase so the cause stays last, and joins it
 * into one message. Helpers word an operating-system error, a child's wait status and arbitrary
 * bytes as text. what() rebuilds the message into a mutable cache on each call. lossy_utf8 keeps
 * well-formed UTF-8 sequences and replaces malformed ones with U+FFFD.
 */
#include "model/error.hpp"

#include <cstring>
#include <csignal>
#include <sys/wait.h>

#include <fmt/format.h>

namespace kelm {

Error::Error(std::string cause) { chain_.push_back(std::move(cause)); }

Error& Error::add_context(std::string phrase) {
    // Inserting at the front keeps the cause last. The cause "no such file", then "reading x",
    // then "loading y" prints as "loading y: reading x: no such file".
    chain_.insert(chain_.begin(), std::move(phrase));
    return *this;
}

std::string Error::message() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
        if (i) out += ": ";
        // A NUL (from a child's output or a file's bytes) would end the
        // printed line early and hide the reason behind it.
        for (char c : chain_[i]) {
            if (c == '\0') {
                out += "\\0";
            } else {
                out += c;
            }
        }
    }
    return out;
}

// The returned pointer lasts only until the next what() call on the same object, since each call
// overwrites what_. If building the message throws, the fixed text "error" keeps the noexcept
// promise.
const char* Error::what() const noexcept {
    try {
        what_ = message();
    } catch (...) {
        return "error";
    }
    return what_.c_str();
}

std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, errnum);
}

Error os_error(int errnum) { return Error(os_error_text(errnum)); }

namespace {
// Names only the signals listed here. Any other number, including the real-time signals, reads
// "unknown signal".
const char* signal_name(int sig) {
    switch (sig) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGQUIT: return "SIGQUIT";
        case SIGILL: return "SIGILL";
        case SIGTRAP: return "SIGTRAP";
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGKILL: return "SIGKILL";
        case SIGUSR1: return "SIGUSR1";
        case SIGSEGV: return "SIGSEGV";
        case SIGUSR2: return "SIGUSR2";
        case SIGPIPE: return "SIGPIPE";
        case SIGALRM: return "SIGALRM";
        case SIGTERM: return "SIGTERM";
        case SIGSTKFLT: return "SIGSTKFLT";
        case SIGCHLD: return "SIGCHLD";
        case SIGCONT: return "SIGCONT";
        case SIGSTOP: return "SIGSTOP";
        case SIGTSTP: return "SIGTSTP";
        case SIGTTIN: return "SIGTTIN";
        case SIGTTOU: return "SIGTTOU";
        case SIGURG: return "SIGURG";
        case SIGXCPU: return "SIGXCPU";
        case SIGXFSZ: return "SIGXFSZ";
        case SIGVTALRM: return "SIGVTALRM";
        case SIGPROF: return "SIGPROF";
        case SIGWINCH: return "SIGWINCH";
        case SIGIO: return "SIGIO";
        case SIGPWR: return "SIGPWR";
        case SIGSYS: return "SIGSYS";
        default: return "unknown signal";
    }
}
}  // namespace

std::string exit_status_text(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
    }
    if (WIFSIGNALED(wait_status)) {
        int sig = WTERMSIG(wait_status);
        return fmt::format("signal: {} ({}){}", sig, signal_name(sig),
                           WCOREDUMP(wait_status) ? " (core dumped)" : "");
    }
    // A stopped or continued status matches neither branch above, so its raw number is printed.
    return fmt::format("unrecognised wait status: {}", wait_status);
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    while (i < n) {
        unsigned char c = b[i];
        size_t len = 0;
        uint32_t min = 0;
        // ASCII bytes are copied as they are.
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2; min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3; min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4; min = 0x10000;
        }
        // The lead byte alone fixes the length. A stray continuation byte, or a byte of 0xF8 and
        // above, leaves len at 0 and is invalid at once. So is a sequence that would run past the
        // end.
        bool ok = len != 0 && i + len <= n;
        uint32_t cp = 0;
        if (ok) {
            // Keeps the payload bits of the lead byte. 0xFF >> 3 is 0x1F for two bytes, 0xFF >> 4
            // is 0x0F for three, and 0xFF >> 5 is 0x07 for four.
            cp = c & (0xFF >> (len + 1));
            for (size_t k = 1; k < len; ++k) {
                if ((b[i + k] & 0xC0) != 0x80) { ok = false; break; }
                cp = (cp << 6) | (b[i + k] & 0x3F);
            }
        }
        // Rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), values above
        // U+10FFFF, and UTF-16 surrogates.
        ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // One replacement character per maximal invalid prefix, as the
            // usual lossy decoders do: skip the lead byte and any
            // continuation bytes that belong to it.
            out += "\xEF\xBF\xBD";
            ++i;
            // Skips at most len − 1 following continuation bytes. E2 82 at the end of the input
            // (len 3, only two bytes left) yields one U+FFFD. A stray continuation byte has len 0
            // and gets its own U+FFFD.
            while (i < n && (b[i] & 0xC0) == 0x80 && len > 1) { ++i; --len; if (len <= 1) break; }
        }
    }
    return out;
}

}  // namespace kelm
