// Task is one job of the wider job system as it travels through the shared
// Redis queue. Other programs write these records (workers lease them and
// mark them "running"); this program reads them and writes them back when
// it retries or dead-letters them, so the JSON form is a wire format: keys
// in the order of the fields below, optional keys left out when empty,
// "<", ">" and "&" written as \u003c, \u003e and \u0026, metadata keys in
// byte order. Reading matches keys exactly or ignoring letter case, drops
// unknown keys and fails on a non-integer number for an integer field.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/time.h"
#include "queue/failure_class.h"

namespace dm {

struct Attempt {
  int64_t attempt = 0;
  Time started_at{};
  std::optional<Time> ended_at;
  std::string worker_id;
  std::string status;
  FailureClass failure_class;
  int64_t exit_code = 0;
  std::string signal;
  std::string error;
  std::string log_tail;

  bool operator==(const Attempt&) const = default;
};

struct DatasetSpec {
  std::string name;
  std::string version;
  std::string checksum;
  std::string uri;

  bool operator==(const DatasetSpec&) const = default;
};

struct MLflowTrackingConfig {
  bool enabled = false;
  std::string mode;
  std::string tracking_uri;

  bool operator==(const MLflowTrackingConfig&) const = default;
};

struct TensorBoardTrackingConfig {
  bool enabled = false;
  std::string mode;

  bool operator==(const TensorBoardTrackingConfig&) const = default;
};

struct WandbTrackingConfig {
  bool enabled = false;
  std::string mode;
  std::string api_key;
  std::string project;
  std::string entity;

  bool operator==(const WandbTrackingConfig&) const = default;
};

struct TrackingConfig {
  std::optional<MLflowTrackingConfig> mlflow;
  std::optional<TensorBoardTrackingConfig> tensorboard;
  std::optional<WandbTrackingConfig> wandb;

  bool operator==(const TrackingConfig&) const = default;
};

struct Task {
  std::string id;
  std::string job_name;
  std::string args;
  std::string status;
  int64_t priority = 0;
  Time created_at{};
  std::optional<Time> started_at;
  std::optional<Time> ended_at;
  std::string worker_id;
  std::string error;
  std::string output;
  std::string snapshot_id;
  std::vector<DatasetSpec> dataset_specs;
  std::vector<std::string> datasets;
  std::map<std::string, std::string> metadata;
  int64_t cpu = 0;
  int64_t memory_gb = 0;
  int64_t gpu = 0;
  std::string gpu_memory;
  std::string user_id;
  std::string username;
  std::string created_by;
  std::optional<Time> lease_expiry;
  std::string leased_by;
  int64_t retry_count = 0;
  int64_t max_retries = 0;
  std::string last_error;
  std::optional<Time> next_retry;
  std::vector<Attempt> attempts;
  std::optional<TrackingConfig> tracking;

  bool operator==(const Task&) const = default;
};

// The compact JSON of the task. Fails only for a time that cannot be
// written (year outside 0 to 9999).
Result<std::string> EncodeTask(const Task& task);
// Decodes a task record. JSON null (as a whole or for a field) leaves the
// zero value.
Result<Task> DecodeTask(std::string_view json);

}  // namespace dm
