#include "asset_scheme.h"

#include <gio/gio.h>

namespace fw {
namespace {

const char* mime_for(std::string_view path) {
  auto ends = [&](std::string_view s) {
    return path.size() >= s.size() && path.substr(path.size() - s.size()) == s;
  };
  if (ends(".html") || ends(".htm")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const AssetTable*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  auto body = assets->read(path);
  if (!body) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto* copy = new std::string(std::move(*body));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      copy->data(), static_cast<gssize>(copy->size()), [](gpointer) {});
  // The stream borrows the bytes; free them with the stream.
  g_object_set_data_full(G_OBJECT(stream), "bytes", copy,
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(copy->size()),
                                   mime_for(path));
  g_object_unref(stream);
}

}  // namespace

std::string local_page_url(std::string_view page) {
  std::string url(kLocalOrigin);
  if (page.empty() || page[0] != '/') url += '/';
  url += page;
  return url;
}

void register_asset_scheme(WebKitWebContext* ctx, const AssetTable& assets) {
  std::string scheme(kLocalScheme);
  webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), serve,
                                         const_cast<AssetTable*>(&assets), nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
  // Local: remote pages can neither frame the application's pages nor send a window to them.
  webkit_security_manager_register_uri_scheme_as_local(sm, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
}

}  // namespace fw
