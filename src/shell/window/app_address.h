// Which addresses are the app's own pages. Kept apart from the toolkit so the
// checks test without a display.
#pragma once

#include <string>

namespace yelt {

// The app's pages live under this origin.
inline constexpr const char* kAppScheme = "yelt-app";
inline constexpr const char* kAppHost = "workbench";

// True when a request of the app's scheme names the app's own host: the
// pages are served to that origin only.
bool names_app_host(const char* uri);

// True for a navigation the window may follow: the app's own pages and the
// blank documents frames start with.
bool is_app_navigation(const std::string& uri);

// True for the address of the preview page (with any query): the one page
// that may open in a window of its own.
bool is_preview_page(const char* uri);

}  // namespace yelt
