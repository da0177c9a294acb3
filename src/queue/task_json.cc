// The JSON codec of Task and its parts.

#include "common/printf.h"
#include "queue/task.h"
#include "redis/record_json.h"
#include "redis/record_json_reader.h"

namespace dm {

namespace {

// Writes one object's members in order, with the comma bookkeeping.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

  void Key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    AppendJSONString(out_, key);
    out_.push_back(':');
  }
  void String(std::string_view key, std::string_view v) {
    Key(key);
    AppendJSONString(out_, v);
  }
  void StringOmitEmpty(std::string_view key, std::string_view v) {
    if (!v.empty()) String(key, v);
  }
  void Int(std::string_view key, int64_t v) {
    Key(key);
    out_ += std::to_string(v);
  }
  void IntOmitZero(std::string_view key, int64_t v) {
    if (v != 0) Int(key, v);
  }
  void Bool(std::string_view key, bool v) {
    Key(key);
    out_ += v ? "true" : "false";
  }
  Status Time(std::string_view key, dm::Time t) {
    Key(key);
    return AppendJSONTime(out_, t);
  }
  Status OptTime(std::string_view key, const std::optional<dm::Time>& t) {
    if (!t.has_value()) return OkStatus();
    return Time(key, *t);
  }
  void End() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

// Collects the first error of a sequence of writes.
struct FirstError {
  Status st;
  void operator+=(Status s) {
    if (st.ok() && !s.ok()) st = std::move(s);
  }
};

Status WriteAttempt(std::string& out, const Attempt& a) {
  ObjectWriter w(out);
  FirstError err;
  w.Int("attempt", a.attempt);
  err += w.Time("started_at", a.started_at);
  err += w.OptTime("ended_at", a.ended_at);
  w.StringOmitEmpty("worker_id", a.worker_id);
  w.String("status", a.status);
  w.StringOmitEmpty("failure_class", a.failure_class);
  w.IntOmitZero("exit_code", a.exit_code);
  w.StringOmitEmpty("signal", a.signal);
  w.StringOmitEmpty("error", a.error);
  w.StringOmitEmpty("log_tail", a.log_tail);
  w.End();
  return err.st;
}

void WriteDatasetSpec(std::string& out, const DatasetSpec& d) {
  ObjectWriter w(out);
  w.String("name", d.name);
  w.StringOmitEmpty("version", d.version);
  w.StringOmitEmpty("checksum", d.checksum);
  w.StringOmitEmpty("uri", d.uri);
  w.End();
}

void WriteTracking(std::string& out, const TrackingConfig& t) {
  ObjectWriter w(out);
  if (t.mlflow) {
    w.Key("mlflow");
    ObjectWriter m(out);
    m.Bool("enabled", t.mlflow->enabled);
    m.StringOmitEmpty("mode", t.mlflow->mode);
    m.StringOmitEmpty("tracking_uri", t.mlflow->tracking_uri);
    m.End();
  }
  if (t.tensorboard) {
    w.Key("tensorboard");
    ObjectWriter m(out);
    m.Bool("enabled", t.tensorboard->enabled);
    m.StringOmitEmpty("mode", t.tensorboard->mode);
    m.End();
  }
  if (t.wandb) {
    w.Key("wandb");
    ObjectWriter m(out);
    m.Bool("enabled", t.wandb->enabled);
    m.StringOmitEmpty("mode", t.wandb->mode);
    m.StringOmitEmpty("api_key", t.wandb->api_key);
    m.StringOmitEmpty("project", t.wandb->project);
    m.StringOmitEmpty("entity", t.wandb->entity);
    m.End();
  }
  w.End();
}

// Decoders for the nested records.

Status ReadArray(const RecordJSON& v, std::string_view field,
                 const std::function<Status(const RecordJSON&)>& each) {
  if (v.is_null()) return OkStatus();
  if (!v.is_array()) return JSONTypeError(v, field, "array");
  for (const RecordJSON& e : v) {
    if (Status st = each(e); !st.ok()) return st;
  }
  return OkStatus();
}

Status ReadAttempt(const RecordJSON& v, Attempt* a) {
  JSONObjectBinder b("Attempt");
  b.Int("attempt", &a->attempt)
      .Time("started_at", &a->started_at)
      .OptTime("ended_at", &a->ended_at)
      .String("worker_id", &a->worker_id)
      .String("status", &a->status)
      .String("failure_class", &a->failure_class)
      .Int("exit_code", &a->exit_code)
      .String("signal", &a->signal)
      .String("error", &a->error)
      .String("log_tail", &a->log_tail);
  return b.Decode(v);
}

Status ReadDatasetSpec(const RecordJSON& v, DatasetSpec* d) {
  JSONObjectBinder b("DatasetSpec");
  b.String("name", &d->name)
      .String("version", &d->version)
      .String("checksum", &d->checksum)
      .String("uri", &d->uri);
  return b.Decode(v);
}

Status ReadTracking(const RecordJSON& v, TrackingConfig* t) {
  JSONObjectBinder b("TrackingConfig");
  b.Field("mlflow",
          [t](const RecordJSON& m, std::string_view) {
            MLflowTrackingConfig c = t->mlflow.value_or(MLflowTrackingConfig{});
            JSONObjectBinder mb("MLflowTrackingConfig");
            mb.Bool("enabled", &c.enabled)
                .String("mode", &c.mode)
                .String("tracking_uri", &c.tracking_uri);
            if (Status st = mb.Decode(m); !st.ok()) return st;
            t->mlflow = c;
            return OkStatus();
          })
      .Field("tensorboard",
             [t](const RecordJSON& m, std::string_view) {
               TensorBoardTrackingConfig c = t->tensorboard.value_or(TensorBoardTrackingConfig{});
               JSONObjectBinder mb("TensorBoardTrackingConfig");
               mb.Bool("enabled", &c.enabled).String("mode", &c.mode);
               if (Status st = mb.Decode(m); !st.ok()) return st;
               t->tensorboard = c;
               return OkStatus();
             })
      .Field("wandb", [t](const RecordJSON& m, std::string_view) {
        WandbTrackingConfig c = t->wandb.value_or(WandbTrackingConfig{});
        JSONObjectBinder mb("WandbTrackingConfig");
        mb.Bool("enabled", &c.enabled)
            .String("mode", &c.mode)
            .String("api_key", &c.api_key)
            .String("project", &c.project)
            .String("entity", &c.entity);
        if (Status st = mb.Decode(m); !st.ok()) return st;
        t->wandb = c;
        return OkStatus();
      });
  return b.Decode(v);
}

}  // namespace

Result<std::string> EncodeTask(const Task& t) {
  std::string out;
  out.reserve(512);
  ObjectWriter w(out);
  FirstError err;
  w.String("id", t.id);
  w.String("job_name", t.job_name);
  w.String("args", t.args);
  w.String("status", t.status);
  w.Int("priority", t.priority);
  err += w.Time("created_at", t.created_at);
  err += w.OptTime("started_at", t.started_at);
  err += w.OptTime("ended_at", t.ended_at);
  w.StringOmitEmpty("worker_id", t.worker_id);
  w.StringOmitEmpty("error", t.error);
  w.StringOmitEmpty("output", t.output);
  w.StringOmitEmpty("snapshot_id", t.snapshot_id);
  if (!t.dataset_specs.empty()) {
    w.Key("dataset_specs");
    out.push_back('[');
    for (size_t i = 0; i < t.dataset_specs.size(); ++i) {
      if (i > 0) out.push_back(',');
      WriteDatasetSpec(out, t.dataset_specs[i]);
    }
    out.push_back(']');
  }
  if (!t.datasets.empty()) {
    w.Key("datasets");
    out.push_back('[');
    for (size_t i = 0; i < t.datasets.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendJSONString(out, t.datasets[i]);
    }
    out.push_back(']');
  }
  if (!t.metadata.empty()) {
    w.Key("metadata");
    ObjectWriter m(out);
    for (const auto& [k, v] : t.metadata) m.String(k, v);  // std::map: byte order
    m.End();
  }
  w.IntOmitZero("cpu", t.cpu);
  w.IntOmitZero("memory_gb", t.memory_gb);
  w.IntOmitZero("gpu", t.gpu);
  w.StringOmitEmpty("gpu_memory", t.gpu_memory);
  w.String("user_id", t.user_id);
  w.String("username", t.username);
  w.String("created_by", t.created_by);
  err += w.OptTime("lease_expiry", t.lease_expiry);
  w.StringOmitEmpty("leased_by", t.leased_by);
  w.Int("retry_count", t.retry_count);
  w.Int("max_retries", t.max_retries);
  w.StringOmitEmpty("last_error", t.last_error);
  err += w.OptTime("next_retry", t.next_retry);
  if (!t.attempts.empty()) {
    w.Key("attempts");
    out.push_back('[');
    for (size_t i = 0; i < t.attempts.size(); ++i) {
      if (i > 0) out.push_back(',');
      err += WriteAttempt(out, t.attempts[i]);
    }
    out.push_back(']');
  }
  if (t.tracking) {
    w.Key("tracking");
    WriteTracking(out, *t.tracking);
  }
  w.End();
  if (!err.st.ok())
    return Errorf("json: error calling MarshalJSON for type time: %w", err.st.error());
  return out;
}

Result<Task> DecodeTask(std::string_view json) {
  Result<RecordJSON> v = ParseRecordJSON(json);
  if (!v.ok()) return v.error();
  Task t;
  JSONObjectBinder b("Task");
  b.String("id", &t.id)
      .String("job_name", &t.job_name)
      .String("args", &t.args)
      .String("status", &t.status)
      .Int("priority", &t.priority)
      .Time("created_at", &t.created_at)
      .OptTime("started_at", &t.started_at)
      .OptTime("ended_at", &t.ended_at)
      .String("worker_id", &t.worker_id)
      .String("error", &t.error)
      .String("output", &t.output)
      .String("snapshot_id", &t.snapshot_id)
      .Field("dataset_specs",
             [&t](const RecordJSON& a, std::string_view f) {
               t.dataset_specs.clear();
               return ReadArray(a, f, [&t](const RecordJSON& e) {
                 DatasetSpec d;
                 if (Status st = ReadDatasetSpec(e, &d); !st.ok()) return st;
                 t.dataset_specs.push_back(std::move(d));
                 return OkStatus();
               });
             })
      .Field("datasets",
             [&t](const RecordJSON& a, std::string_view f) {
               t.datasets.clear();
               return ReadArray(a, f, [&t, f](const RecordJSON& e) {
                 std::string s;
                 if (Status st = ReadJSONString(e, f, &s); !st.ok()) return st;
                 t.datasets.push_back(std::move(s));
                 return OkStatus();
               });
             })
      .Field("metadata",
             [&t](const RecordJSON& m, std::string_view f) {
               if (!m.is_object()) return Status(JSONTypeError(m, f, "map[string]string"));
               for (auto it = m.begin(); it != m.end(); ++it) {
                 std::string s;
                 if (Status st = ReadJSONString(it.value(), f, &s); !st.ok()) return st;
                 t.metadata[it.key()] = std::move(s);
               }
               return OkStatus();
             })
      .Int("cpu", &t.cpu)
      .Int("memory_gb", &t.memory_gb)
      .Int("gpu", &t.gpu)
      .String("gpu_memory", &t.gpu_memory)
      .String("user_id", &t.user_id)
      .String("username", &t.username)
      .String("created_by", &t.created_by)
      .OptTime("lease_expiry", &t.lease_expiry)
      .String("leased_by", &t.leased_by)
      .Int("retry_count", &t.retry_count)
      .Int("max_retries", &t.max_retries)
      .String("last_error", &t.last_error)
      .OptTime("next_retry", &t.next_retry)
      .Field("attempts",
             [&t](const RecordJSON& a, std::string_view f) {
               t.attempts.clear();
               return ReadArray(a, f, [&t](const RecordJSON& e) {
                 Attempt at;
                 if (Status st = ReadAttempt(e, &at); !st.ok()) return st;
                 t.attempts.push_back(std::move(at));
                 return OkStatus();
               });
             })
      .Field("tracking", [&t](const RecordJSON& m, std::string_view) {
        TrackingConfig c = t.tracking.value_or(TrackingConfig{});
        if (Status st = ReadTracking(m, &c); !st.ok()) return st;
        t.tracking = std::move(c);
        return OkStatus();
      });
  if (Status st = b.Decode(*v); !st.ok()) return st.error();
  return t;
}

}  // namespace dm
