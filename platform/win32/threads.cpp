/*
 * Counts the bits of the process's affinity mask, else the machine's processors.
 */
#include "platform/threads.h"

#include <bit>
#include <thread>

#include "platform/win32/win32.h"

namespace platform {

unsigned ProcessorCount() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    int count = std::popcount(static_cast<std::uintptr_t>(process));
    // A mask of 0b1011 gives 3; zero falls through to the hardware count.
    if (count > 0) return static_cast<unsigned>(count);
  }
  unsigned hardware = std::thread::hardware_concurrency();
  // 0 means the count is unknown.
  return hardware > 0 ? hardware : 1;
}

}  // namespace platform
