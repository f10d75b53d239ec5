#include "pipeline_test/options.h"

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "platform/integer_parser.h"
#include "platform/unicode_text.h"

namespace PipelineTest {
namespace {

// 2097151 * 1024 is 2147482624; one more kilobyte gives 2147483648, past the largest int32.
constexpr std::int32_t kMaxBufferKilobytes = 2097151;  // the largest whose bytes fit 32 bits

enum class Setting { kHost, kPort, kCommands, kBatch, kBuffer, kClients, kPassword };

struct OptionWord {
  std::string_view word;
  Setting setting;
};

// Words must be in lower case here, because ParseArguments lowers an argument before the lookup.
constexpr std::array<OptionWord, 12> kOptionWords = {{
    {"-h", Setting::kHost},
    {"--host", Setting::kHost},
    {"-p", Setting::kPort},
    {"--port", Setting::kPort},
    {"-c", Setting::kCommands},
    {"--commands", Setting::kCommands},
    {"-b", Setting::kBatch},
    {"--batch", Setting::kBatch},
    {"--buffer", Setting::kBuffer},
    {"--clients", Setting::kClients},
    {"-pass", Setting::kPassword},
    {"--password", Setting::kPassword},
}};

const OptionWord* FindOption(std::string_view word) {
  for (const OptionWord& option : kOptionWords) {
    if (option.word == word) return &option;
  }
  return nullptr;
}

// Stores `value` in the setting; returns false (nothing stored) for an integer
// that does not parse.
bool Apply(Setting setting, const std::string& value) {
  if (setting == Setting::kHost) {
    Host = value;
    return true;
  }
  if (setting == Setting::kPassword) {
    Password = value;
    return true;
  }
  const std::optional<std::int32_t> number = platform::ParseInt32(value);
  if (!number) return false;
  switch (setting) {
    case Setting::kPort:
      Port = *number;
      break;
    case Setting::kCommands:
      CommandCount = *number;
      break;
    case Setting::kBatch:
      BatchSize = *number;
      break;
    case Setting::kBuffer:
      // The value as given is kept beside the product because wrapping can hide a bad one: 4194305
      // KB wraps to 1024 bytes, which looks usable.
      BufferKilobytes = *number;
      // The product is taken modulo 2^32, as 32-bit arithmetic gives it.
      BufferSize = static_cast<std::int32_t>(static_cast<std::uint32_t>(*number) * 1024u);
      break;
    case Setting::kClients:
      ClientCount = *number;
      break;
    // Both text settings have returned above; the cases only keep the switch complete.
    case Setting::kHost:
    case Setting::kPassword:
      break;
  }
  return true;
}

}  // namespace

void ParseArguments(const std::vector<std::string>& args) {
  for (std::size_t index = 0; index < args.size(); ++index) {
    const OptionWord* option = FindOption(platform::ToLowerInvariant(args[index]));
    if (option == nullptr || index + 1 >= args.size()) continue;
    // With "--port x -c 5", x does not parse, so the index moves by one: x is looked up, matches
    // nothing, and -c still takes 5.
    if (Apply(option->setting, args[index + 1])) ++index;  // the value is consumed
  }
}

void PrintSettings() {
  platform::WriteLine("\nStarting Pipeline Test...");
  platform::WriteLine("Host: " + Host);
  platform::WriteLine("Port: " + std::to_string(Port));
  platform::WriteLine("Clients: " + std::to_string(ClientCount));
  if (!Password.empty()) platform::WriteLine("Authentication: Enabled");
  platform::WriteLine("Command Count: " + std::to_string(CommandCount));
  platform::WriteLine("Batch Size: " + std::to_string(BatchSize));
  platform::WriteLine("Buffer Size: " + std::to_string(BufferSize / 1024) + "KB\n");
}

void CheckSettings() {
  // The batched test advances and divides by BatchSize, so zero must be refused before it starts.
  if (BatchSize < 1) {
    throw std::runtime_error("Invalid batch size " + std::to_string(BatchSize) +
                             ": --batch must be between 1 and 2147483647");
  }
  if (BufferKilobytes < 1 || BufferKilobytes > kMaxBufferKilobytes) {
    throw std::runtime_error("Invalid buffer size " + std::to_string(BufferKilobytes) +
                             " KB: --buffer must be between 1 and " +
                             std::to_string(kMaxBufferKilobytes));
  }
}

void ResetSettingsForTests() {
  Host = defaults::kHost;
  Port = defaults::kPort;
  CommandCount = defaults::kCommandCount;
  BatchSize = defaults::kBatchSize;
  BufferKilobytes = defaults::kBufferKilobytes;
  BufferSize = defaults::kBufferKilobytes * 1024;
  ClientCount = defaults::kClientCount;
  Password.clear();
}

}  // namespace PipelineTest
