/*
 * Turns YAML nodes into plain values, each reader testing for a missing or null node first, then
 * for the wrong kind, and only then converting. Failures leave as yaml-cpp exceptions carrying a
 * position in the text.
 */
#include "config/yaml_decode.h"

#include <set>

#include "common/printf.h"

namespace dm::yaml {
namespace {

// The tag yaml-cpp gives a quoted scalar.
bool IsQuoted(const YAML::Node& node) { return node.Tag() == "!"; }

// Derives from YAML::Exception, so a handler for that type catches it along with bad conversions.
class DuplicateKey : public YAML::Exception {
 public:
  DuplicateKey(const YAML::Mark& mark, const std::string& key)
      : YAML::Exception(mark, Sprintf("mapping key %q already defined", key)) {}
};

}  // namespace

std::string AsString(const YAML::Node& node) {
  // Null has to be handled before the kind check, since a null node is not a scalar and would
  // throw.
  if (!node.IsDefined() || node.IsNull()) return std::string();
  if (!node.IsScalar()) throw YAML::BadConversion(node.Mark());
  return node.Scalar();
}

int64_t AsInt(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return 0;
  // A quoted "5" is refused here, though AsString takes both 5 and "5" as the same text.
  if (!node.IsScalar() || IsQuoted(node)) throw YAML::BadConversion(node.Mark());
  return node.as<int64_t>();
}

bool AsBool(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return false;
  if (!node.IsScalar() || IsQuoted(node)) throw YAML::BadConversion(node.Mark());
  return node.as<bool>();
}

std::vector<std::string> AsStringList(const YAML::Node& node) {
  std::vector<std::string> out;
  if (!node.IsDefined() || node.IsNull()) return out;
  if (!node.IsSequence()) throw YAML::BadConversion(node.Mark());
  for (const YAML::Node& item : node) out.push_back(AsString(item));
  return out;
}

void ForEachEntry(const YAML::Node& node,
                  const std::function<void(const std::string& key, const YAML::Node& value)>& fn) {
  if (!node.IsDefined() || node.IsNull()) return;
  if (!node.IsMap()) throw YAML::BadConversion(node.Mark());
  std::set<std::string> seen;
  for (const auto& kv : node) {
    std::string key = AsString(kv.first);
    // Entries before the repeated key have already been passed to `fn`. Keys are compared as text,
    // so a null key and "" are duplicates.
    if (!seen.insert(key).second) throw DuplicateKey(kv.first.Mark(), key);
    fn(key, kv.second);
  }
}

}  // namespace dm::yaml
