#include "main/web_policy.h"

#include <memory>

#include "framework/address.h"
#include "framework/glib_owned.h"

namespace vetmo {
namespace {

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                               gpointer data) {
  const auto* host = static_cast<const std::optional<std::string>*>(data);
  if (permission_allowed(webkit_web_view_get_uri(view), *host, permission_kind(request))) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

}  // namespace

void enable_webrtc_and_media(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (settings == nullptr) return;
  webkit_settings_set_enable_webrtc(settings, TRUE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
}

void install_permission_policy(WebKitWebView* view, std::optional<std::string> host) {
  g_signal_connect_data(
      view, "permission-request", G_CALLBACK(on_permission_request),
      fw::give_to_glib(std::make_unique<std::optional<std::string>>(std::move(host))),
      fw::glib_closure_destroy<std::optional<std::string>>, GConnectFlags(0));
}

PermissionKind permission_kind(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return PermissionKind::location;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return PermissionKind::media;
  return PermissionKind::other;
}

bool permission_allowed(const char* page_uri, const std::optional<std::string>& host,
                        PermissionKind kind) {
  if (kind == PermissionKind::other || page_uri == nullptr || !host) return false;
  auto page = fw::parse_url(page_uri);
  return page && !page->host.empty() && page->host == *host;
}

}  // namespace vetmo
