// A higher nice value for the calling thread alone: on Linux the nice
// value belongs to each thread, and its id is what setpriority takes.

#include "orvanta/common/background.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvanta {

void YieldToForeground() {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  // Failing leaves the thread as it was: slower pages, nothing wrong.
  (void)::setpriority(PRIO_PROCESS, tid, 10);
}

}  // namespace orvanta
