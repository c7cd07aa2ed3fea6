// The main window's web-view policy: media capture on, and permission requests answered by a
// fixed rule that allows location and camera/microphone only to pages on the panel's host.
#pragma once

#include <optional>
#include <string>

#include <webkit2/webkit2.h>

namespace vetmo {

void enable_webrtc_and_media(WebKitWebView* view);
void install_permission_policy(WebKitWebView* view, std::optional<std::string> host);

enum class PermissionKind { location, media, other };
PermissionKind permission_kind(WebKitPermissionRequest* request);

// The decision itself: allow a request of `kind` for a page at `page_uri`?
bool permission_allowed(const char* page_uri, const std::optional<std::string>& host,
                        PermissionKind kind);

}  // namespace vetmo
