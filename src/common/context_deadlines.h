// What the process-wide deadline timer behind Context holds, for tests:
// the entries of contexts with a deadline still to come, and at most as
// many again of contexts dropped before their deadline and not yet swept
// (never fewer than a few dozen). Safe from any thread.
#pragma once

#include <cstddef>

namespace dm {

size_t ContextDeadlinesWaiting();

}  // namespace dm
