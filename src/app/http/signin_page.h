// The sign-in page: one form that posts an API key to /signin with the
// form's CSRF token. Pure.
#pragma once

#include <string>
#include <string_view>

namespace dm {

// `message`, when not empty, is shown above the form as an error.
std::string RenderSignInPage(std::string_view host, std::string_view csrf_token,
                             std::string_view message);

}  // namespace dm
