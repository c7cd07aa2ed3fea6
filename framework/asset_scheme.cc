/*
 * Answers requests for the application's custom URI scheme from the packaged asset table.
 * register_asset_scheme hands WebKit the table's address, and serve gets it back as its data
 * pointer on each request, unpacks the asset and passes it on as a memory stream. Paths are looked
 * up with their leading slash, so assets must be stored under names such as "/index.html".
 */
#include "asset_scheme.h"

#include <gio/gio.h>

#include <memory>

#include "framework/glib_owned.h"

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
    g_autoptr(GError) err =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    return;
  }
  // The string object lives on the heap so that data() stays valid when ownership moves to the
  // stream; a short string may keep its bytes inside the object itself.
  auto copy = std::make_unique<std::string>(std::move(*body));
  const auto size = static_cast<gint64>(copy->size());
  g_autoptr(GInputStream) stream =
      g_memory_input_stream_new_from_data(copy->data(), static_cast<gssize>(size), [](gpointer) {});
  // The stream borrows the bytes; free them with the stream.
  g_object_set_data_full(G_OBJECT(stream), "bytes", give_to_glib(std::move(copy)),
                         glib_destroy<std::string>);
  webkit_uri_scheme_request_finish(request, stream, size, mime_for(path));
}

}  // namespace

std::string local_page_url(std::string_view page) {
  std::string url(kLocalOrigin);
  // "/a.html" gets no second slash, and an empty page gives the bare root, which serve answers
  // with /index.html.
  if (page.empty() || page[0] != '/') url += '/';
  url += page;
  return url;
}

void register_asset_scheme(WebKitWebContext* ctx, const AssetTable& assets) {
  std::string scheme(kLocalScheme);
  // No destroy callback is given because the table stays the caller's; serve casts the pointer
  // back to const.
  webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), serve,
                                         const_cast<AssetTable*>(&assets), nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
  // Local: remote pages can neither frame the application's pages nor send a window to them.
  webkit_security_manager_register_uri_scheme_as_local(sm, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
}

}  // namespace fw
