// The C runtime's heap gives back its free blocks on request.

#include "orvanta/common/memory.h"

#include <malloc.h>

namespace orvanta {

void ReturnFreeMemory() { (void)_heapmin(); }

}  // namespace orvanta
