#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "model/leftovers.hpp"

namespace kelm {
namespace {

// A pid that no process has: one that ended and was reaped.
std::string ended_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return std::to_string(child);
}

TEST(ProcessMark, OnlyAProcessOfThisHostThatEndedIsAbandoned) {
    std::istringstream fields(process_mark());
    std::string host, boot, pid, start;
    fields >> host >> boot >> pid >> start;
    ASSERT_FALSE(start.empty());
    struct Case {
        std::string mark;
        bool ended;
    };
    const Case cases[] = {
        {process_mark(), false},
        {host + " " + boot + " " + pid + " " + start + "1", true},  // a later process given this pid
        {host + " " + boot + " " + ended_pid() + " 1", true},
        {host + " another-boot " + pid + " " + start, true},
        {"another-host " + boot + " " + ended_pid() + " 1", false},  // not ours to judge
        {"", false},
        {host + " " + boot + " " + pid, false},
        {host + " " + boot + " -3 1", false},
        {host + " " + boot + " 12x 1", false},
        {process_mark() + " extra", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ended_process_mark(c.mark), c.ended) << c.mark;
}

}  // namespace
}  // namespace kelm
