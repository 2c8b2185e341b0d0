// A page's alert, confirm and prompt in a dialog of the program's own: the
// toolkit's default box carries "JavaScript - " and the page address as its
// title, which tells a person nothing.
#pragma once

#include <webkit2/webkit2.h>

namespace yelt {

// Shows `dialog` modal to the view's window, titled `title`, and answers the
// page when the person closes it (closing the box counts as cancel). Returns
// TRUE: the request is handled and WebKit shows nothing of its own.
gboolean show_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, const char* title);

}  // namespace yelt
