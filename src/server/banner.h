// The start-up banner: a picture and the product name in block letters, in
// bright yellow when standard output is a terminal (plain text otherwise, so
// that logs stay clean).
//
// Thread-safety: may be called from any thread; the picture and the lettering
// are each one console write, so other threads' lines never land inside either
// block.
#pragma once

namespace Pelorin {

// Prints the banner.
void DisplayPelorinArt();

}  // namespace Pelorin
