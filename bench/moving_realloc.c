/* An allocator whose realloc always moves the block, as ASan's does and as some
 * runtimes do: a new block, a copy of the old bytes, the old block freed. Preloaded
 * (LD_PRELOAD) to show what growing a buffer costs when nothing grows in place. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

void* realloc(void* old, size_t size) {
  static void* (*next_malloc)(size_t);
  if (next_malloc == NULL) next_malloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
  if (old == NULL) return next_malloc(size);
  if (size == 0) {
    free(old);
    return NULL;
  }
  void* moved = next_malloc(size);
  if (moved == NULL) return NULL;
  size_t had = malloc_usable_size(old);
  memcpy(moved, old, had < size ? had : size);
  free(old);
  return moved;
}
