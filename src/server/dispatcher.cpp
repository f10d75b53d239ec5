#include "server/dispatcher.h"

#include <cstddef>
#include <exception>

#include "platform/console.h"
#include "platform/unicode_text.h"
#include "server/authentication.h"
#include "server/command_table.h"
#include "server/poller_work.h"
#include "server/replies.h"
#include "server/settings.h"

namespace Pelorin {
namespace {

// The command word upper-cased. ASCII words that fit (every word of the table
// does) are mapped into a buffer on the stack; anything else goes through the
// full Unicode mapping.
class UpperCaseWord {
 public:
  explicit UpperCaseWord(std::string_view word) {
    if (word.size() <= sizeof(buffer_)) {
      bool ascii = true;
      for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
          ascii = false;
          break;
        }
        buffer_[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
      }
      if (ascii) {
        view_ = std::string_view(buffer_, word.size());
        return;
      }
    }
    mapped_ = platform::ToUpperInvariant(word);
    view_ = mapped_;
  }
  UpperCaseWord(const UpperCaseWord&) = delete;
  UpperCaseWord& operator=(const UpperCaseWord&) = delete;

  std::string_view view() const { return view_; }

 private:
  char buffer_[16];
  std::string mapped_;
  std::string_view view_;
};

// The argument text: the words of `rest` joined by single spaces. A view into
// `rest` when the words are already single-spaced (the usual case); otherwise
// built in `joined`.
std::string_view ArgumentText(std::string_view rest, std::string& joined) {
  WordScanner scanner(rest);
  const std::string_view first = scanner.Next();
  if (first.empty()) return {};
  std::string_view last = first;
  for (std::string_view word = scanner.Next(); !word.empty(); word = scanner.Next()) last = word;
  if (scanner.SingleSpaced()) {
    return std::string_view(first.data(), last.data() + last.size() - first.data());
  }
  WordScanner again(rest);
  for (std::string_view word = again.Next(); !word.empty(); word = again.Next()) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  return joined;
}

std::string Dispatch(std::string_view line, const std::string& client_id) {
  WordScanner scanner(line);
  const std::string_view command_word = scanner.Next();
  if (command_word.empty()) return ErrorReply("no command specified");
  // Everything after the command word; the argument forms are taken from it.
  const std::string_view rest = line.substr(
      static_cast<std::size_t>(command_word.data() + command_word.size() - line.data()));
  const UpperCaseWord upper(command_word);
  const std::string_view command = upper.view();

  if (command == "AUTH") {
    const std::string_view password = scanner.Next();
    if (password.empty()) return ErrorReply("wrong number of arguments for 'auth' command");
    return HandleAuthCommand(password, client_id);
  }
  if (command == "PING") return "+PONG\r\n";
  if (command == "QUIT") return std::string(kOkReply);
  if (command == "PIPELINE" || command == "EXEC") {
    PipelineModeClients().Set(client_id, command == "PIPELINE");
    return std::string(kOkReply);
  }

  if (!Password.empty() && !IsAuthenticated(client_id)) return std::string(kNoAuthReply);

  const CommandRow* row = FindCommand(command);
  if (row == nullptr) {
    std::string reply = "-ERR unknown command '";
    reply.append(command);
    reply.append("'\r\n");
    return reply;
  }
  switch (row->form) {
    case ArgumentForm::kFirstArgument:
      return row->handler(scanner.Next());
    case ArgumentForm::kFirstArgumentOrStar: {
      const std::string_view argument = scanner.Next();
      return row->handler(argument.empty() ? std::string_view("*") : argument);
    }
    case ArgumentForm::kArgumentText: {
      std::string joined;
      return row->handler(ArgumentText(rest, joined));
    }
    case ArgumentForm::kNone:
      break;
  }
  return row->handler(std::string_view());
}

// The full Unicode trim decodes characters from both ends; a line that starts and ends with a
// visible ASCII character, the usual case, has nothing to trim.
std::string_view TrimLine(std::string_view line) {
  const auto plain = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x80;
  };
  if (line.empty() || (plain(line.front()) && plain(line.back()))) return line;
  return platform::TrimWhiteSpace(line);
}

}  // namespace

std::string ProcessCommand(std::string_view line, const std::string& client_id) {
  try {
    return Dispatch(TrimLine(line), client_id);
  } catch (const LineMustLeavePoller&) {
    throw;  // Not an error: the connection runs the line again off its poller.
  } catch (const std::exception& error) {
    const std::string_view message = error.what();
    platform::WriteLine(std::string("Error processing command: ").append(message));
    return std::string("-ERR internal server error: ").append(message).append("\r\n");
  } catch (...) {
    platform::WriteLine("Error processing command: unknown error");
    return "-ERR internal server error: unknown error\r\n";
  }
}

}  // namespace Pelorin
