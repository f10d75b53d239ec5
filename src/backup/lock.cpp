#include "backup/lock.h"

namespace Pelorin {

Lock& BackupLock() {
  // Never destroyed: the exit hook may take it while static objects are being torn down.
  static Lock* lock = new Lock;
  return *lock;
}

}  // namespace Pelorin
