/*
 * Stores and reads version digests, the copies each host holds and the peers' connection details,
 * as Redis hashes. Each operation first checks for a null client and then succeeds with nothing
 * found or written. Reads of fixed fields go through Fields, whose results are matched by
 * position, so the order of the names in a request and the indexes used after it must change
 * together. A failed Redis call comes back as an error, while an incomplete or unparsable digest
 * or card comes back as nullopt.
 */
#include "storage/dataset_versions.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "redis/redis_client.h"

namespace dm {

namespace {

// HMGET's reply as one optional text per field.
Result<std::vector<std::optional<std::string>>> Fields(RedisClient& client, const Context& ctx,
                                                       const std::string& key,
                                                       std::vector<std::string> fields) {
  // HMGET answers in the order of the fields asked for, with nil for an absent one; a missing key
  // gives nil for all of them.
  RedisArgs args{"HMGET", key};
  for (std::string& f : fields) args.push_back(std::move(f));
  Result<RedisReply> r = client.Do(ctx, args);
  if (!r.ok()) return r.error();
  if (r->kind != RedisReply::Kind::kArray) return Error("redis: unexpected HMGET reply");
  std::vector<std::optional<std::string>> out;
  for (const RedisReply& e : r->elements) {
    // Nil stays an empty optional, so callers can tell an absent field from one that holds "".
    if (e.is_nil()) {
      out.emplace_back();
    } else {
      out.emplace_back(e.str);
    }
  }
  return out;
}

// A whole decimal number, nothing around it.
bool ParseInt64(const char* text, int64_t* out) {
  // Without this check "" would pass as 0, since strtoll would stop right at the terminator.
  if (*text == '\0') return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  // "22" ends at the terminator and passes; "22x" stops at the x and is refused.
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// HSET counts only newly added fields, so overwriting gives 0. That is a success too, and the
// count is dropped.
Status Written(const Result<int64_t>& r) { return r.ok() ? OkStatus() : Status(r.error()); }

}  // namespace

// An empty name gives the bare prefix, which ReadFleetHoldings uses with CopiesKey to scan the
// keys and cut the names out of them.
std::string DigestKey(std::string_view name) { return "ml:digest:" + std::string(name); }
std::string CopiesKey(std::string_view name) { return "ml:copies:" + std::string(name); }
std::string HostKey(std::string_view host_id) { return "ml:host:" + std::string(host_id); }

DatasetVersions::DatasetVersions(std::shared_ptr<RedisClient> client)
    : client_(std::move(client)) {}

Result<std::optional<NasDigest>> DatasetVersions::GetNasDigest(const Context& ctx,
                                                              std::string_view name) {
  if (client_ == nullptr) return std::optional<NasDigest>();
  auto f = Fields(*client_, ctx, DigestKey(name), {"digest", "mtime", "size", "settled"});
  if (!f.ok()) return f.error();
  // Digest and both parts of its stamp must be present, as a digest without its stamp cannot be
  // checked against the tree.
  if (f->size() != 4 || !(*f)[0] || !(*f)[1] || !(*f)[2]) return std::optional<NasDigest>();
  NasDigest d;
  d.digest = *(*f)[0];
  d.mtime = *(*f)[1];
  if (!ParseInt64((*f)[2]->c_str(), &d.size)) return std::optional<NasDigest>();
  // Only "0" means unsettled; a hash without the field reads as settled.
  d.settled = (*f)[3].value_or("1") != "0";
  return std::optional<NasDigest>(std::move(d));
}

Status DatasetVersions::PutNasDigest(const Context& ctx, std::string_view name,
                                     const NasDigest& digest) {
  if (client_ == nullptr) return OkStatus();
  // All four fields go in one HSet call, so a digest is written together with the stamp it belongs
  // to.
  return Written(client_->HSet(ctx, DigestKey(name),
                               {{"digest", digest.digest},
                                {"mtime", digest.mtime},
                                {"size", std::to_string(digest.size)},
                                {"settled", digest.settled ? "1" : "0"}}));
}

Status DatasetVersions::RecordCopy(const Context& ctx, std::string_view name,
                                   std::string_view host, std::string_view digest) {
  if (client_ == nullptr) return OkStatus();
  // The host id is the field, so a new digest replaces this host's old one and leaves the other
  // hosts' entries alone.
  return Written(
      client_->HSet(ctx, CopiesKey(name), {{std::string(host), std::string(digest)}}));
}

Status DatasetVersions::ForgetCopy(const Context& ctx, std::string_view name,
                                   std::string_view host) {
  if (client_ == nullptr) return OkStatus();
  // HDEL answers 0 when the field is not there, so forgetting a copy twice succeeds.
  Result<RedisReply> r = client_->Do(ctx, {"HDEL", CopiesKey(name), std::string(host)});
  return r.ok() ? OkStatus() : Status(r.error());
}

std::vector<Status> DatasetVersions::ForgetCopies(const Context& ctx,
                                                  const std::vector<std::string>& names,
                                                  std::string_view host) {
  std::vector<Status> out(names.size());
  if (client_ == nullptr || names.empty()) return out;
  std::vector<RedisArgs> cmds;
  cmds.reserve(names.size());
  for (const std::string& n : names) cmds.push_back({"HDEL", CopiesKey(n), std::string(host)});
  PipelineResult p = client_->Pipeline(ctx, cmds);
  // Replies match names by position. With three names and one reply, the first name is judged by
  // its own reply and the other two get the pipeline's error.
  for (size_t i = 0; i < names.size(); ++i) {
    if (i >= p.replies.size()) {
      out[i] = p.status.ok() ? Error("redis: short pipeline reply") : p.status.error();
    } else if (p.replies[i].is_error()) {
      out[i] = Error(p.replies[i].str);
    }
  }
  return out;
}

Result<std::map<std::string, std::string>> DatasetVersions::Copies(const Context& ctx,
                                                                   std::string_view name) {
  std::map<std::string, std::string> out;
  if (client_ == nullptr) return out;
  Result<RedisReply> r = client_->Do(ctx, {"HGETALL", CopiesKey(name)});
  if (!r.ok()) return r.error();
  if (r->kind != RedisReply::Kind::kArray) return Error("redis: unexpected HGETALL reply");
  // HGETALL returns a flat list of field, value, field, value: two hosts make four elements, read
  // at i = 0 and 2. The bound skips a last field without a value.
  for (size_t i = 0; i + 1 < r->elements.size(); i += 2) {
    out[r->elements[i].str] = r->elements[i + 1].str;
  }
  return out;
}

Status DatasetVersions::PublishPeerCard(const Context& ctx, std::string_view host,
                                        const PeerCard& card) {
  if (client_ == nullptr) return OkStatus();
  // HSET touches only the fields named, so whatever else the host registry keeps in this hash
  // survives.
  return Written(client_->HSet(ctx, HostKey(host),
                               {{"peer_address", card.address},
                                {"peer_port", std::to_string(card.port)},
                                {"data_dir", card.data_dir},
                                {"peer_max_uploads", std::to_string(card.max_uploads)}}));
}

Result<std::optional<PeerCard>> DatasetVersions::GetPeerCard(const Context& ctx,
                                                             std::string_view host) {
  if (client_ == nullptr) return std::optional<PeerCard>();
  auto f = Fields(*client_, ctx, HostKey(host),
                  {"peer_address", "peer_port", "data_dir", "peer_max_uploads"});
  if (!f.ok()) return f.error();
  // The data directory decides whether there is a card: absent or empty, there is none, whatever
  // the other fields hold.
  if (f->size() != 4 || !(*f)[2] || (*f)[2]->empty()) return std::optional<PeerCard>();
  PeerCard card;
  card.address = (*f)[0].value_or("");
  card.data_dir = *(*f)[2];
  // An absent port keeps the default of 22, but one that is present and not a number discards the
  // whole card. The upload limit below works the same way, with a default of 2.
  if ((*f)[1]) {
    int64_t port = 0;
    if (!ParseInt64((*f)[1]->c_str(), &port)) return std::optional<PeerCard>();
    card.port = port;
  }
  if ((*f)[3]) {
    int64_t uploads = 0;
    if (!ParseInt64((*f)[3]->c_str(), &uploads)) return std::optional<PeerCard>();
    card.max_uploads = uploads;
  }
  return std::optional<PeerCard>(std::move(card));
}

}  // namespace dm
