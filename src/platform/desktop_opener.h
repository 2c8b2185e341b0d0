// Hands a URL, deep link, file or folder to the desktop's own opener
// (xdg-open), started directly and never through a shell.
#pragma once

#include <chrono>
#include <string>

#include "common/result.h"
#include "platform/child_process.h"

namespace yelt {

// Waits for the opener at most `wait`; an opener still running then counts as
// started and is reaped in the background. Fails only when it cannot be started;
// a non-zero exit is in the answer.
Result<ExitStatus> open_with_desktop(const std::string& target,
                                     std::chrono::milliseconds wait = std::chrono::seconds(10));

// Whether the desktop names a program for links of `scheme` ("telvaro"), as
// xdg-open would ask it (xdg-mime's default for x-scheme-handler/<scheme>).
// Without one, xdg-open hands such a link to the web browser and still ends
// well. False when the desktop cannot be asked.
bool desktop_handles_scheme(const std::string& scheme);

}  // namespace yelt
