// The process's heap, as malloc keeps it.
#pragma once

namespace zorvane {

// Hands the free memory malloc keeps back to the system: the tops of its heaps and the free
// pages inside them. Costs page faults the next time that memory is used.
void ReturnFreeMemory();

}  // namespace zorvane
