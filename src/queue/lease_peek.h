// The lease check of the reclamation pass, and a quick look at a stored task
// record that settles it for most records without decoding them. PeekLease
// reads only the top-level "status" and "lease_expiry" members of the raw
// JSON text; whenever the text is anything but the plain form (an escape or
// a non-ASCII byte in a top-level key, an escaped status or lease text, a
// member given twice, a value of another type, a lease time that does not
// parse, a text that is not an object) it leaves the answer to the full
// decode. It never rules out a record that DecodeTask would read as an
// expired running task.
#pragma once

#include <string_view>

#include "common/time.h"
#include "queue/task.h"

namespace dm {

// Whether the worker lease of `task` has run out at `now`: the status is
// exactly "running" and the lease expiry is present and strictly earlier.
bool HoldsExpiredLease(const Task& task, Time now);

enum class LeasePeek {
  kNotExpired,  // the record cannot hold an expired lease (or cannot be read)
  kDecode,      // decode the record in full and check it
};

LeasePeek PeekLease(std::string_view json, Time now);

}  // namespace dm
