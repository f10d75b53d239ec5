#include <csignal>

#include "platform/console.h"

int main(int, char**) {
  // A write to a peer that has gone must fail with an error, never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}
