// Keeps the password of an address or URL ("redis://user:password@host")
// out of the texts shown to people: in messages it is written "***".
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace dm {

// `text` with the password of `url` written as "***". The password is what
// follows the first ':' of the user part, the text between "scheme://" (or
// the start) and the last '@'; its pieces between '/', '?' and '#' are
// hidden too, since a URL parser cuts an unescaped password there. Without
// a user part `text` comes back unchanged.
std::string HideURLPassword(std::string_view text, std::string_view url);

// The same error with the password of `url` hidden in its message (the
// kind is kept; the cause, which may hold the password, is dropped).
Error HideURLPassword(const Error& error, std::string_view url);

}  // namespace dm
