// A priority below normal for the calling thread.

#include "orvanta/common/background.h"

#include <windows.h>

namespace orvanta {

void YieldToForeground() { (void)SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

}  // namespace orvanta
