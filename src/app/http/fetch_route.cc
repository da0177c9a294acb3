// POST /v1/fetch ("data:create") with {"job": "<job>", "datasets":
// ["<name>", ...]}: checks every name, queues the fetches in the pool and
// answers 202 {"job", "accepted", "in_progress", "fetches": [{"dataset",
// "id", "location"}]} at once, with "Location" naming the first accepted
// fetch's /v1/fetches/<id>; 429 when the
// pool's queue has no room for them all.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/http/api_routes.h"
#include "app/http/http_reply.h"
#include "common/json_writer.h"
#include "common/name_rule.h"
#include "core/dataset_name.h"

namespace dm {
namespace {

constexpr char kBodyShape[] =
    "request body must be a JSON object {\"job\": \"<job>\", \"datasets\": [\"<dataset>\", ...]}";

struct FetchRequest {
  std::string job;
  std::vector<std::string> datasets;
};

// The request, or the 400 message.
Result<FetchRequest> ParseFetchRequest(const std::string& body) {
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error(kBodyShape);
  auto job = doc.find("job");
  auto datasets = doc.find("datasets");
  if (job == doc.end() || !job->is_string() || datasets == doc.end() || !datasets->is_array() ||
      datasets->empty()) {
    return Error(kBodyShape);
  }
  FetchRequest out;
  out.job = job->get<std::string>();
  for (const nlohmann::json& d : *datasets) {
    if (!d.is_string()) return Error(kBodyShape);
    out.datasets.push_back(d.get<std::string>());
  }
  if (Status s = ValidateJobName(out.job); !s.ok()) return s.error();
  for (const std::string& d : out.datasets) {
    // The fetch's own rule: the data directory's folders are no datasets.
    if (Status s = ValidateDatasetName(d); !s.ok()) return s.error();
  }
  return out;
}

}  // namespace

HttpRoute FetchRoute(ApiServices& services) {
  FetchPool& pool = services.fetches;
  FetchTracker& tracker = services.tracker;
  return {"POST", "/v1/fetch", false,
          Guarded(services.auth, PermissionOfCommand("fetch"), "POST /v1/fetch",
                  [&pool, &tracker](const HttpRequest& req, HttpResponse& res, const User&) {
                    Result<FetchRequest> request = ParseFetchRequest(req.body);
                    if (!request.ok()) {
                      PlainReply(res, 400, request.error().message());
                      return;
                    }
                    FetchPool::Submission s = pool.Submit(request->job, request->datasets);
                    if (s.outcome == FetchPool::Outcome::kFull) {
                      PlainReply(res, 429, "Too Many Requests: the fetch queue is full");
                      return;
                    }
                    if (s.outcome == FetchPool::Outcome::kStopped) {
                      PlainReply(res, 503, "Service Unavailable: the server is shutting down");
                      return;
                    }
                    // Each accepted fetch can be followed at its Location
                    // (the first one's is the header).
                    for (const std::string& id : s.ids) tracker.Persist(id);
                    if (!s.ids.empty()) res.SetHeader("Location", "/v1/fetches/" + s.ids.front());
                    JSONWriter doc(kLogJSON);
                    doc.BeginObject().Key("job").String(request->job).Key("accepted").BeginArray();
                    for (const std::string& name : s.accepted) doc.String(name);
                    doc.EndArray().Key("in_progress").BeginArray();
                    for (const std::string& name : s.in_progress) doc.String(name);
                    doc.EndArray().Key("fetches").BeginArray();
                    for (size_t i = 0; i < s.accepted.size(); ++i) {
                      doc.BeginObject().Key("dataset").String(s.accepted[i]);
                      doc.Key("id").String(s.ids[i]);
                      doc.Key("location").String("/v1/fetches/" + s.ids[i]).EndObject();
                    }
                    doc.EndArray().EndObject();
                    JSONReply(res, 202, std::move(doc).Line());
                  })};
}

}  // namespace dm
