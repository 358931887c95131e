/*
 * Counts the live InterruptGuards under a mutex. The first one installs a handler for SIGINT and
 * SIGTERM that notes the signal and sends SIGTERM to every tracked child, and the last one puts
 * back the saved dispositions.
 */
#include "tools/interrupts.hpp"

#include <signal.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "model/error.hpp"
#include "tools/run_tool.hpp"

namespace kelm {
namespace {

std::atomic<int> pending_signal{0};
// Lock-free, so the handler's store takes no lock.
static_assert(std::atomic<int>::is_always_lock_free);

void note_signal(int signal) {
    pending_signal.store(signal);
    signal_running_children(SIGTERM);
}

std::mutex interrupt_mutex;
int interrupt_guards = 0;
struct sigaction old_int {};
struct sigaction old_term {};

}  // namespace

InterruptGuard::InterruptGuard() {
    std::lock_guard<std::mutex> lock(interrupt_mutex);
    // A nested guard only counts; the handlers stay as the first guard installed them.
    if (interrupt_guards++ > 0) return;
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    // A signal the program ignores (SIGINT in a background job) stays ignored.
    for (auto [signal, old] : {std::pair{SIGINT, &old_int}, std::pair{SIGTERM, &old_term}}) {
        ::sigaction(signal, nullptr, old);
        if (old->sa_handler != SIG_IGN) ::sigaction(signal, &action, nullptr);
    }
}

InterruptGuard::~InterruptGuard() {
    std::lock_guard<std::mutex> lock(interrupt_mutex);
    if (--interrupt_guards > 0) return;
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
}

void raise_pending_signal() {
    // Clearing the note before raising means a second call raises nothing.
    if (const int signal = pending_signal.exchange(0); signal != 0) ::raise(signal);
}

void throw_if_interrupted() {
    // Reads without clearing, so main can still raise the signal afterwards.
    if (pending_signal.load() != 0) throw Error("interrupted");
}

}  // namespace kelm
