// The error that the layers below R raise: a standard exception whose text
// is the message the user reads. The R layer's entry points turn it into an
// R error of the same text.
#ifndef TORVINEX_ENGINE_FAILURE_H
#define TORVINEX_ENGINE_FAILURE_H

#include <cstdio>
#include <stdexcept>
#include <string>

namespace torvinex {

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

// A failure whose text is the index library's own (or is given in its form,
// "reason: system's description (errno)"), which the library also prints as
// a diagnostic line; the original routines show that line (see
// r_original_routines.cpp).
class LibraryFailure : public Failure {
 public:
  explicit LibraryFailure(const std::string& message) : Failure(message) {}
};

namespace detail {
template <typename T>
const T& printf_argument(const T& value) {
  return value;
}
inline const char* printf_argument(const std::string& value) { return value.c_str(); }
}  // namespace detail

// Throws a Failure of `message` as it stands.
[[noreturn]] inline void fail(const std::string& message) { throw Failure(message); }
[[noreturn]] inline void fail(const char* message) { throw Failure(message); }

// printf's `format` filled with `arguments` (strings given as std::string
// or const char*).
template <typename... Arguments>
std::string format_text(const char* format, const Arguments&... arguments) {
  const int length = std::snprintf(nullptr, 0, format, detail::printf_argument(arguments)...);
  std::string text(static_cast<size_t>(length > 0 ? length : 0), '\0');
  std::snprintf(&text[0], text.size() + 1, format, detail::printf_argument(arguments)...);
  return text;
}

// Throws a Failure of format_text(format, arguments...).
template <typename... Arguments>
[[noreturn]] void fail(const char* format, const Arguments&... arguments) {
  throw Failure(format_text(format, arguments...));
}

}  // namespace torvinex

#endif  // TORVINEX_ENGINE_FAILURE_H
