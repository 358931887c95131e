// Verbs whose machinery is not in this build yet fail plainly instead of
// pretending to work.

#include "main/handlers.hpp"
#include "model/error.hpp"

namespace kelm {
namespace {
[[noreturn]] void not_built(const char* verb) {
    throw Error(std::string("the `") + verb + "` verb is not available in this build of kelm yet");
}
}  // namespace

int handle_test(const TestArguments&) { not_built("test"); }

}  // namespace kelm
