// The desktop shell on GTK 3 and WebKit2GTK: the one window, the app's own
// scheme, the preview scheme, the command bridge and the run events.
#pragma once

#include <memory>

#include "shell/startup/setup_app.h"
#include "shell/window/app_address.h"

namespace yelt {

// The page's global API object and the bridge's message handler.
inline constexpr const char* kBridgeObject = "__YELT__";
inline constexpr const char* kBridgeHandler = "yeltBridge";

struct GtkShellOptions {
  // Lets a WebDriver session drive the window (end-to-end tests).
  bool automation = false;
};

std::unique_ptr<DesktopShell> make_gtk_shell(GtkShellOptions options);

}  // namespace yelt
