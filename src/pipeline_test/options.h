// The load-test client's own settings and its option parser.
//
// These settings are separate from the server's, even where the two share an
// option word (-p/--port, -pass/--password): the test client reaches its server
// only over TCP.
//
// Thread-safety: the settings hold their defaults from the start of the
// process. Only ParseArguments writes them, once, before any test client
// exists; afterwards every client reads them without a lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace PipelineTest {

// The compiled-in defaults, written once here for the settings below and for
// ResetSettingsForTests.
namespace defaults {
inline constexpr std::string_view kHost = "127.0.0.1";
inline constexpr std::int32_t kPort = 6379;
inline constexpr std::int32_t kCommandCount = 10000;
inline constexpr std::int32_t kBatchSize = 100;
inline constexpr std::int32_t kBufferKilobytes = 1024;
inline constexpr std::int32_t kClientCount = 1;
}  // namespace defaults

inline std::string Host{defaults::kHost};  // server address or host name
inline std::int32_t Port = defaults::kPort;
// SET and GET pairs per client and test.
inline std::int32_t CommandCount = defaults::kCommandCount;
// Pairs per write in the batched test.
inline std::int32_t BatchSize = defaults::kBatchSize;
// The --buffer value as given, in KB. BufferSize is this times 1024 in 32-bit
// arithmetic, which wraps for values outside 1 to 2097151; CheckSettings
// refuses those.
inline std::int32_t BufferKilobytes = defaults::kBufferKilobytes;
// Bytes of every receive buffer.
inline std::int32_t BufferSize = defaults::kBufferKilobytes * 1024;
inline std::int32_t ClientCount = defaults::kClientCount;  // concurrent clients per test
inline std::string Password;                               // sent with AUTH; empty: no AUTH

// Walks the whole command line (the server's options, -pt and what follows) and
// applies the test client's options. Option words match in any case; a value is
// the next argument, unchanged. An argument that is no option word is passed
// over, an option in last place is ignored, and an integer value that does not
// parse is ignored and then examined as an argument itself. Prints nothing.
void ParseArguments(const std::vector<std::string>& args);

// Prints the settings block that opens a run (never the password).
void PrintSettings();

// Throws std::runtime_error naming the setting and its allowed range when the
// batch size is below 1 or the --buffer value lies outside 1 to 2097151.
void CheckSettings();

// Puts every setting back to its default. For tests only.
void ResetSettingsForTests();

}  // namespace PipelineTest
