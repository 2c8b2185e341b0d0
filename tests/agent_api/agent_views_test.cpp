/*
 * Pins down how agent-facing views hide the user's file system. file_name_json reduces a path to
 * its last component, the job and event projections replace input and output with names and drop
 * engine output, strip_report_paths removes the path fields of a report, and hide_absolute_paths,
 * hide_known_paths and hide_paths_in rewrite paths inside free text and object keys down to their
 * file names. The case tables act as the specification: each row pairs a text with the exact text
 * an agent may see. They cover the spellings that must still count as paths, such as quotes,
 * percent-encoding, backslashes, drive letters and file: URLs, and the look-alikes that must not.
 */
#include <gtest/gtest.h>

#include "agent_api/methods/session_methods/agent_views.h"
#include "agent_api/methods/session_methods/path_filter.h"

namespace yelt {
namespace {

TEST(AgentViews, FileNamesOnly) {
  struct Case {
    std::optional<std::string> path;
    json name;
  };
  // A trailing slash or dot still gives the folder's name. The root, an empty text, a path ending
  // in .. and no path give JSON null. A byte that is not valid UTF-8 is replaced in the name
  // rather than passed through.
  const std::vector<Case> cases = {
      {"/home/u/in/city.obj", "city.obj"},
      {"/data/tiles/", "tiles"},
      {"/data/tiles/.", "tiles"},
      {"city.obj", "city.obj"},
      {"/", nullptr},
      {"", nullptr},
      {"/data/..", nullptr},
      {std::nullopt, nullptr},
      {"/in/caf\xE9.obj", "caf\xEF\xBF\xBD.obj"},
  };
  for (const Case& c : cases) EXPECT_EQ(file_name_json(c.path), c.name) << c.path.value_or("(none)");
}

TEST(AgentViews, JobAndEventViewsDropPathsAndEngineOutput) {
  // The output /data/.. has no file name, so no output_name appears, and stdout and stderr are
  // dropped outright.
  const json job = {{"job_id", "job-1"}, {"input", "/home/u/city.obj"}, {"output", "/data/.."},
                    {"stdout", "x"},     {"stderr", "y"},                 {"status", "ready"}};
  EXPECT_EQ(project_job_for_agent(job),
            (json{{"job_id", "job-1"}, {"input_name", "city.obj"}, {"status", "ready"}}))
      << "an output without a file name leaves no name behind";
  // A value that is not an object comes back unchanged; an input that is not text is dropped and
  // leaves no name.
  EXPECT_EQ(project_job_for_agent(json(5)), json(5));
  EXPECT_EQ(project_job_for_agent(json{{"input", 3}}), json::object());

  // Inside an event, the job is projected the same way and the payload's output becomes
  // output_name; an item with neither comes back as it was.
  const json item = {{"sequence", 3}, {"job", job}, {"payload", {{"output", "/o/out.glb"}}}};
  EXPECT_EQ(project_event_item(item), (json{{"sequence", 3},
                                            {"job", project_job_for_agent(job)},
                                            {"payload", {{"output_name", "out.glb"}}}}));
  EXPECT_EQ(project_event_item(json{{"sequence", 1}}), (json{{"sequence", 1}}));

  // The four path fields go and everything else stays; an array is left untouched.
  EXPECT_EQ(strip_report_paths(json{{"input_path", "a"}, {"output_path", "b"}, {"request_path", "c"},
                                    {"stderr_path", "d"}, {"outputs", 2}}),
            (json{{"outputs", 2}}));
  EXPECT_EQ(strip_report_paths(json::array({1})), json::array({1}));
}

// Any absolute path a message or a model quotes, known or not, keeps only its
// file name, whatever stands before it and in whatever spelling, in texts and
// in object keys; a path that is not one (a ratio, a URL of another scheme, a
// relative path) stays.
TEST(AgentViews, AbsolutePathsInMessagesKeepOnlyTheirFileName) {
  struct Case {
    const char* text;
    const char* shown;
  };
  // A path ends at quotes, brackets, or a comma, colon or semicolon after its name. It runs on
  // through a space or comma when the words after lead to another slash, as the My Docs and
  // secret-folder rows show, while a new leading slash starts a second path. file: URLs keep only
  // their scheme. Percent-encoded slashes in either case, backslashes and drive letters count as
  // paths, while a bare slash, a ratio, web URLs and relative paths stay.
  const std::vector<Case> cases = {
      {"/home/u/in/a.obj", "a.obj"},
      {"input is not a file: /home/u/in/a.obj", "input is not a file: a.obj"},
      {"\"/home/u/in/a.obj\"", "\"a.obj\""},
      {"'/home/u/in/a.obj'", "'a.obj'"},
      {"`/home/u/in/a.obj`", "`a.obj`"},
      {"(/home/u/in/a.obj)", "(a.obj)"},
      {"[/home/u/in/a.obj]", "[a.obj]"},
      {"{/home/u/in/a.obj}", "{a.obj}"},
      {"</home/u/in/a.obj>", "<a.obj>"},
      {"uri=/home/u/in/a.obj", "uri=a.obj"},
      {"a,/home/u/in/a.obj", "a,a.obj"},
      {"at:/home/u/in/a.obj", "at:a.obj"},
      {"x;/home/u/in/a.obj", "x;a.obj"},
      {"tab\t/home/u/in/a.obj", "tab\ta.obj"},
      {"/home/u/My Docs/a.obj, then", "a.obj, then"},
      {"/home/u/in/a.obj: bad header", "a.obj: bad header"},
      {"/", "/"},
      {"3/4 done", "3/4 done"},
      {"see https://example.org/x", "see https://example.org/x"},
      {"file:///home/u/Private Clients/acme/wood.png", "file:wood.png"},
      {"image file:///home/u/Private Clients/wood.png not found", "image file:wood.png not found"},
      {"FILE://localhost/home/u/x/wood.png", "FILE:wood.png"},
      {"file:/home/u/x/wood.png", "file:wood.png"},
      {"%2Fhome%2Fu%2Fsecret%2Fwood.png", "wood.png"},
      {"uri %2fhome%2fu%2fsecret%2fwood.png", "uri wood.png"},
      {"\\home\\u\\secret\\wood.png", "wood.png"},
      {"\\\\server\\share\\wood.png", "wood.png"},
      {"%5Chome%5Cu%5Cwood.png", "wood.png"},
      {"/home/u/a, secret-folder/m.obj", "m.obj"},
      {"cannot read /home/u/a, secret-folder/m.obj, skipped", "cannot read m.obj, skipped"},
      {"/home/u/a; b/m.obj", "m.obj"},
      {"\u300c/home/u/x/wood.png\u300d", "\u300cwood.png\u300d"},
      {"\u8def\u5f84\uff1a/home/u/x/wood.png", "\u8def\u5f84\uff1awood.png"},
      {"a|/home/u/x/wood.png", "a|wood.png"},
      {"https://example.org/a/b.png", "https://example.org/a/b.png"},
      {"textures/\u6728\u7eb9/wood.png", "textures/\u6728\u7eb9/wood.png"},
      {"/tmp/a.obj, /tmp/b.obj", "a.obj, b.obj"},
      // Text that names nothing on this machine stays as written.
      {"Roads /Rail 2026", "Roads /Rail 2026"},
      {"field value /2", "field value /2"},
      {"the tile /0/1/2.glb", "the tile /0/1/2.glb"},
      {"layer \"/Rail\" (/Rail/West)", "layer \"/Rail\" (/Rail/West)"},
      {"%2FRail%2F2026", "%2FRail%2F2026"},
      {"map D:\\work\\Private Clients\\wood.jpg", "map wood.jpg"},
      {"C:/Users/zhang/wood.png", "wood.png"},
      {"file:///C:/Users/zhang/wood.png", "file:wood.png"},
      {"ratio 3:4, a:b", "ratio 3:4, a:b"},
  };
  for (const Case& c : cases) EXPECT_EQ(hide_absolute_paths(c.text), c.shown) << c.text;

  // With an empty known list, hide_paths_in still rewrites absolute paths, in nested values and
  // object keys alike.
  const json probe = {{"textures", {{{"name", "file:///home/u/Private Clients/wood.png"}}}},
                      {"file:///home/u/x/a.png", 1},
                      {"\\home\\u\\x\\b.png", 2},
                      {"/home/u/a, secret-folder/c.png", 3}};
  EXPECT_EQ(hide_paths_in(probe, {}), (json{{"textures", {{{"name", "file:wood.png"}}}},
                                            {"file:a.png", 1},
                                            {"b.png", 2},
                                            {"c.png", 3}}));
}

// The paths the program knows are found in every spelling and position, in
// texts and in object keys, with whatever goes on beneath them.
TEST(AgentViews, KnownPathsAreHiddenInEverySpelling) {
  // The list holds a folder, a data folder, a single file and the root; the root alone does not
  // turn 3/4 into a path.
  const std::vector<std::string> known = {"/home/u/grant", "/home/u/.local/share/com.yelt.converter",
                                          "/home/u/My Docs/in.obj", "/"};
  struct Case {
    std::string text;
    std::string shown;
  };
  // A known path is found even when glued to the text before it, as in x/home or #/home, or when
  // spelled with a doubled slash, doubled backslashes or percent-encoded letters. Whatever follows
  // it is cut to its last name, and a trailing slash stays.
  const std::vector<Case> cases = {
      {"/home/u/grant/sub/a.obj", "a.obj"},
      {"file:///home/u/grant/sub/a.obj", "file:a.obj"},
      {"//home/u/grant/a.obj", "a.obj"},
      {"x/home/u/grant/a.obj", "xa.obj"},
      {"\u00a0/home/u/grant/a.obj", "\u00a0a.obj"},
      {"\u8def\u5f84\uff1a/home/u/grant/a.obj", "\u8def\u5f84\uff1aa.obj"},
      {"\u300c/home/u/grant/a.obj\u300d", "\u300ca.obj\u300d"},
      {"a|/home/u/grant/a.obj", "a|a.obj"},
      {"#/home/u/grant/a.obj", "#a.obj"},
      {"%2Fhome%2Fu%2Fgrant%2Fa.obj", "a.obj"},
      {"%2fhome%2fu%2fgrant%2fa.obj", "a.obj"},
      {"%2F%68ome%2Fu%2Fgrant", "grant"},
      {"\\home\\u\\grant\\a.obj", "a.obj"},
      {"\\\\home\\\\u\\\\grant\\\\a.obj", "a.obj"},
      {"%5Chome%5Cu%5Cgrant", "grant"},
      {"/home/u/grant", "grant"},
      {"/home/u/grant/", "grant/"},
      {"/home/u/.local/share/com.yelt.converter/jobs.sqlite3-wal", "jobs.sqlite3-wal"},
      {"file:///home/u/My%20Docs/in.obj", "file:in.obj"},
      {"/home/u/My Docs/in.obj is bad", "in.obj is bad"},
      {"/home/u/grant/a.obj and /home/u/grant/b.obj", "a.obj and b.obj"},
      // A longer name beside a known folder is not that folder.
      {"x/home/u/grantee", "x/home/u/grantee"},
      {"3/4", "3/4"},
  };
  for (const Case& c : cases) EXPECT_EQ(hide_known_paths(c.text, known), c.shown) << c.text;

  // Keys, nested keys and list items are all rewritten. /etc/elsewhere/d.txt lies in no known
  // folder, yet it still loses its folders by the absolute-path rule.
  const json value = {{"/home/u/grant/a.obj", {{"file:///home/u/grant/b.bin", 3}}},
                      {"list", {"%2Fhome%2Fu%2Fgrant%2Fc.png", "/etc/elsewhere/d.txt"}},
                      {"plain", 1}};
  EXPECT_EQ(hide_paths_in(value, known), (json{{"a.obj", {{"file:b.bin", 3}}},
                                               {"list", {"c.png", "d.txt"}},
                                               {"plain", 1}}));
}

}  // namespace
}  // namespace yelt
