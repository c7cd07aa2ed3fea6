// The hand-off address: the platform's session page with a one-time ticket and the path to go
// on to once the web app has adopted the session.
#pragma once

#include <string>
#include <string_view>

namespace signin {

// origin + "/api/sso/session?ticket=" + percent_encode(ticket) + "&next=" + percent_encode(next)
std::string session_url(std::string_view ticket, std::string_view next);

// Keeps A-Z, a-z, 0-9, '-', '.', '_' and '~'; every other byte becomes "%XX" (upper case).
std::string percent_encode(std::string_view text);

// The path, query and fragment of an address, always beginning with exactly one '/', so that
// the web app cannot be sent on to another host ("//host/...").
std::string next_path(std::string_view url);

}  // namespace signin
