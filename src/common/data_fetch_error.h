// DataFetchError ties a failed fetch to its dataset and job. It travels as
// the detail of an Error whose cause is the underlying failure, so
// err.Is(kind) still reaches the inner error and
// err.As<DataFetchError>() gives back the dataset and job.
#pragma once

#include <string>

#include "common/error.h"

namespace dm {

class DataFetchError final : public ErrorDetail {
 public:
  DataFetchError(std::string dataset, std::string job_name, Error err)
      : Dataset(std::move(dataset)), JobName(std::move(job_name)), Err(std::move(err)) {}

  std::string Dataset;
  std::string JobName;
  Error Err;  // the underlying failure, also the error's cause
};

// "failed to fetch dataset <dataset> for job <job>: <err>", caused by `err`.
Error NewDataFetchError(std::string dataset, std::string job, const Error& err);

}  // namespace dm
