#pragma once

// Memory freed after a large evaluation stays with the allocator, spread
// over the arenas of the threads that used it, and counts in the program's
// size until something else reuses it. This hands it back to the system.

namespace orvanta {

void ReturnFreeMemory();

}  // namespace orvanta
