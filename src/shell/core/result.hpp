#pragma once
// Errors are values: every fallible operation of the shell and the app returns a Result.
#include <expected>
#include <string>
#include <utility>

namespace shell {

struct Error {
  std::string message;
  const std::string& display() const { return message; }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace shell
