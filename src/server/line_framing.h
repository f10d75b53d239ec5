// Line framing of the wire protocol: turns the bytes of successive reads into command lines.
//
// A line ends at "\r\n" (a lone "\r" or "\n" does not end it); the two bytes may arrive in
// different reads. Bytes after the last "\r\n" of a read are held back until the rest of their
// line arrives, so a line, or a multi-byte character, cut by a read boundary is put back
// together; bytes never followed by "\r\n" never become a line. Each line is decoded as UTF-8
// by the system's one repair rule (platform/utf8.h). Empty pieces between two "\r\n" are dropped
// here; blank lines are the caller's.
//
// Pure and self-contained (no I/O), so it can be driven byte by byte in tests. Not
// thread-safe: one framer belongs to one connection.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace Pelorin {

// The longest piece the framer holds back while waiting for its "\r\n"; a longer one is an
// error of the connection, so one peer cannot grow the server's memory without bound.
inline constexpr std::size_t kMaxHeldBackLineBytes = std::size_t{64} * 1024 * 1024;

class LineFramer {
 public:
  LineFramer() = default;
  LineFramer(const LineFramer&) = delete;
  LineFramer& operator=(const LineFramer&) = delete;

  // Appends the bytes of one read.
  void Feed(std::string_view bytes);

  // Points `line` at the next complete, non-empty line (decoded, without its "\r\n").
  // Returns false when no complete line is left; the rest stays held back. The view is valid
  // until the next call of NextLine or Feed: a well-formed line (the usual case) is a view of
  // the received bytes, never copied; only a line that needed repair is built aside.
  bool NextLine(std::string_view& line);

  // Views of up to out.size() complete, non-empty lines from the next one on, as received
  // (without the decoding NextLine applies), for a look ahead; returns how many. Valid until the
  // next call of Feed. Changes nothing.
  std::size_t PeekLines(std::span<std::string_view> out) const;

  // Bytes received but not yet part of a returned line.
  std::size_t HeldBackBytes() const { return buffer_.size() - start_; }

  // True when the held-back piece (after every complete line has been taken) is longer than
  // kMaxHeldBackLineBytes.
  bool HeldBackLineTooLong() const { return HeldBackBytes() > kMaxHeldBackLineBytes; }

 private:
  std::string buffer_;
  std::string repaired_;   // The last line returned, when it was not well-formed.
  std::size_t start_ = 0;  // First byte not yet returned.
  std::size_t scan_ = 0;   // Where the search for the next "\r\n" resumes.
};

}  // namespace Pelorin
