/*
 * Shows a page's script dialog as a GTK message box and answers the page once the person responds.
 * show_script_dialog builds the box and keeps a reference to the WebKit request in a heap
 * PendingDialog, which both signal handlers share. on_response writes the answer into the request
 * and destroys the box. That destroy runs on_destroy, which closes the request, drops the
 * reference and frees the record. The same cleanup runs when the parent window takes the box down
 * before any answer.
 */
#include "shell/window/script_dialog.h"

#include <gtk/gtk.h>

namespace yelt {

namespace {

// Lives on the heap from show_script_dialog until on_destroy deletes it, so on_response can still
// read it.
struct PendingDialog {
  WebKitScriptDialog* request;
  GtkWidget* entry;  // the prompt's field, else null
};

void on_response(GtkDialog* box, gint response, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  // Any other response id, such as the cancel button or a deleted window, counts as not accepted.
  const bool accepted = response == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(pending->request)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(pending->request, accepted);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // Not setting the text answers null, as a cancelled prompt does.
      if (accepted) webkit_script_dialog_prompt_set_text(pending->request, gtk_entry_get_text(GTK_ENTRY(pending->entry)));
      break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      break;
  }
  // Destroying the box fires on_destroy, which closes the request, so the answer set above goes to
  // the page then; neither box nor pending may be used after this line.
  gtk_widget_destroy(GTK_WIDGET(box));
}

// Also when the box goes with its window before anyone answered: the page
// then gets the answer of a cancelled dialog and runs on.
void on_destroy(GtkWidget*, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  // The request is closed while this reference still holds it, and only then released.
  webkit_script_dialog_close(pending->request);
  webkit_script_dialog_unref(pending->request);
  delete pending;
}

}  // namespace

gboolean show_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, const char* title) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // gtk_widget_get_toplevel returns the widget itself when it has no window, so the check keeps a
  // non-window from being cast; with no parent the box is still modal.
  GtkWindow* parent = gtk_widget_is_toplevel(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
  const bool asks = type != WEBKIT_SCRIPT_DIALOG_ALERT;
  // DESTROY_WITH_PARENT lets the box go with its window, which is the unanswered case on_destroy
  // handles.
  GtkWidget* box = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          asks ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                          webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), title);
  // Only confirm and prompt boxes get a cancel button; an alert has the single OK button.
  if (asks) gtk_dialog_add_button(GTK_DIALOG(box), "取消", GTK_RESPONSE_CANCEL);
  GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(box), "确定", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);

  // The extra reference keeps the request alive after this function returns and the page waits;
  // on_destroy releases it.
  auto* pending = new PendingDialog{webkit_script_dialog_ref(dialog), nullptr};
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    pending->entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(pending->entry), webkit_script_dialog_prompt_get_default_text(dialog));
    // With OK as the default response, Enter in the field accepts the prompt.
    gtk_entry_set_activates_default(GTK_ENTRY(pending->entry), TRUE);
    gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), pending->entry, FALSE,
                     FALSE, 0);
    gtk_widget_show(pending->entry);
  }
  g_signal_connect(box, "response", G_CALLBACK(on_response), pending);
  g_signal_connect(box, "destroy", G_CALLBACK(on_destroy), pending);
  gtk_widget_show(box);
  // A prompt's field takes focus so typing goes straight into it; other boxes focus the OK button.
  gtk_widget_grab_focus(pending->entry ? pending->entry : ok);
  return TRUE;
}

}  // namespace yelt
