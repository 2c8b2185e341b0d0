/*
 * Tests the three address checks the window code applies to URIs: which addresses the app's scheme
 * handler may serve, which navigations stay inside the app, and which single page opens a preview
 * window. Each test walks a table of URIs with the expected verdict.
 */
#include "shell/window/app_address.h"

#include <gtest/gtest.h>

namespace yelt {
namespace {

// Another host of the app's scheme is another origin: it must never be
// served the pages (they would run there with the bridge script).
TEST(AppAddress, OnlyTheAppsOwnHostIsServed) {
  const struct {
    const char* uri;
    bool served;
  } cases[] = {
      {"yelt-app://workbench/index.html", true},
      {"yelt-app://workbench/", true},
      {"yelt-app://workbench/preview/index.html?job=j&format=glb", true},
      {"yelt-app://other/index.html", false},
      {"yelt-app://other/", false},
      {"yelt-app://workbench.other/index.html", false},
      {"yelt-app://other/workbench/index.html", false},
      {"yelt-app://workbench@other/index.html", false},
      {"yelt-app:///index.html", false},
      {"yelt-app:index.html", false},
      {"yelt-preview://workbench/index.html", false},
      {"https://workbench/index.html", false},
      {"", false},
      {nullptr, false},
  };
  // Lookalikes must be refused: a longer host, a host under a path, a userinfo part before @, an
  // empty authority, no // at all, another scheme, and empty or null input. The streamed text
  // names the failing case, with "(none)" standing in for null.
  for (const auto& c : cases) EXPECT_EQ(names_app_host(c.uri), c.served) << (c.uri ? c.uri : "(none)");
}

// Unlike the served check, the about: pages a frame starts on are allowed here, and the bare host
// with no path still counts as the app.
TEST(AppAddress, NavigationStaysOnTheAppsOwnPages) {
  const struct {
    const char* uri;
    bool allowed;
  } cases[] = {
      {"yelt-app://workbench/index.html", true},
      {"yelt-app://workbench", true},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"yelt-app://other/index.html", false},
      {"yelt-app://workbench.other/", false},
      {"yelt-app://workbench@other/", false},
      {"https://example.com/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_navigation(c.uri), c.allowed) << c.uri;
}

// Only the preview page opens in a window of its own.
TEST(AppAddress, OnlyThePreviewPageGetsAWindowOfItsOwn) {
  const struct {
    const char* uri;
    bool preview;
  } cases[] = {
      {"yelt-app://workbench/preview/index.html?job=j&format=glb", true},
      {"yelt-app://workbench/preview/index.html", true},
      {"yelt-app://workbench/index.html", false},
      {"yelt-app://workbench/preview/other.html", false},
      {"yelt-app://other/preview/index.html?job=j", false},
      {"yelt-app://workbench@other/preview/index.html", false},
      {"https://example.com/preview/index.html", false},
      {"about:blank", false},
      {nullptr, false},
  };
  // Only the exact path /preview/index.html on the app's own host qualifies, with or without a
  // query string; the same path on another host or scheme does not.
  for (const auto& c : cases) EXPECT_EQ(is_preview_page(c.uri), c.preview) << (c.uri ? c.uri : "(none)");
}

}  // namespace
}  // namespace yelt
