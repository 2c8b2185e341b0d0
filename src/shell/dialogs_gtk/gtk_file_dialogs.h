// The native file dialogs of the GTK desktop. A dialog is opened on the GTK
// main thread while the calling worker waits for the user's answer.
#pragma once

#include <memory>

#include "shell/file_dialogs.h"

namespace yelt {

// The widget name of the program's window; the dialogs find their parent by it.
inline constexpr const char* kMainWindowName = "yelt-main-window";

class GtkFileDialogs : public FileDialogs {
 public:
  // Called from a worker while the GTK main loop runs; the main thread itself
  // must stay free to run the dialog (a call from inside the loop answers none).
  std::optional<std::string> show(const FileDialogRequest& request) override;
};

std::shared_ptr<FileDialogs> make_gtk_file_dialogs();

}  // namespace yelt
