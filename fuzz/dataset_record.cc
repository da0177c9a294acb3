// Dataset records as other programs may have written them: the decoder
// never crashes, and a decoded record that encodes decodes back equal and
// encodes to the same text.
#include "fuzz_target.h"
#include "storage/dataset_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto info = dm::DecodeDatasetInfo(dm::FuzzText(data, size));
  if (!info.ok()) return 0;
  auto text = dm::EncodeDatasetInfo(*info);
  if (!text.ok()) return 0;
  auto again = dm::DecodeDatasetInfo(*text);
  FuzzCheck(again.ok());
  FuzzCheck(*again == *info);
  auto text2 = dm::EncodeDatasetInfo(*again);
  FuzzCheck(text2.ok() && *text2 == *text);
  return 0;
}
