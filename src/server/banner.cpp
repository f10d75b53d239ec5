#include "server/banner.h"

#include <string>
#include <string_view>

#include "platform/console.h"

namespace Pelorin {
namespace {

// A tulip in a meadow: 13 lines, at most 43 columns, then a blank line.
constexpr std::string_view kPicture = R"(
              .--.  .--.
             /    \/    \
            |  .-.  .-.  |
             \ \  \/  / /
              '.\    /.'
                '-..-'
                  ||
          .--.    ||    .--.
           \  '.  ||  .'  /
            '.  '.||.'  .'
              '-._||_.-'
                  ||
        ~~~~~~~~~~~~~~~~~~~~~~

)";

// The name in block letters: a blank line, 6 rows of 53 columns indented by 4,
// a blank line.
constexpr std::string_view kLettering = R"(
    ██████╗ ███████╗██╗      ██████╗ ██████╗ ██╗███╗  ██╗
    ██╔══██╗██╔════╝██║     ██╔═══██╗██╔══██╗██║████╗ ██║
    ██████╔╝█████╗  ██║     ██║   ██║██████╔╝██║██╔██╗██║
    ██╔═══╝ ██╔══╝  ██║     ██║   ██║██╔══██╗██║██║╚████║
    ██║     ███████╗███████╗╚██████╔╝██║  ██║██║██║ ╚███║
    ╚═╝     ╚══════╝╚══════╝ ╚═════╝ ╚═╝  ╚═╝╚═╝╚═╝  ╚══╝

)";

// Bright yellow of the 16-colour palette, and back to the terminal's defaults.
constexpr std::string_view kYellow = "\x1b[93m";
constexpr std::string_view kResetColours = "\x1b[0m";

}  // namespace

void DisplayPelorinArt() {
  // Colour codes only for a terminal, so that output piped to a file stays
  // plain. They ride inside the two writes, so the blocks stay one write each.
  const bool colour = platform::StandardOutputIsTerminal();
  std::string picture;
  if (colour) picture.append(kYellow);
  picture.append(kPicture.substr(1));  // The raw literal opens with a line break.
  platform::WriteText(picture);

  std::string lettering(kLettering);
  if (colour) lettering.append(kResetColours);
  platform::WriteText(lettering);
}

}  // namespace Pelorin
