// Describes a caught exception for the console and for replies.
//
// C++ keeps no call stack of a thrown exception, so where a report asks for one the most
// useful honest text is the exception's dynamic type.
//
// what() hands a message over as a C string, which ends at the first NUL byte; keys and values
// may hold NUL, so an error that carries such a text is a TextError, and every place that shows
// a message takes it through ExceptionMessage, which gives it whole.
//
// Pure functions, thread-safe. A TextError is immutable once built.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

// An error whose message may hold any byte, NUL included.
class TextError : public std::runtime_error {
 public:
  explicit TextError(std::string message);

  // The whole message; what() stops at its first NUL.
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// The message of `error`: a TextError's whole, any other exception's what(). Valid while
// `error` lives.
std::string_view ExceptionMessage(const std::exception& error);

// The demangled dynamic type of `error`, for example "std::system_error".
std::string ExceptionTypeName(const std::exception& error);

// The text that stands in for a stack trace: the type, what was being done when `context` is
// not empty, and a note that no call stack is recorded.
std::string DescribeExceptionOrigin(const std::exception& error, const std::string& context);

}  // namespace platform
