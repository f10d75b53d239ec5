// Process entry: runs the server and turns its outcome into the exit status.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/exception_text.h"
#include "platform/process_exit.h"
#include "platform/unicode_text.h"
#include "server/startup.h"

namespace {

// The process list shows every local user the command line as it stands in the process's
// memory. Overwrites in place, with 'x' of the same length, every argument that follows a
// password option word: the value that the server's parser or the test client's may take as
// the password. Called once the arguments have been copied for parsing, so the options work
// as given; an argument wiped that was no password changes nothing either.
void HidePasswords(int argc, char** argv) {
  std::vector<bool> follows_password_word(static_cast<std::size_t>(argc), false);
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string word = platform::ToLowerInvariant(argv[i]);
    if (word == "--password" || word == "-pass") follows_password_word[i + 1] = true;
  }
  for (int i = 1; i < argc; ++i) {
    if (follows_password_word[i]) std::memset(argv[i], 'x', std::strlen(argv[i]));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a peer that has gone must fail with an error, never end the
  // process. Set before anything else, so that no thread ever runs with the
  // default action.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args(argv + 1, argv + argc);
  HidePasswords(argc, argv);
  try {
    Pelorin::Main(args);
  } catch (const std::exception& error) {
    // Whole: the message may quote a server's reply, NUL bytes and all.
    platform::WriteLine(std::string("Error: ").append(platform::ExceptionMessage(error)));
    // No exit hooks here: the server never served (the listener could not be
    // opened, or the test run failed), so there is nothing new to save, and a
    // final snapshot on every failed start would push older snapshot files out
    // of the rotation.
    std::_Exit(1);
  } catch (...) {
    platform::WriteLine("Error: unknown error");
    std::_Exit(1);
  }
  // The accept loop has failed and reported it: an orderly end, which runs the
  // exit hooks.
  platform::ExitProcess(0);
}
