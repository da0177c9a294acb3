/*
 * Builds the error for a failed dataset fetch, keeping the failure both as cause and inside the
 * detail.
 */
#include "common/data_fetch_error.h"

#include <memory>

#include "common/printf.h"

namespace dm {

Error NewDataFetchError(std::string dataset, std::string job, const Error& err) {
  // The message is formatted first because the next line moves both names away.
  Error e = Errorf("failed to fetch dataset %s for job %s: %w", dataset, job, err);
  return e.WithDetail(std::make_shared<DataFetchError>(std::move(dataset), std::move(job), err));
}

}  // namespace dm
