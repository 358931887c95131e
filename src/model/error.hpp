#pragma once
// The one error type of the program: a cause plus the context phrases that
// were added on the way out, outermost first. main prints the chain joined by
// ": " after "error: ".

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelm {

class Error : public std::exception {
public:
    explicit Error(std::string cause);

    // Adds a phrase outside every phrase already carried.
    Error& add_context(std::string phrase);

    // Outermost first; the last element is the cause.
    const std::vector<std::string>& chain() const { return chain_; }
    const std::string& cause() const { return chain_.back(); }

    // The chain joined by ": ", as main prints it.
    std::string message() const;
    const char* what() const noexcept override;

private:
    std::vector<std::string> chain_;  // outermost first
    mutable std::string what_;
};

// "{description} (os error {errno})" for an operating-system error number.
std::string os_error_text(int errnum);

// An Error whose cause is the operating-system error `errnum`.
Error os_error(int errnum);

// The wording of a finished child's status: "exit status: N",
// "signal: N (SIGNAME)" with " (core dumped)" appended when it dumped core.
// `wait_status` is what waitpid() reported.
std::string exit_status_text(int wait_status);

// Runs `body`; an Error escaping it gets `phrase` added as its outer context.
// `phrase` is either a string or a callable returning one, so a phrase that
// needs formatting is only built on failure.
template <class Phrase, class Body>
decltype(auto) with_context(Phrase&& phrase, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (Error& e) {
        if constexpr (std::is_invocable_v<Phrase>) {
            e.add_context(std::string(phrase()));
        } else {
            e.add_context(std::string(phrase));
        }
        throw;
    }
}

// Paths and program names in messages: text, with bytes that are not valid
// UTF-8 shown as U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace kelm
