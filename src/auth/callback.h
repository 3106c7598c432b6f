// The two ends of a browser sign-in: the start URL the browser opens, and the callback
// URL (loopback address or deep link) that brings the one-time code back.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lumra::auth {

// The loopback listener's port, part of both return URLs.
inline constexpr int kLoopbackPort = 47623;

// The start URL for a provider ("google" or "apple") at the API origin, with the return
// URL as its one query pair `success`.
std::expected<std::string, std::string> auth_start_url(std::string_view provider,
                                                       std::string_view return_url,
                                                       std::string_view api_origin);
// The same at the build's API origin.
std::expected<std::string, std::string> auth_start_url(std::string_view provider,
                                                       std::string_view return_url);

// The sign-in code of a callback URL, or none when the text is no callback or its code is
// missing or invalid.
std::optional<std::string> parse_auth_callback(std::string_view url);

// True for a sign-in code: 10 to 200 ASCII letters, digits, '-' and '_'.
bool is_valid_sign_in_code(std::string_view code);

// Opens the URL in the user's default browser (xdg-open, or wslview under WSL).
std::expected<void, std::string> open_sign_in_browser(const std::string& url);

}  // namespace lumra::auth
