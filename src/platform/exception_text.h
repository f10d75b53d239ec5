// Describes a caught exception for the console.
//
// C++ keeps no call stack of a thrown exception, so where a report asks for one the most
// useful honest text is the exception's dynamic type.
//
// Pure functions, thread-safe.
#pragma once

#include <exception>
#include <string>

namespace platform {

// The demangled dynamic type of `error`, for example "std::system_error".
std::string ExceptionTypeName(const std::exception& error);

// The text that stands in for a stack trace: the type, what was being done when `context` is
// not empty, and a note that no call stack is recorded.
std::string DescribeExceptionOrigin(const std::exception& error, const std::string& context);

}  // namespace platform
