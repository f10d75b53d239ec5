// The connection's line framing: an arbitrary byte stream, cut into reads at arbitrary
// boundaries, must give the same lines as the whole stream fed at once, and those lines must be
// exactly the stream's "\r\n"-ended, non-empty pieces, each decoded as UTF-8.
//
// Input layout: the last bytes choose the read sizes (a count, then one size per read, taken
// from the end by the data provider); the rest is the stream. The read sizes repeat until the
// stream is used up.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8.h"
#include "server/line_framing.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "framing broken: %s\n", what);
    std::abort();
  }
}

std::vector<std::string> Drain(Pelorin::LineFramer& framer, std::vector<std::string> lines) {
  std::string_view line;
  while (framer.NextLine(line)) lines.emplace_back(line);
  return lines;
}

// The lines by definition: the pieces between "\r\n"s, the last piece (not followed by "\r\n")
// left out, empty pieces dropped, each decoded.
std::vector<std::string> ReferenceLines(std::string_view stream, std::size_t& held_back) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = stream.find("\r\n", start);
    if (end == std::string_view::npos) break;
    if (end > start) lines.push_back(platform::RepairedUtf8(stream.substr(start, end - start)));
    start = end + 2;
  }
  held_back = stream.size() - start;
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  std::vector<std::size_t> read_sizes(provider.ConsumeIntegralInRange<std::size_t>(1, 8));
  for (std::size_t& read_size : read_sizes) {
    read_size = provider.ConsumeIntegralInRange<std::size_t>(1, 64);
  }
  const std::string stream = provider.ConsumeRemainingBytesAsString();

  Pelorin::LineFramer whole;
  whole.Feed(stream);
  const std::vector<std::string> whole_lines = Drain(whole, {});

  Pelorin::LineFramer pieces;
  std::vector<std::string> piece_lines;
  std::size_t position = 0;
  for (std::size_t read = 0; position < stream.size(); ++read) {
    const std::size_t length =
        std::min(read_sizes[read % read_sizes.size()], stream.size() - position);
    pieces.Feed(std::string_view(stream).substr(position, length));
    position += length;
    piece_lines = Drain(pieces, std::move(piece_lines));
  }

  std::size_t held_back = 0;
  const std::vector<std::string> reference = ReferenceLines(stream, held_back);
  Check(whole_lines == reference, "lines of the whole stream differ from its pieces by definition");
  Check(piece_lines == whole_lines, "lines depend on where the reads were cut");
  Check(whole.HeldBackBytes() == held_back, "held-back bytes of the whole stream");
  Check(pieces.HeldBackBytes() == held_back, "held-back bytes after cut reads");
  for (const std::string& line : whole_lines) {
    Check(!line.empty(), "empty line returned");
    Check(line.find("\r\n") == std::string::npos, "line holds CRLF");
    Check(platform::IsWellFormedUtf8(line), "line is not well-formed UTF-8");
  }
  // Decoding leaves well-formed text alone.
  Check(!platform::IsWellFormedUtf8(stream) || platform::RepairedUtf8(stream) == stream,
        "well-formed text changed by decoding");
  return 0;
}
