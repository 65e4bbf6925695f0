// The GNU C library keeps freed memory in each thread's arena; malloc_trim
// releases what is free in all of them.

#include "orvanta/common/memory.h"

#include <malloc.h>

namespace orvanta {

void ReturnFreeMemory() {
#ifdef __GLIBC__
  (void)::malloc_trim(0);
#endif
}

}  // namespace orvanta
