// Feeds arbitrary bytes to the dispatcher as one command line.
//
// Checks: every reply is one complete reply form ending in "\r\n"; the tokeniser yields only
// non-empty words, and joining the words after the first by single spaces and splitting again
// gives back the same words (the handlers that re-split their argument text rely on it).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/dispatcher.h"
#include "server/keyspace.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Console lines (AUTH notices, handler errors) would drown the fuzzer's own output.
  const int null_device = ::open("/dev/null", O_WRONLY);
  if (null_device >= 0) ::dup2(null_device, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  const std::vector<std::string_view> words = Pelorin::SplitRespectingQuotes(line);
  std::string rest;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].empty()) std::abort();
    if (i == 0) continue;
    if (!rest.empty()) rest.push_back(' ');
    rest.append(words[i]);
  }
  const std::vector<std::string_view> again = Pelorin::SplitRespectingQuotes(rest);
  if (words.size() > 1 && !std::equal(again.begin(), again.end(), words.begin() + 1, words.end())) {
    std::abort();
  }

  const std::string reply = Pelorin::ProcessCommand(line, "127.0.0.1:1");
  if (reply.size() < 3 || reply.compare(reply.size() - 2, 2, "\r\n") != 0) std::abort();
  if (std::string_view("+-:$*").find(reply[0]) == std::string_view::npos) std::abort();

  // Keep the keyspace small over long runs.
  static int runs = 0;
  if (++runs % 4096 == 0) Pelorin::ResetKeyspaceForTests();
  return 0;
}
