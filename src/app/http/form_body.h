// The body of an HTML form post (application/x-www-form-urlencoded):
// name=value pairs joined by '&', '+' for a blank, %XX for a byte. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dm {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// The fields in the order sent; nullopt for a malformed %-escape.
std::optional<FormFields> ParseFormBody(std::string_view body);

// The first value of `name`, or "".
std::string FormValue(const FormFields& fields, std::string_view name);

}  // namespace dm
