// Typed reads of yaml-cpp nodes with the configuration's rules: a YAML
// null (~, null or an empty value) is the zero value, a quoted scalar is
// text only, and anything of the wrong type throws YAML::BadConversion
// carrying the node's position. Only the config layer uses these; its
// loaders turn the exceptions into Errors.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace dm::yaml {

std::string AsString(const YAML::Node& node);
int64_t AsInt(const YAML::Node& node);
bool AsBool(const YAML::Node& node);
std::vector<std::string> AsStringList(const YAML::Node& node);

// Calls `fn` for each entry of a mapping (nothing for null). A key given
// twice in one mapping fails with the second key's position.
void ForEachEntry(const YAML::Node& node,
                  const std::function<void(const std::string& key, const YAML::Node& value)>& fn);

}  // namespace dm::yaml
