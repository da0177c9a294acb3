/*
 * Turns the YAML text of a permissions file into a PermissionConfig by walking the yaml-cpp tree
 * from the top down. The document decoder takes the sections in turn and hands each entry to a
 * record decoder, which relies on the small helpers for scalars, lists and mappings. The first
 * error stops the walk and is passed up unchanged, so a caller gets either the whole configuration
 * or one error. Exceptions from yaml-cpp are turned into the same kind of error at the outermost
 * call.
 */
#include "auth/permission_config.h"

#include <yaml-cpp/yaml.h>

#include <functional>
#include <set>

#include "common/printf.h"

namespace dm {

namespace {

Error KindError(const YAML::Node& node, std::string_view what, std::string_view kind) {
  const YAML::Mark mark = node.Mark();
  return Error(
      Sprintf("line %d, column %d: %s must be %s", mark.line + 1, mark.column + 1, what, kind),
      ErrorKind::kParse);
}

Result<std::string> DecodeString(const YAML::Node& node, std::string_view what) {
  // The test for an absent node must come before IsNull, because yaml-cpp throws when asked for
  // the type of an invalid node, which is what looking up a missing key yields.
  if (!node || node.IsNull()) return std::string();
  if (!node.IsScalar()) return KindError(node, what, "a scalar");
  // The scalar's text is taken without conversion, so an unquoted 3 becomes "3".
  return node.Scalar();
}

// Keeps the order and any repeats of the list. A null item passes DecodeString and becomes an
// empty string, so [a, ~] gives "a" and "".
Result<std::vector<std::string>> DecodeStringList(const YAML::Node& node, std::string_view what) {
  std::vector<std::string> out;
  if (!node || node.IsNull()) return out;
  if (!node.IsSequence()) return KindError(node, what, "a list");
  for (const YAML::Node& item : node) {
    auto s = DecodeString(item, Sprintf("an item of %s", what));
    if (!s.ok()) return s.error();
    out.push_back(std::move(*s));
  }
  return out;
}

// Calls fn(key, value) for every pair of a mapping; a null node is an
// empty mapping. Keys must be scalars and distinct.
Status ForEachPair(const YAML::Node& node, std::string_view what,
                   const std::function<Status(const std::string&, const YAML::Node&)>& fn) {
  if (!node || node.IsNull()) return OkStatus();
  if (!node.IsMap()) return KindError(node, what, "a mapping");
  // yaml-cpp hands over both pairs of a repeated key, and the callbacks store by name, so without
  // this set the later entry would silently replace the earlier one. The error points at the
  // second occurrence.
  std::set<std::string> seen;
  for (const auto& pair : node) {
    if (!pair.first.IsScalar())
      return KindError(pair.first, Sprintf("a key of %s", what), "a scalar");
    const std::string& key = pair.first.Scalar();
    if (!seen.insert(key).second) {
      const YAML::Mark mark = pair.first.Mark();
      return Error(Sprintf("line %d, column %d: key %q already defined in %s", mark.line + 1,
                           mark.column + 1, key, what),
                   ErrorKind::kParse);
    }
    // By the time a later pair fails, fn has already stored the earlier ones, so callers must drop
    // their partial result on error.
    if (Status st = fn(key, pair.second); !st.ok()) return st;
  }
  return OkStatus();
}

// A record must be a mapping (or null, which leaves it empty).
Status ExpectRecord(const YAML::Node& node, std::string_view what) {
  if (!node || node.IsNull() || node.IsMap()) return OkStatus();
  return KindError(node, what, "a mapping");
}

Result<RoleDefinition> DecodeRole(const YAML::Node& node) {
  RoleDefinition role;
  if (Status st = ExpectRecord(node, "a role"); !st.ok()) return st.error();
  // A role with no body, such as "empty_role:", is still a defined role, with no permissions.
  if (!node || node.IsNull()) return role;
  auto desc = DecodeString(node["description"], "a role description");
  if (!desc.ok()) return desc.error();
  auto perms = DecodeStringList(node["permissions"], "role permissions");
  if (!perms.ok()) return perms.error();
  role.description = std::move(*desc);
  role.permissions = std::move(*perms);
  return role;
}

Result<GroupDefinition> DecodeGroup(const YAML::Node& node) {
  GroupDefinition group;
  if (Status st = ExpectRecord(node, "a group"); !st.ok()) return st.error();
  if (!node || node.IsNull()) return group;
  auto desc = DecodeString(node["description"], "a group description");
  if (!desc.ok()) return desc.error();
  // Names are not checked against the known roles and groups here; one that matches neither is
  // accepted as it stands.
  auto inherits = DecodeStringList(node["inherits"], "group inherits");
  if (!inherits.ok()) return inherits.error();
  auto perms = DecodeStringList(node["permissions"], "group permissions");
  if (!perms.ok()) return perms.error();
  group.description = std::move(*desc);
  group.inherits = std::move(*inherits);
  group.permissions = std::move(*perms);
  return group;
}

// Both callbacks write into the local entry by reference, which holds because ForEachPair calls
// them before it returns.
Result<HierarchyEntry> DecodeHierarchyEntry(const YAML::Node& node) {
  HierarchyEntry entry;
  if (Status st = ExpectRecord(node, "a hierarchy entry"); !st.ok()) return st.error();
  if (!node || node.IsNull()) return entry;
  Status st = ForEachPair(node["children"], "hierarchy children",
                          [&](const std::string& key, const YAML::Node& value) {
                            // Emitting the node back to YAML lets a child be a scalar, a list or a
                            // mapping: "size: 3" is stored as "3". The text belongs to the
                            // emitter, so it is copied into the map before the emitter goes away.
                            YAML::Emitter out;
                            out << value;
                            entry.children[key] = out.c_str();
                            return OkStatus();
                          });
  if (!st.ok()) return st.error();
  st = ForEachPair(node["special"], "hierarchy special",
                   [&](const std::string& key, const YAML::Node& value) -> Status {
                     // Unlike children, these values must be scalars or null; a list such as
                     // "root: [a]" fails the file.
                     auto s = DecodeString(value, "a hierarchy special value");
                     if (!s.ok()) return s.error();
                     entry.special[key] = std::move(*s);
                     return OkStatus();
                   });
  if (!st.ok()) return st.error();
  return entry;
}

Result<PermissionConfig> Decode(const YAML::Node& root) {
  PermissionConfig cfg;
  // Rejects a document that is a bare scalar or a list before any section is looked up by key.
  if (Status st = ExpectRecord(root, "the document"); !st.ok()) return st.error();
  if (!root || root.IsNull()) return cfg;

  Status st = ForEachPair(root["roles"], "roles",
                          [&](const std::string& name, const YAML::Node& value) -> Status {
                            auto role = DecodeRole(value);
                            if (!role.ok()) return role.error();
                            cfg.roles[name] = std::move(*role);
                            return OkStatus();
                          });
  if (!st.ok()) return st.error();
  st = ForEachPair(root["groups"], "groups",
                   [&](const std::string& name, const YAML::Node& value) -> Status {
                     auto group = DecodeGroup(value);
                     if (!group.ok()) return group.error();
                     cfg.groups[name] = std::move(*group);
                     return OkStatus();
                   });
  if (!st.ok()) return st.error();
  st = ForEachPair(root["hierarchy"], "hierarchy",
                   [&](const std::string& name, const YAML::Node& value) -> Status {
                     auto entry = DecodeHierarchyEntry(value);
                     if (!entry.ok()) return entry.error();
                     cfg.hierarchy[name] = std::move(*entry);
                     return OkStatus();
                   });
  if (!st.ok()) return st.error();

  // This section has fixed fields instead of named entries, so it is read directly and not through
  // ForEachPair. When absent or null, both fields stay empty.
  const YAML::Node defaults = root["defaults"];
  if (st = ExpectRecord(defaults, "defaults"); !st.ok()) return st.error();
  if (defaults && defaults.IsMap()) {
    auto role = DecodeString(defaults["new_user_role"], "defaults new_user_role");
    if (!role.ok()) return role.error();
    auto admins = DecodeStringList(defaults["admin_users"], "defaults admin_users");
    if (!admins.ok()) return admins.error();
    cfg.defaults.new_user_role = std::move(*role);
    cfg.defaults.admin_users = std::move(*admins);
  }
  return cfg;
}

}  // namespace

Result<PermissionConfig> ParsePermissionConfig(std::string_view yaml) {
  try {
    return Decode(YAML::Load(std::string(yaml)));
  } catch (const YAML::Exception& e) {
    // Some yaml-cpp exceptions carry no position; their message goes out alone. The others get the
    // same line and column prefix that KindError writes, again counted from one.
    if (e.mark.is_null()) return Error(e.msg, ErrorKind::kParse);
    return Error(Sprintf("line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg),
                 ErrorKind::kParse);
  }
}

}  // namespace dm
