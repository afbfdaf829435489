// Threads from the machine.
#pragma once

namespace platform {

// The number of processors this process may run on (its affinity), at least 1.
unsigned ProcessorCount();

}  // namespace platform
