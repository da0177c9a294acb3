// GET /v1/transfers/<name> ("data:read"): the dataset's transfer record as
// JSON: "name", then the record's fields, the numeric ones ("size_bytes",
// "started_at", "completed_at", "duration_seconds") as numbers, in the
// order they are written, then any other field as text.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "app/http/api_routes.h"
#include "app/http/http_reply.h"
#include "common/printf.h"

namespace dm {
namespace {

constexpr const char* kKnownFields[] = {
    "status", "job_name", "size_bytes", "started_at", "completed_at", "duration_seconds", "error"};

nlohmann::ordered_json FieldValue(const std::string& field, const std::string& text) {
  const bool integer = field == "size_bytes" || field == "started_at" || field == "completed_at";
  if (integer || field == "duration_seconds") {
    errno = 0;
    char* end = nullptr;
    if (integer) {
      long long v = std::strtoll(text.c_str(), &end, 10);
      if (!text.empty() && *end == '\0' && errno == 0) return static_cast<int64_t>(v);
    } else {
      double v = std::strtod(text.c_str(), &end);
      if (!text.empty() && *end == '\0' && errno == 0) return v;
    }
  }
  return text;
}

nlohmann::ordered_json TransferDocument(const std::string& name, const TransferFields& fields) {
  nlohmann::ordered_json doc;
  doc["name"] = name;
  for (const char* known : kKnownFields) {
    for (const auto& [field, value] : fields) {
      if (field == known) doc[field] = FieldValue(field, value);
    }
  }
  for (const auto& [field, value] : fields) {
    if (!doc.contains(field)) doc[field] = value;
  }
  return doc;
}

}  // namespace

HttpRoute TransferRoute(ApiServices& services) {
  DataManager& manager = services.manager;
  HttpRoute route{"GET", "/v1/transfers/", true, nullptr};
  route.handler = Guarded(
      services.auth, PermissionOfCommand("list"), "GET /v1/transfers/<name>",
      [&manager, route](const httplib::Request& req, httplib::Response& res, const User&) {
        const std::string name = PathName(req, route);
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
