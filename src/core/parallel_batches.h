// Runs the batches of one job a few at a time: each index in [0, count)
// goes to exactly one call of `fn`, on the caller's thread or on one of at
// most `parallel` - 1 helper threads, and the call returns when all have
// run. `fn` must be safe to call from several threads at once for
// different indices.
#pragma once

#include <cstddef>
#include <functional>

namespace dm {

void ForEachBatch(size_t count, size_t parallel, const std::function<void(size_t)>& fn);

}  // namespace dm
