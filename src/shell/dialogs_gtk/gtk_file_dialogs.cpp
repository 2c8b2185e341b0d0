#include "shell/dialogs_gtk/gtk_file_dialogs.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>

#include "shell/file_dialog_requests.h"

namespace yelt {
namespace {

// One dialog's hand-over between the waiting worker and the main thread.
struct PendingDialog {
  FileDialogRequest request;
  std::mutex mutex;
  std::condition_variable answered_cv;
  bool answered = false;
  std::optional<std::string> answer;

  // Notifies under the lock: the waiter owns this object and may end it as
  // soon as it sees the answer.
  void finish(std::optional<std::string> chosen) {
    std::lock_guard lock(mutex);
    answer = std::move(chosen);
    answered = true;
    answered_cv.notify_one();
  }
};

GtkFileChooserAction action_of(FileDialogKind kind) {
  switch (kind) {
    case FileDialogKind::kPickFolder:
      return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case FileDialogKind::kSaveFile:
      return GTK_FILE_CHOOSER_ACTION_SAVE;
    case FileDialogKind::kPickFile:
    default:
      return GTK_FILE_CHOOSER_ACTION_OPEN;
  }
}

// The chosen location: a local path, or the URI of a location that has none.
std::optional<std::string> chosen_location(GtkFileChooser* chooser) {
  if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
    std::string path(name);
    g_free(name);
    return path;
  }
  if (gchar* uri = gtk_file_chooser_get_uri(chooser)) {
    std::string text(uri);
    g_free(uri);
    return text;
  }
  return std::nullopt;
}

// The dialog on the screen, if any; touched on the main thread only.
GtkNativeDialog* g_open_dialog = nullptr;

// The program's window, which every dialog belongs to; none before it exists.
GtkWindow* main_window() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
    if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(w->data)), kMainWindowName) == 0) found = GTK_WINDOW(w->data);
  }
  g_list_free(windows);
  return found;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) chosen = chosen_location(GTK_FILE_CHOOSER(dialog));
  if (g_open_dialog == dialog) g_open_dialog = nullptr;
  g_object_unref(dialog);
  pending->finish(std::move(chosen));
}

gboolean open_on_main_thread(gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  // One dialog at a time: a request made while one is open (a second click
  // that came before the first dialog took the window's input) is answered
  // as cancelled; the open one goes on answering its own.
  if (g_open_dialog != nullptr) {
    pending->finish(std::nullopt);
    return G_SOURCE_REMOVE;
  }
  const FileDialogRequest& r = pending->request;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(r.title.c_str(), main_window(), action_of(r.kind), nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  for (const FileDialogFilter& f : r.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // The chooser's patterns are case-sensitive; files are named in any case.
    for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  if (r.folder) gtk_file_chooser_set_current_folder(chooser, r.folder->c_str());
  if (r.file_name && r.kind == FileDialogKind::kSaveFile) gtk_file_chooser_set_current_name(chooser, r.file_name->c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  g_open_dialog = GTK_NATIVE_DIALOG(dialog);
  gtk_native_dialog_show(g_open_dialog);
  return G_SOURCE_REMOVE;
}

}  // namespace

std::optional<std::string> GtkFileDialogs::show(const FileDialogRequest& request) {
  if (g_main_context_is_owner(g_main_context_default())) return std::nullopt;
  PendingDialog pending;
  pending.request = request;
  // Always through the main loop: invoking directly could run the dialog on
  // this thread whenever the loop is not holding the context.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, open_on_main_thread, &pending, nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  std::unique_lock lock(pending.mutex);
  pending.answered_cv.wait(lock, [&] { return pending.answered; });
  return std::move(pending.answer);
}

std::shared_ptr<FileDialogs> make_gtk_file_dialogs() { return std::make_shared<GtkFileDialogs>(); }

}  // namespace yelt
