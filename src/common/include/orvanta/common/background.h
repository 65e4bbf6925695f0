#pragma once

// Work that may wait for the user: the calling thread gives way to others
// of the program (the web server's) whenever both want the processor. It
// cannot be undone for the thread, so it is for threads started for such
// work only.

namespace orvanta {

void YieldToForeground();

}  // namespace orvanta
