/*
 * Decides which addresses belong to the app's own origin: the GLib URI parser checks the scheme
 * and host of requests, a plain prefix test admits navigations, and the two checks together pick
 * out the preview page.
 */
#include "shell/window/app_address.h"

#include <glib.h>

namespace yelt {

bool names_app_host(const char* uri) {
  if (!uri) return false;
  // Parsed as WebKit does, so "yelt-app://workbench@other/" names "other".
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const bool own = g_strcmp0(g_uri_get_scheme(parsed), kAppScheme) == 0 &&
                   g_strcmp0(g_uri_get_host(parsed), kAppHost) == 0;
  g_uri_unref(parsed);
  return own;
}

bool is_app_navigation(const std::string& uri) {
  const std::string origin = std::string(kAppScheme) + "://" + kAppHost;
  return uri.rfind(origin + "/", 0) == 0 || uri == origin || uri == "about:blank" || uri == "about:srcdoc";
}

bool is_preview_page(const char* uri) {
  if (!names_app_host(uri)) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const bool preview = g_strcmp0(g_uri_get_path(parsed), "/preview/index.html") == 0;
  g_uri_unref(parsed);
  return preview;
}

}  // namespace yelt
