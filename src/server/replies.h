// The reply forms of the wire protocol. Every reply is UTF-8 text, inserted unescaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Pelorin {

inline constexpr std::string_view kOkReply = "+OK\r\n";
inline constexpr std::string_view kNilReply = "$-1\r\n";
inline constexpr std::string_view kNoAuthReply = "-NOAUTH Authentication required.\r\n";
inline constexpr std::string_view kArrayHeader = "*\r\n";

// "+" text "\r\n".
inline std::string SimpleStringReply(std::string_view text) {
  std::string reply;
  reply.reserve(text.size() + 3);
  reply.push_back('+');
  reply.append(text);
  reply.append("\r\n");
  return reply;
}

// Appends "+" text "\r\n" to `out` (array elements).
inline void AppendSimpleString(std::string& out, std::string_view text) {
  out.push_back('+');
  out.append(text);
  out.append("\r\n");
}

// ":" n "\r\n".
inline std::string IntegerReply(std::int64_t value) {
  std::string reply = ":";
  reply.append(std::to_string(value));
  reply.append("\r\n");
  return reply;
}

// "-ERR " message "\r\n".
inline std::string ErrorReply(std::string_view message) {
  std::string reply = "-ERR ";
  reply.append(message);
  reply.append("\r\n");
  return reply;
}

// "-ERR wrong number of arguments for '" command "' command\r\n", where `command` is the
// command word in lower case.
inline std::string WrongArgumentsReply(std::string_view command) {
  std::string reply = "-ERR wrong number of arguments for '";
  reply.append(command);
  reply.append("' command\r\n");
  return reply;
}

}  // namespace Pelorin
