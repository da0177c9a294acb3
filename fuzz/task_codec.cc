// Task records from the shared queue: decode -> encode -> decode is
// stable, and the second encoding is the first one byte for byte.
#include "fuzz_target.h"
#include "queue/task.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto task = dm::DecodeTask(dm::FuzzText(data, size));
  if (!task.ok()) return 0;
  auto text = dm::EncodeTask(*task);
  if (!text.ok()) return 0;
  auto again = dm::DecodeTask(*text);
  FuzzCheck(again.ok());
  auto text2 = dm::EncodeTask(*again);
  FuzzCheck(text2.ok());
  FuzzCheck(*text2 == *text);
  return 0;
}
