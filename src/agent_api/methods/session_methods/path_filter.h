// What keeps the paths the program knows out of every answer to an agent:
// the input's path, the scope roots, the data, runtime and workspace folders.
// A known path is found in any spelling: after any character (a letter, a
// quote, "：", "「", "|", "#", "file://"), with its separators written as
// "/", "\", "%2F" or "%5C" (doubled or not), and any of its bytes
// percent-encoded in either case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json_io.h"

namespace yelt {

// The text with each absolute path in it, known or not, replaced by its last
// name: one that starts the text or follows a space, a quote, a bracket or
// punctuation, with its separators written as "/", "\", "%2F" or "%5C",
// doubled or not, whose first folder stands in this machine's root folder
// ("/home/u/a.obj"), a path written on Windows ("D:\work\wood.jpg") and the
// path of a "file:" URL with its host. Text that names nothing here ("Roads
// /Rail 2026", "the tile /0/1/2.glb") stays.
// "input is not a file: /tmp/in/a.obj" reads "input is not a file: a.obj";
// a folder name holding a space or ", " is part of the path. A URL of
// another scheme stays.
std::string hide_absolute_paths(std::string_view text);

// The text with each occurrence of a known path, and the rest of the path
// that goes on from it, replaced by that path's last component. Known paths
// are absolute; the root alone and relative ones are left to
// hide_absolute_paths.
std::string hide_known_paths(std::string_view text, const std::vector<std::string>& known);

// Every text and every object key in the value passed through
// hide_known_paths, then hide_absolute_paths. Keys that become equal keep the
// first value met.
json hide_paths_in(json value, const std::vector<std::string>& known);

}  // namespace yelt
