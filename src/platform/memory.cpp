/*
 * Trims malloc's heaps, asking for no extra padding on top.
 */
#include "platform/memory.h"

#include <malloc.h>

namespace zorvane {

void ReturnFreeMemory() { ::malloc_trim(0); }

}  // namespace zorvane
