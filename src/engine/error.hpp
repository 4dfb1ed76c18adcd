// Error values and fatal errors shared by every layer below the binding. There is one error
// form: Result<T>, whose Error carries the kind chosen where the failure is found.
#pragma once

#include <cstddef>
#include <expected>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace zevra {

// The Python exception class an error value becomes at the binding.
enum class ErrorKind { TypeError, ValueError, RuntimeError };

struct Error {
  ErrorKind kind;
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> type_error(std::string message) {
  return std::unexpected(Error{ErrorKind::TypeError, std::move(message)});
}
inline std::unexpected<Error> value_error(std::string message) {
  return std::unexpected(Error{ErrorKind::ValueError, std::move(message)});
}
inline std::unexpected<Error> runtime_error(std::string message) {
  return std::unexpected(Error{ErrorKind::RuntimeError, std::move(message)});
}

// Abandons the operation in progress; the binding raises it as the dedicated
// fatal-error class (derived from BaseException).
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fatal(const std::string& message) {
  throw FatalError(message);
}

// A buffer that could not be had: the binding raises it as MemoryError with this message, and
// the interpreter keeps running.
class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(std::string message) : message_(std::move(message)) {}
  // `count` elements of `width` bytes each; the product may not even fit in a machine word.
  OutOfMemory(std::size_t count, std::size_t width)
      : OutOfMemory("cannot allocate " + std::to_string(count) + " elements of " +
                    std::to_string(width) + " bytes") {}
  explicit OutOfMemory(std::size_t bytes)
      : OutOfMemory("cannot allocate " + std::to_string(bytes) + " bytes") {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The message of an index that is out of range, as the system words it everywhere.
[[noreturn]] inline void fatal_index_out_of_bounds(std::size_t len, std::size_t index) {
  fatal("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
        std::to_string(index));
}

}  // namespace zevra
