// Process entry: runs the server and turns its outcome into the exit status.
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/exception_text.h"
#include "platform/process_exit.h"
#include "server/startup.h"

int main(int argc, char** argv) {
  // A write to a peer that has gone must fail with an error, never end the
  // process. Set before anything else, so that no thread ever runs with the
  // default action.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args(argv + 1, argv + argc);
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
