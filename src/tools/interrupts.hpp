#pragma once
// SIGINT and SIGTERM while helper programs run: the run unwinds and removes
// what it made before the program ends as the signal asked.

namespace kelm {

// While one of these exists (on any thread), SIGINT and SIGTERM do not end
// the program at once: the signal is noted and the running helper programs
// are ended, which makes the work under way fail. The run then unwinds,
// removing what it made (export directories, scratch databases), and main
// raises the signal again with the disposition the program had, so it still
// ends as the signal asked. Every export holds one.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
};

// Raises a noted interrupt again; main calls it once the run has unwound.
void raise_pending_signal();

// Fails with "interrupted" once an interrupt is noted: an export fails so
// when one came while it ran, and a failure that a run would get past (the
// scratch comparison's) is not got past then.
void throw_if_interrupted();

}  // namespace kelm
