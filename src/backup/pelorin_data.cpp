#include "backup/pelorin_data.h"

#include "platform/date_time.h"

namespace Pelorin {

PelorinData::PelorinData() : CreatedAt(platform::UtcNowTicks()) {}

}  // namespace Pelorin
