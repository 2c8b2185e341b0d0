/*
 * Turns the picker commands' arguments into FileDialogRequest values, shows them through a
 * FileDialogs implementation, and turns the chosen location back into path text for the page. Each
 * pick_*_body builds a request, calls show (which blocks), and passes any answer to
 * dialog_answer_path_text. That function accepts a path starting with '/' or a file URL of this
 * machine and refuses anything else. For a folder output of a format without a file extension, the
 * plan also carries a name that is joined onto the chosen folder afterwards. any_case_pattern
 * serves dialogs whose filters match letter case exactly.
 */
#include "shell/file_dialog_requests.h"

#include <filesystem>

#include "common/utf8.h"
#include "jobs/exports/output_naming.h"

namespace yelt {

// A folder request carries no filter; a file request gets one filter holding all the extensions,
// and only when there are any.
FileDialogRequest input_dialog_request(bool directory, const std::vector<std::string>& extensions) {
  FileDialogRequest r;
  if (directory) {
    r.kind = FileDialogKind::kPickFolder;
    r.title = kInputFolderTitle;
    return r;
  }
  r.kind = FileDialogKind::kPickFile;
  r.title = kInputFileTitle;
  if (!extensions.empty()) r.filters.push_back({kInputFilterName, extensions});
  return r;
}

// Three outcomes: a batch asks for a folder; a format with a file extension asks for a save file
// with that filter and a proposed name; any other format asks for a folder and sets appended_name.
// The starting folder is set in all three.
OutputDialogPlan output_dialog_plan(const std::string& to, const std::string& suggested_name, bool batch,
                                    const std::optional<std::string>& suggested_path) {
  auto [folder, file_name] = split_default_output(suggested_path);
  OutputDialogPlan plan;
  plan.request.folder = folder;
  if (batch) {
    plan.request.kind = FileDialogKind::kPickFolder;
    plan.request.title = kBatchOutputTitle;
    return plan;
  }
  // Used only by the last branch; "converted" is the base when clean_file_stem gives none.
  const std::string base = clean_file_stem(suggested_name).value_or(kFallbackBaseName);
  if (const auto extension = format_extension(to)) {
    plan.request.kind = FileDialogKind::kSaveFile;
    plan.request.title = kSaveOutputTitle;
    plan.request.filters.push_back({kSaveFilterName, {*extension}});
    plan.request.file_name = default_output_name(suggested_name, file_name, to);
    return plan;
  }
  plan.request.kind = FileDialogKind::kPickFolder;
  plan.request.title = kDirectoryOutputTitle;
  // For example, a base of "scan" gives "scan-" followed by the format's directory suffix.
  plan.appended_name = base + "-" + directory_output_suffix(to);
  return plan;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Gives none for a '%' not followed by two more characters, or by a non-hex pair: "a%2" and "%zz"
// fail, while "%2F" becomes '/'. The decoded bytes are not checked for UTF-8 here.
std::optional<std::string> percent_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_digit(text[i + 1]);
    const int lo = hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Only a is folded, so b must be given in lower case.
bool ascii_iequals(const std::string& a, const char* b) {
  const std::string_view bv(b);
  if (a.size() != bv.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != bv[i]) return false;
  }
  return true;
}

Error not_a_path() { return fail(std::string(kResolvePathPrefix) + kUrlNotAPath); }

// "file://host/path" of this machine (no host, or "localhost") to its path.
Result<std::string> file_url_path(const std::string& url) {
  const size_t colon = url.find(':');
  if (colon == std::string::npos || !ascii_iequals(url.substr(0, colon), "file")) return not_a_path();
  std::string rest = url.substr(colon + 1);
  if (rest.rfind("//", 0) != 0) return not_a_path();
  rest.erase(0, 2);
  // Query and fragment are no part of a path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t slash = rest.find('/');
  const std::string host = slash == std::string::npos ? rest : rest.substr(0, slash);
  if (!host.empty() && !ascii_iequals(host, "localhost")) return not_a_path();
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  auto decoded = percent_decode(path);
  // A malformed escape or one decoding to a NUL byte makes the whole URL refused.
  if (!decoded || decoded->find('\0') != std::string::npos) return not_a_path();
  return *decoded;
}

}  // namespace

// A leading '/' marks a local path, taken without percent-decoding; anything else must be a file
// URL. Both forms end in to_valid_utf8.
Result<std::string> dialog_answer_path_text(const std::string& location) {
  if (location.rfind('/', 0) == 0) return to_valid_utf8(location);
  YELT_TRY(const auto path, file_url_path(location));
  return to_valid_utf8(path);
}

Result<std::optional<std::string>> pick_input_path_body(FileDialogs& dialogs, bool directory,
                                                        const std::vector<std::string>& extensions) {
  const auto chosen = dialogs.show(input_dialog_request(directory, extensions));
  // A cancel is an empty optional inside a success, distinct from the error of an unusable answer.
  if (!chosen) return std::optional<std::string>();
  YELT_TRY(auto text, dialog_answer_path_text(*chosen));
  return std::optional<std::string>(std::move(text));
}

Result<std::optional<std::string>> pick_output_path_body(FileDialogs& dialogs, const std::string& to,
                                                         const std::string& suggested_name, bool batch,
                                                         const std::optional<std::string>& suggested_path) {
  const OutputDialogPlan plan = output_dialog_plan(to, suggested_name, batch, suggested_path);
  const auto chosen = dialogs.show(plan.request);
  if (!chosen) return std::optional<std::string>();
  YELT_TRY(auto text, dialog_answer_path_text(*chosen));
  // Save and batch plans have no appended name, so the choice is returned as it is.
  if (!plan.appended_name) return std::optional<std::string>(std::move(text));
  // Only a name: nothing is created or looked up on disk.
  return std::optional<std::string>((std::filesystem::path(text) / *plan.appended_name).string());
}

// Only ASCII letters get both cases; digits and other bytes, including those of non-ASCII letters,
// are copied unchanged. For example, "a*" gives "*.[aA][*]".
std::string any_case_pattern(const std::string& extension) {
  std::string out = "*.";
  for (const char c : extension) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    if (lower || upper) {
      const char l = lower ? c : static_cast<char>(c - 'A' + 'a');
      const char u = upper ? c : static_cast<char>(c - 'a' + 'A');
      out += '[';
      out += l;
      out += u;
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // Taken literally, not as part of the pattern.
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace yelt
