/*
 * Checks known_hosts text line by line and stops at the first malformed one. CheckKnownHostsFile
 * reads the file and hands its text to ParseKnownHosts, which splits each line at blanks, passes
 * the host field to CheckHostPattern and the key to ValidKeyBlob, and puts the line number before
 * the cause.
 */
#include "exec/known_hosts.h"

#include <cstdint>
#include <sstream>
#include <vector>

#include "common/base64.h"
#include "common/printf.h"
#include "common/secure_file.h"

namespace dm {

namespace {

// The key blob starts with its algorithm name as an SSH string.
bool ValidKeyBlob(std::string_view b64) {
  std::string blob;
  if (!DecodeBase64(b64, blob) || blob.size() < 4) return false;
  auto u = reinterpret_cast<const unsigned char*>(blob.data());
  uint32_t len = (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
  // The size test above keeps the subtraction from wrapping. The four bytes 00 00 00 ff alone
  // claim a name of 255 bytes with none following, so they fail.
  return len > 0 && len <= blob.size() - 4;
}

Status CheckHostPattern(std::string_view hosts) {
  if (hosts.rfind("|1|", 0) == 0) {
    // What follows is the salt, a bar and the hash; both parts must decode as base64.
    std::string_view rest = hosts.substr(3);
    size_t bar = rest.find('|');
    std::string salt, hash;
    if (bar == std::string_view::npos || !DecodeBase64(rest.substr(0, bar), salt) ||
        !DecodeBase64(rest.substr(bar + 1), hash)) {
      return Error(Sprintf("malformed hashed host %q", hosts));
    }
    return OkStatus();
  }
  // Refuses a field made of commas alone, such as ",,".
  if (hosts.find_first_not_of(",") == std::string_view::npos) {
    return Error(Sprintf("malformed host pattern %q", hosts));
  }
  return OkStatus();
}

}  // namespace

Status ParseKnownHosts(std::string_view content) {
  std::istringstream in{std::string(content)};
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // Blank lines and comments are skipped but still counted, so the number matches the one an
    // editor shows. The empty test must come first, as f[0] needs a word.
    if (f.empty() || f[0][0] == '#') continue;
    size_t first = 0;
    if (f[0][0] == '@') {
      if (f[0] != "@cert-authority" && f[0] != "@revoked") {
        return Errorf("line %d: %w", number,
                      Error(Sprintf("unknown marker %q", f[0]), ErrorKind::kParse));
      }
      // A marker moves the host, key type and key one field to the right. Words after the key are
      // ignored as a comment.
      first = 1;
    }
    if (f.size() - first < 3) {
      return Errorf("line %d: %w", number,
                    Error("missing host pattern, key type or key", ErrorKind::kParse));
    }
    if (Status s = CheckHostPattern(f[first]); !s.ok()) {
      // Rebuilt with the parse kind, which CheckHostPattern does not set, so callers see the same
      // kind for each bad line.
      return Errorf("line %d: %w", number, Error(s.error().message(), ErrorKind::kParse));
    }
    if (!ValidKeyBlob(f[first + 2])) {
      return Errorf("line %d: %w", number, Error("malformed key data", ErrorKind::kParse));
    }
  }
  return OkStatus();
}

Status CheckKnownHostsFile(const std::string& path) {
  auto content = SecureFileRead(path);
  if (!content.ok()) return Errorf("failed to load known_hosts %s: %w", path, content.error());
  if (Status s = ParseKnownHosts(*content); !s.ok()) {
    return Errorf("failed to load known_hosts %s: %w", path, s.error());
  }
  return OkStatus();
}

}  // namespace dm
