/*
 * Turns a caught exception into text by its dynamic type, which picks the message source and
 * supplies the name that opens the origin text.
 */
#include "platform/exception_text.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <utility>

namespace platform {

// The base is built first and copies the text, so the move comes after its last other use.
TextError::TextError(std::string message)
    : std::runtime_error(message), message_(std::move(message)) {}

std::string_view ExceptionMessage(const std::exception& error) {
  if (const auto* text_error = dynamic_cast<const TextError*>(&error)) {
    return text_error->message();
  }
  return error.what();
}

std::string ExceptionTypeName(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  // The demangler returns a malloc buffer, hence std::free; if it fails, the mangled name is the
  // result.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

std::string DescribeExceptionOrigin(const std::exception& error, const std::string& context) {
  std::string text = ExceptionTypeName(error);
  if (!context.empty()) {
    text.append(" while ");
    text.append(context);
  }
  text.append(" (no call stack is recorded for C++ exceptions)");
  return text;
}

}  // namespace platform
