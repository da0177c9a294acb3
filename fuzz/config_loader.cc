// The configuration loader over arbitrary file content: loading, defaults,
// path expansion and validation never crash, and a configuration that
// loads decodes the same way from its text alone.
#include "config/data_config.h"
#include "fuzz_target.h"
#include "scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = dm::FuzzText(data, size);
  auto loaded = dm::LoadDataConfig(dm::ScratchFile::Get().Write(text));
  auto decoded = dm::DecodeDataConfig(text);
  if (loaded.ok()) {
    FuzzCheck(decoded.ok());
    (void)loaded->Validate();
  }
  return 0;
}
