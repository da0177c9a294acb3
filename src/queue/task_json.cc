// The JSON codec of Task and its parts.

#include "common/json_writer.h"
#include "common/printf.h"
#include "queue/task.h"
#include "redis/record_json.h"
#include "redis/record_json_reader.h"

namespace dm {

namespace {

// Writes one object's members in order (JSONWriter puts the commas).
class ObjectWriter {
 public:
  // Opens the object at once, but nothing closes it on destruction: each writer needs its own
  // End(). For a nested object, call Key() on the outer writer, build a second ObjectWriter on the
  // same JSONWriter, and End() it before the outer one writes again.
  explicit ObjectWriter(JSONWriter& out) : out_(out) { out_.BeginObject(); }

  void Key(std::string_view key) { out_.Key(key); }
  void String(std::string_view key, std::string_view v) { out_.Key(key).String(v); }
  // Leaving the key out loses nothing on the way back, since a string field the record lacks keeps
  // its empty default.
  void StringOmitEmpty(std::string_view key, std::string_view v) {
    if (!v.empty()) String(key, v);
  }
  void Int(std::string_view key, int64_t v) { out_.Key(key).Int(v); }
  void IntOmitZero(std::string_view key, int64_t v) {
    if (v != 0) Int(key, v);
  }
  void Bool(std::string_view key, bool v) { out_.Key(key).Bool(v); }
  // The key is already in the output when the time is found unwritable, so after an error the text
  // is incomplete and must be thrown away.
  Status Time(std::string_view key, dm::Time t) { return WriteJSONTime(out_.Key(key), t); }
  // Only an unset time is left out; one that is set goes through Time() whatever its value, and
  // can fail there.
  Status OptTime(std::string_view key, const std::optional<dm::Time>& t) {
    if (!t.has_value()) return OkStatus();
    return Time(key, *t);
  }
  void End() { out_.EndObject(); }

 private:
  JSONWriter& out_;
};

// Collects the first error of a sequence of writes.
struct FirstError {
  Status st;
  // Later errors are dropped but the writes around them still run, so a function can list its
  // fields straight through, close its objects and arrays, and check once at the end.
  void operator+=(Status s) {
    if (st.ok() && !s.ok()) st = std::move(s);
  }
};

// The status is returned only after End(), so a bad time in one attempt still leaves the nesting
// balanced for the attempts that follow it in EncodeTask's array.
Status WriteAttempt(JSONWriter& out, const Attempt& a) {
  ObjectWriter w(out);
  FirstError err;
  w.Int("attempt", a.attempt);
  err += w.Time("started_at", a.started_at);
  err += w.OptTime("ended_at", a.ended_at);
  w.StringOmitEmpty("worker_id", a.worker_id);
  w.String("status", a.status);
  w.StringOmitEmpty("failure_class", a.failure_class);
  // An exit code of 0 is not written, and a missing key decodes to 0 again, so the record cannot
  // tell "exited with 0" from "no exit code".
  w.IntOmitZero("exit_code", a.exit_code);
  w.StringOmitEmpty("signal", a.signal);
  w.StringOmitEmpty("error", a.error);
  w.StringOmitEmpty("log_tail", a.log_tail);
  w.End();
  return err.st;
}

void WriteDatasetSpec(JSONWriter& out, const DatasetSpec& d) {
  ObjectWriter w(out);
  w.String("name", d.name);
  w.StringOmitEmpty("version", d.version);
  w.StringOmitEmpty("checksum", d.checksum);
  w.StringOmitEmpty("uri", d.uri);
  w.End();
}

// Whether a section appears depends on its optional being set, not on its enabled flag: a section
// that is set but disabled is written with "enabled" false. With no section set the result is an
// empty object, which still decodes to a present TrackingConfig.
void WriteTracking(JSONWriter& out, const TrackingConfig& t) {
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

// Decoders for the nested records; each key table is built once.

template <typename T>
using Table = JSONFields<T>;

// Stops at the first element that fails. The elements before it have already been passed to
// `each`, so the caller's list may be partly filled when an error comes back.
Status ReadArray(const RecordJSON& v, std::string_view field,
                 const std::function<Status(const RecordJSON&)>& each) {
  if (!v.is_array()) return JSONTypeError(v, field, "array");
  for (const RecordJSON& e : v) {
    if (Status st = each(e); !st.ok()) return st;
  }
  return OkStatus();
}

// A list field of records decoded with `table`.
template <typename T, typename Elem>
typename Table<T>::Setter ListOf(std::vector<Elem> T::*m, const Table<Elem>& table) {
  // The setter keeps a reference to `table`, so the table must outlive it; those passed in here
  // are function statics that are never freed. The list is cleared first, so if the setter runs
  // twice on one task the second list replaces the first: [a, b] then [c] leaves [c].
  return [m, &table](T& t, const RecordJSON& v, std::string_view f) {
    (t.*m).clear();
    return ReadArray(v, f, [&](const RecordJSON& e) {
      // A fresh element each time, so a key missing from one record cannot pick up the value of
      // the record before it.
      Elem item{};
      if (Status st = table.Decode(e, item); !st.ok()) return st;
      (t.*m).push_back(std::move(item));
      return OkStatus();
    });
  };
}

// An optional sub-record decoded with `table`.
template <typename T, typename Sub>
typename Table<T>::Setter OptionalOf(std::optional<Sub> T::*m, const Table<Sub>& table) {
  return [m, &table](T& t, const RecordJSON& v, std::string_view) {
    // Starts from the value already present, if there is one, so a second run for the same field
    // adds to it where ListOf would start over. The result is stored only once the decode
    // succeeds, so a failure leaves the field as it was.
    Sub sub = (t.*m).value_or(Sub{});
    if (Status st = table.Decode(v, sub); !st.ok()) return st;
    t.*m = std::move(sub);
    return OkStatus();
  };
}

const Table<Attempt>& AttemptTable() {
  // Built on the first call, which the language makes safe across threads, and deliberately held
  // by a pointer that is not deleted, so no destructor runs at exit while setters still refer to
  // the table.
  static const auto* t = [] {
    auto* f = new Table<Attempt>("Attempt");
    f->Int("attempt", &Attempt::attempt)
        .Time("started_at", &Attempt::started_at)
        .OptTime("ended_at", &Attempt::ended_at)
        .String("worker_id", &Attempt::worker_id)
        .String("status", &Attempt::status)
        .String("failure_class", &Attempt::failure_class)
        .Int("exit_code", &Attempt::exit_code)
        .String("signal", &Attempt::signal)
        .String("error", &Attempt::error)
        .String("log_tail", &Attempt::log_tail);
    return f;
  }();
  return *t;
}

const Table<DatasetSpec>& DatasetSpecTable() {
  static const auto* t = [] {
    auto* f = new Table<DatasetSpec>("DatasetSpec");
    f->String("name", &DatasetSpec::name)
        .String("version", &DatasetSpec::version)
        .String("checksum", &DatasetSpec::checksum)
        .String("uri", &DatasetSpec::uri);
    return f;
  }();
  return *t;
}

const Table<TrackingConfig>& TrackingTable() {
  // The three section tables are statics of their own because the setters registered below keep
  // references to them; as plain locals they would dangle once this function returned. They must
  // also come before `t`, whose initializer dereferences them.
  static const auto* mlflow = [] {
    auto* f = new Table<MLflowTrackingConfig>("MLflowTrackingConfig");
    f->Bool("enabled", &MLflowTrackingConfig::enabled)
        .String("mode", &MLflowTrackingConfig::mode)
        .String("tracking_uri", &MLflowTrackingConfig::tracking_uri);
    return f;
  }();
  static const auto* tensorboard = [] {
    auto* f = new Table<TensorBoardTrackingConfig>("TensorBoardTrackingConfig");
    f->Bool("enabled", &TensorBoardTrackingConfig::enabled)
        .String("mode", &TensorBoardTrackingConfig::mode);
    return f;
  }();
  static const auto* wandb = [] {
    auto* f = new Table<WandbTrackingConfig>("WandbTrackingConfig");
    f->Bool("enabled", &WandbTrackingConfig::enabled)
        .String("mode", &WandbTrackingConfig::mode)
        .String("api_key", &WandbTrackingConfig::api_key)
        .String("project", &WandbTrackingConfig::project)
        .String("entity", &WandbTrackingConfig::entity);
    return f;
  }();
  static const auto* t = [] {
    auto* f = new Table<TrackingConfig>("TrackingConfig");
    f->Field("mlflow", OptionalOf(&TrackingConfig::mlflow, *mlflow))
        .Field("tensorboard", OptionalOf(&TrackingConfig::tensorboard, *tensorboard))
        .Field("wandb", OptionalOf(&TrackingConfig::wandb, *wandb));
    return f;
  }();
  return *t;
}

Status ReadDatasets(Task& t, const RecordJSON& v, std::string_view f) {
  // Cleared for the same reason as in ListOf. An element that is not a string is reported under
  // the list's field name, without its position.
  t.datasets.clear();
  return ReadArray(v, f, [&](const RecordJSON& e) {
    std::string s;
    if (Status st = ReadJSONString(e, f, &s); !st.ok()) return st;
    t.datasets.push_back(std::move(s));
    return OkStatus();
  });
}

// Unlike the lists, the map is not cleared: entries are added to what is there, and an equal key
// takes the later value. Running it with {a:1, b:2} and then {b:3} leaves {a:1, b:3}.
Status ReadMetadata(Task& t, const RecordJSON& v, std::string_view f) {
  if (!v.is_object()) return JSONTypeError(v, f, "map[string]string");
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string s;
    if (Status st = ReadJSONString(it.value(), f, &s); !st.ok()) return st;
    t.metadata[it.key()] = std::move(s);
  }
  return OkStatus();
}

// Building this table calls the nested table functions, so those are complete before their
// references are stored; none of them calls back here, which keeps the static initialization free
// of recursion. A new Task field needs both an entry here and a write in EncodeTask, or its value
// is lost when a record is read and written back.
const Table<Task>& TaskTable() {
  static const auto* t = [] {
    auto* f = new Table<Task>("Task");
    f->String("id", &Task::id)
        .String("job_name", &Task::job_name)
        .String("args", &Task::args)
        .String("status", &Task::status)
        .Int("priority", &Task::priority)
        .Time("created_at", &Task::created_at)
        .OptTime("started_at", &Task::started_at)
        .OptTime("ended_at", &Task::ended_at)
        .String("worker_id", &Task::worker_id)
        .String("error", &Task::error)
        .String("output", &Task::output)
        .String("snapshot_id", &Task::snapshot_id)
        .Field("dataset_specs", ListOf(&Task::dataset_specs, DatasetSpecTable()))
        .Field("datasets", ReadDatasets)
        .Field("metadata", ReadMetadata)
        .Int("cpu", &Task::cpu)
        .Int("memory_gb", &Task::memory_gb)
        .Int("gpu", &Task::gpu)
        .String("gpu_memory", &Task::gpu_memory)
        .String("user_id", &Task::user_id)
        .String("username", &Task::username)
        .String("created_by", &Task::created_by)
        .OptTime("lease_expiry", &Task::lease_expiry)
        .String("leased_by", &Task::leased_by)
        .Int("retry_count", &Task::retry_count)
        .Int("max_retries", &Task::max_retries)
        .String("last_error", &Task::last_error)
        .OptTime("next_retry", &Task::next_retry)
        .Field("attempts", ListOf(&Task::attempts, AttemptTable()))
        .Field("tracking", OptionalOf(&Task::tracking, TrackingTable()));
    return f;
  }();
  return *t;
}

}  // namespace

// Writes every field even after a time has failed, and looks at the collected error only at the
// end. The order of the calls is the key order of the wire format, so moving one changes the bytes
// of the record.
Result<std::string> EncodeTask(const Task& t) {
  JSONWriter out(kRecordJSON);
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
  // An empty list gives no key at all, not an empty array; decoding then leaves the vector empty,
  // so the task compares equal after a round trip.
  if (!t.dataset_specs.empty()) {
    w.Key("dataset_specs");
    out.BeginArray();
    for (size_t i = 0; i < t.dataset_specs.size(); ++i) {
      WriteDatasetSpec(out, t.dataset_specs[i]);
    }
    out.EndArray();
  }
  if (!t.datasets.empty()) {
    w.Key("datasets");
    out.BeginArray();
    for (size_t i = 0; i < t.datasets.size(); ++i) {
      out.String(t.datasets[i]);
    }
    out.EndArray();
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
  // These three are written even when empty, unlike gpu_memory above and leased_by below. Which
  // keys may be missing is part of the format, so keep each field's choice as it is.
  w.String("user_id", t.user_id);
  w.String("username", t.username);
  w.String("created_by", t.created_by);
  // After a retry decision has reset the lease, neither lease key appears in the record.
  err += w.OptTime("lease_expiry", t.lease_expiry);
  w.StringOmitEmpty("leased_by", t.leased_by);
  w.Int("retry_count", t.retry_count);
  w.Int("max_retries", t.max_retries);
  w.StringOmitEmpty("last_error", t.last_error);
  err += w.OptTime("next_retry", t.next_retry);
  if (!t.attempts.empty()) {
    w.Key("attempts");
    out.BeginArray();
    for (size_t i = 0; i < t.attempts.size(); ++i) {
      err += WriteAttempt(out, t.attempts[i]);
    }
    out.EndArray();
  }
  if (t.tracking) {
    w.Key("tracking");
    WriteTracking(out, *t.tracking);
  }
  w.End();
  // Catches a failed time from the task itself or from any attempt; the partial JSON in `out` is
  // dropped.
  if (!err.st.ok())
    return Errorf("json: error calling MarshalJSON for type time: %w", err.st.error());
  return std::move(out).Take();
}

// Fails on text that does not parse or on a field of the wrong type. The task is filled in a
// local, so a half-decoded one never reaches the caller.
Result<Task> DecodeTask(std::string_view json) {
  Result<RecordJSON> v = ParseRecordJSON(json);
  if (!v.ok()) return v.error();
  Task t;
  if (Status st = TaskTable().Decode(*v, t); !st.ok()) return st.error();
  return t;
}

}  // namespace dm
