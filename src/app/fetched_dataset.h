// FetchedDataset: one dataset of a `fetch` run as the command reports it
// (the JSON document and the terminal summary): its name, what came of it
// and, for a failure, the error text. A plain value.
#pragma once

#include <optional>
#include <string>

#include "core/data_manager.h"

namespace dm {

struct FetchedDataset {
  std::string name;
  FetchOutcome outcome;
  std::optional<std::string> error;  // set exactly when the fetch failed
};

}  // namespace dm
