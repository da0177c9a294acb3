/*
 * Sends Lua scripts by digest and recovers when the server does not know them. The digest is
 * computed once at construction and Command builds an EVALSHA around it. PipelineWithScripts runs
 * a batch, gathers the commands answered NOSCRIPT, sends them again behind the SCRIPT LOADs and
 * puts the new replies into the first result by position.
 */
#include "redis/redis_script.h"

#include <openssl/evp.h>

#include <string_view>

namespace dm {

namespace {

std::string Sha1Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High half of the byte first, then the low half: 0xa9 becomes "a9".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

bool IsNoScript(const RedisReply& r) { return r.is_error() && r.str.rfind("NOSCRIPT", 0) == 0; }

}  // namespace

// source_ is declared before sha_ and so is set first; the digest reads the member because the
// parameter has been moved from.
RedisScript::RedisScript(std::string source) : source_(std::move(source)), sha_(Sha1Hex(source_)) {}

RedisArgs RedisScript::Command(std::vector<std::string> keys, std::vector<std::string> args) const {
  RedisArgs cmd;
  cmd.reserve(3 + keys.size() + args.size());
  cmd.push_back("EVALSHA");
  cmd.push_back(sha_);
  // The server needs the key count to tell where the keys end and the arguments begin.
  cmd.push_back(std::to_string(keys.size()));
  for (std::string& k : keys) cmd.push_back(std::move(k));
  for (std::string& a : args) cmd.push_back(std::move(a));
  return cmd;
}

PipelineResult PipelineWithScripts(RedisClient& client, const Context& ctx,
                                   const std::vector<RedisArgs>& commands,
                                   std::initializer_list<const RedisScript*> scripts) {
  PipelineResult out = client.Pipeline(ctx, commands);
  std::vector<size_t> again;
  for (size_t i = 0; i < out.replies.size(); ++i) {
    if (IsNoScript(out.replies[i])) again.push_back(i);
  }
  if (again.empty()) return out;

  std::vector<RedisArgs> retry;
  retry.reserve(scripts.size() + again.size());
  for (const RedisScript* s : scripts) retry.push_back({"SCRIPT", "LOAD", s->source()});
  for (size_t i : again) retry.push_back(commands[i]);
  PipelineResult second = client.Pipeline(ctx, retry);
  const bool first_short = out.replies.size() < commands.size();
  const bool second_short = second.replies.size() < retry.size();
  for (size_t j = 0; j < again.size(); ++j) {
    // The replies to the SCRIPT LOADs come first and are skipped. With one script and NOSCRIPT at
    // commands 1 and 3, second.replies[1] goes to slot 1 and second.replies[2] to slot 3.
    const size_t at = scripts.size() + j;
    RedisReply& slot = out.replies[again[j]];
    if (at < second.replies.size()) {
      slot = std::move(second.replies[at]);
    } else {
      // Cut off with the connection: the command's outcome is unknown.
      slot = RedisReply{};
      slot.kind = RedisReply::Kind::kError;
      slot.str =
          second.status.ok() ? "redis: missing pipeline reply" : second.status.error().message();
    }
  }
  if (first_short) return out;  // keeps the first pipeline's failure
  if (second_short) {
    out.status = second.status;
    return out;
  }
  // Recomputed from the merged replies, since the first status may stem from a NOSCRIPT that has
  // been replaced.
  out.status = OkStatus();
  for (const RedisReply& r : out.replies) {
    if (r.is_error()) {
      out.status = Error(r.str);
      break;
    }
  }
  return out;
}

}  // namespace dm
