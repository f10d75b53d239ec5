#include "server/dispatcher.h"

#include <cstddef>
#include <exception>

#include "platform/console.h"
#include "platform/exception_text.h"
#include "server/authentication.h"
#include "server/command_table.h"
#include "server/command_words.h"
#include "server/poller_work.h"
#include "server/replies.h"
#include "server/settings.h"
#include "server/tokenizer.h"

namespace Pelorin {
namespace {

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
    if (password.empty()) return WrongArgumentsReply("auth");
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

}  // namespace

std::string ProcessCommand(std::string_view line, const std::string& client_id) {
  try {
    return Dispatch(TrimLine(line), client_id);
  } catch (const LineMustLeavePoller&) {
    throw;  // Not an error: the connection runs the line again off its poller.
  } catch (const std::exception& error) {
    // Whole: the message may carry a key or another client text with a NUL in it.
    const std::string_view message = platform::ExceptionMessage(error);
    platform::WriteLine(std::string("Error processing command: ").append(message));
    return std::string("-ERR internal server error: ").append(message).append("\r\n");
  } catch (...) {
    platform::WriteLine("Error processing command: unknown error");
    return "-ERR internal server error: unknown error\r\n";
  }
}

}  // namespace Pelorin
