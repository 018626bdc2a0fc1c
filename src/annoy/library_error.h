// Failures that the index library reports through an error text it allocates.
#ifndef TORVINEX_ANNOY_LIBRARY_ERROR_H
#define TORVINEX_ANNOY_LIBRARY_ERROR_H

#include "engine/failure.h"

#include <cstdlib>
#include <string>

namespace torvinex {

// Raises `library_error` when the index library gave one, else `message`;
// frees `library_error` either way.
[[noreturn]] inline void fail_with_library_error(const char* message, char* library_error) {
  if (library_error == nullptr) fail(message);
  const std::string text(library_error);
  std::free(library_error);
  throw LibraryFailure(text);
}

}  // namespace torvinex

#endif  // TORVINEX_ANNOY_LIBRARY_ERROR_H
