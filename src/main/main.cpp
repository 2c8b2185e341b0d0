// The desktop program: the start-up order over the GTK window layer.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "context/embedded_assets.h"
#include "shell/dialogs_gtk/gtk_file_dialogs.h"
#include "shell/startup/setup_app.h"
#include "shell/window/gtk_shell.h"

int main(int argc, char** argv) {
  yelt::GtkShellOptions options;
  // A WebDriver session sets the inspector variable when it starts the program.
  options.automation = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  }
  auto shell = yelt::make_gtk_shell(options);
  const int status = yelt::desktop_main(*shell, yelt::build_embedded_asset_table, yelt::make_gtk_file_dialogs());
  // Job and agent threads may still run: the process ends without clean-up.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
