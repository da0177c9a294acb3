// The reclamation pass's quick look against the full decode: at a fixed
// pass time, PeekLease never rules out a record whose full decode holds
// an expired running lease. The other disagreement only costs a decode.
#include "queue/lease_peek.h"

#include "common/time.h"
#include "fuzz_target.h"
#include "queue/task.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const dm::Time now = *dm::ParseRFC3339("2023-11-14T22:13:20Z");
  std::string_view json = dm::FuzzText(data, size);
  if (dm::PeekLease(json, now) != dm::LeasePeek::kNotExpired) return 0;
  auto task = dm::DecodeTask(json);
  FuzzCheck(!task.ok() || !dm::HoldsExpiredLease(*task, now));
  return 0;
}
