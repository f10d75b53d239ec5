// The UTF-8 codec: arbitrary bytes through the decoder and the repair, checked against the
// definitions rather than against the code's own shape.
//
// Checked for every input, against the list of every scalar value's encoding: a decoded
// sequence is one of them and decodes to its code point; no ill-formed start begins with one;
// an ill-formed subpart is the longest proper prefix of one (or a single byte); the repair is
// the walk of the decoder with one U+FFFD per subpart, is well-formed, leaves well-formed text
// unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "utf8 broken: %s\n", what);
    std::abort();
  }
}

// Every multi-byte encoding of a scalar value, and every proper prefix of one, each packed with
// its length into one number; built once from the encoder (its bytes are checked by the table
// test, its lengths here).
std::uint64_t Pack(std::string_view bytes) {
  std::uint64_t packed = bytes.size();
  for (char byte : bytes) packed = (packed << 8) | static_cast<unsigned char>(byte);
  return packed;
}

struct Encodings {
  std::vector<std::uint64_t> complete;
  std::vector<std::uint64_t> proper_prefixes;

  Encodings() {
    for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      std::string encoded;
      platform::AppendUtf8(encoded, c);
      Check(encoded.size() == (c < 0x800 ? 2u : c < 0x10000 ? 3u : 4u), "encoded length");
      complete.push_back(Pack(encoded));
      for (std::size_t k = 1; k < encoded.size(); ++k) {
        proper_prefixes.push_back(Pack(std::string_view(encoded).substr(0, k)));
      }
    }
    for (auto* list : {&complete, &proper_prefixes}) {
      std::sort(list->begin(), list->end());
      list->erase(std::unique(list->begin(), list->end()), list->end());
    }
  }
  bool IsComplete(std::string_view bytes) const {
    return std::binary_search(complete.begin(), complete.end(), Pack(bytes));
  }
  bool IsProperPrefix(std::string_view bytes) const {
    return std::binary_search(proper_prefixes.begin(), proper_prefixes.end(), Pack(bytes));
  }
};

const Encodings& AllEncodings() {
  static const Encodings encodings;
  return encodings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Encodings& encodings = AllEncodings();

  std::string walked;
  std::size_t well_formed_prefix = bytes.size();
  for (std::string_view rest = bytes; !rest.empty();) {
    char32_t code_point = 0;
    bool valid = false;
    const std::size_t length = platform::DecodeUtf8(rest, code_point, valid);
    Check(length >= 1 && length <= 4 && length <= rest.size(), "decoded length out of range");
    Check(valid || length <= 3, "an ill-formed subpart of four bytes");
    if (valid) {
      std::string encoded;
      platform::AppendUtf8(encoded, code_point);
      Check(encoded == rest.substr(0, length), "decoded sequence is not its code point's encoding");
      Check(length == 1 ? code_point < 0x80 : encodings.IsComplete(encoded),
            "decoded a sequence that encodes no scalar value");
      walked.append(rest.substr(0, length));
    } else {
      if (well_formed_prefix == bytes.size()) {
        well_formed_prefix = static_cast<std::size_t>(rest.data() - bytes.data());
      }
      Check(static_cast<unsigned char>(rest[0]) >= 0x80, "ASCII refused");
      for (std::size_t k = 2; k <= 4 && k <= rest.size(); ++k) {
        Check(!encodings.IsComplete(rest.substr(0, k)), "a well-formed sequence refused");
      }
      Check(length == 1 || encodings.IsProperPrefix(rest.substr(0, length)),
            "subpart starts no sequence");
      Check(rest.size() == length || !encodings.IsProperPrefix(rest.substr(0, length + 1)),
            "subpart is not maximal");
      walked.append(platform::kReplacementCharacter);
    }
    rest.remove_prefix(length);
  }

  Check(platform::WellFormedUtf8Prefix(bytes) == well_formed_prefix, "well-formed prefix");
  const std::string repaired = platform::RepairedUtf8(bytes);
  Check(repaired == walked, "repair differs from the decoder's walk");
  Check(platform::IsWellFormedUtf8(repaired), "repaired text is not well-formed");
  Check(platform::IsWellFormedUtf8(bytes) == (repaired == bytes), "well-formed text changed");
  return 0;
}
