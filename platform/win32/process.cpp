#include "platform/process.h"

namespace platform {

// Nothing to prepare: the Windows build keeps the system's own handling of standard
// handles, and there a write to a pipe whose reader has gone fails without a signal.
bool PrepareStandardStreams() noexcept {
  return true;
}

}  // namespace platform
