// Boost's assertions stay on in every build; they come here so that one
// known false alarm does not take the service down.
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace boost {
namespace {

bool ends_with(const char* text, const char* suffix) {
    const auto length = std::strlen(text);
    const auto suffix_length = std::strlen(suffix);
    return length >= suffix_length && std::strcmp(text + length - suffix_length, suffix) == 0;
}

// Beast 1.81's chunk parser asserts five bytes when it resumes after the
// last chunk, but a body split as "0\r\n", "\r", "\n" resumes with four; the
// code after the assertion handles that (it asks for more), and later Beast
// releases relaxed the assertion to match. Any client could otherwise stop
// the process with one request.
bool is_known_false_alarm(const char* expr, const char* file) {
    return std::strcmp(expr, "n >= 5") == 0 && ends_with(file, "boost/beast/http/impl/basic_parser.ipp");
}

[[noreturn]] void fail(const char* expr, const char* msg, const char* function, const char* file, long line) {
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed%s%s\n", file, line, function, expr, msg ? ": " : ".",
                 msg ? msg : "");
    std::abort();
}

}  // namespace

// Declared by <boost/assert.hpp> when BOOST_ENABLE_ASSERT_HANDLER is defined.
void assertion_failed(const char* expr, const char* function, const char* file, long line);
void assertion_failed_msg(const char* expr, const char* msg, const char* function, const char* file, long line);

void assertion_failed(const char* expr, const char* function, const char* file, long line) {
    if (is_known_false_alarm(expr, file)) return;
    fail(expr, nullptr, function, file, line);
}

void assertion_failed_msg(const char* expr, const char* msg, const char* function, const char* file, long line) {
    if (is_known_false_alarm(expr, file)) return;
    fail(expr, msg, function, file, line);
}

}  // namespace boost
