// The native file dialogs of the GTK desktop. A dialog is opened on the GTK
// main thread while the calling worker waits for the user's answer.
#pragma once

#include <memory>

#include "shell/file_dialogs.h"

namespace yelt {

class GtkFileDialogs : public FileDialogs {
 public:
  // Never called on the GTK main thread itself: that thread must stay free to
  // run the dialog (such a call answers none).
  std::optional<std::string> show(const FileDialogRequest& request) override;
};

std::shared_ptr<FileDialogs> make_gtk_file_dialogs();

}  // namespace yelt
