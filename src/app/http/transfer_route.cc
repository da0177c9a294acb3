// GET /v1/transfers/<name> ("data:read"): the dataset's transfer record as
// JSON: "name", then the record's fields in the order they are written:
// "size_bytes" and "duration_seconds" as numbers, "started_at" and
// "completed_at" (Unix seconds in the record) as RFC 3339 times in UTC,
// like every other time the API gives; then any other field as text.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "app/http/api_routes.h"
#include "app/http/http_reply.h"
#include "common/json_writer.h"
#include "common/printf.h"

namespace dm {
namespace {

constexpr const char* kKnownFields[] = {
    "status", "job_name", "size_bytes", "started_at", "completed_at", "duration_seconds", "error"};

// A numeric field as a number when its text reads as one, else as text.
void WriteField(JSONWriter& w, const std::string& field, const std::string& text) {
  const bool time = field == "started_at" || field == "completed_at";
  const bool integer = field == "size_bytes" || time;
  if (integer || field == "duration_seconds") {
    errno = 0;
    char* end = nullptr;
    if (integer) {
      long long v = std::strtoll(text.c_str(), &end, 10);
      if (!text.empty() && *end == '\0' && errno == 0) {
        if (time) {
          w.String(FormatRFC3339NanoUTC(Time::FromUnix(v)));
        } else {
          w.Int(v);
        }
        return;
      }
    } else {
      double v = std::strtod(text.c_str(), &end);
      if (!text.empty() && *end == '\0' && errno == 0) {
        w.Number(v);
        return;
      }
    }
  }
  w.String(text);
}

std::string TransferDocument(const std::string& name, const TransferFields& fields) {
  JSONWriter w(kLogJSON);
  w.BeginObject().Key("name").String(name);
  for (const char* known : kKnownFields) {
    for (const auto& [field, value] : fields) {
      if (field == known) WriteField(w.Key(field), field, value);
    }
  }
  for (const auto& [field, value] : fields) {
    const bool written = field == "name" || std::find(std::begin(kKnownFields),
                                                      std::end(kKnownFields),
                                                      field) != std::end(kKnownFields);
    if (!written) w.Key(field).String(value);
  }
  return std::move(w.EndObject()).Line();
}

}  // namespace

HttpRoute TransferRoute(ApiServices& services) {
  DataManager& manager = services.manager;
  HttpRoute route{"GET", "/v1/transfers/", true, nullptr};
  route.handler = Guarded(
      services.auth, PermissionOfCommand("list"), "GET /v1/transfers/<name>",
      [&manager](const HttpRequest& req, HttpResponse& res, const User&) {
        const std::string& name = req.name;
        DatasetStore* store = manager.dataset_store();
        if (store == nullptr) {
          PlainReply(res, 404, Sprintf("No transfer record for %s", name));
          return;
        }
        Result<std::optional<TransferFields>> record =
            store->GetTransferRecord(manager.context(), name);
        if (!record.ok()) {
          PlainReply(res, 503, Sprintf("Failed to read the transfer record: %v", record.error()));
          return;
        }
        if (!record->has_value()) {
          PlainReply(res, 404, Sprintf("No transfer record for %s", name));
          return;
        }
        JSONReply(res, 200, TransferDocument(name, **record));
      });
  return route;
}

}  // namespace dm
