// What the two picker commands ask of the file dialogs, and how a dialog's
// answer becomes the path text the page receives. No toolkit in here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "shell/file_dialogs.h"

namespace yelt {

inline constexpr const char* kInputFolderTitle = "选择输入数据目录";
inline constexpr const char* kInputFileTitle = "选择输入数据文件";
inline constexpr const char* kInputFilterName = "支持的输入格式";
inline constexpr const char* kBatchOutputTitle = "选择批量输出文件夹";
inline constexpr const char* kSaveOutputTitle = "选择输出文件";
inline constexpr const char* kSaveFilterName = "输出格式";
inline constexpr const char* kDirectoryOutputTitle = "选择输出位置";
inline constexpr const char* kFallbackBaseName = "converted";
inline constexpr const char* kResolvePathPrefix = "resolve selected path: ";
inline constexpr const char* kUrlNotAPath = "URL is not a valid path";

FileDialogRequest input_dialog_request(bool directory, const std::vector<std::string>& extensions);

// The output dialog, and for a folder output the name appended to the chosen folder.
struct OutputDialogPlan {
  FileDialogRequest request;
  std::optional<std::string> appended_name;
};
OutputDialogPlan output_dialog_plan(const std::string& to, const std::string& suggested_name, bool batch,
                                    const std::optional<std::string>& suggested_path);

// A dialog's answer as the page's path text: a local path as is (invalid
// UTF-8 replaced), a "file" URL of this machine as the path it names;
// any other URL is refused.
Result<std::string> dialog_answer_path_text(const std::string& location);

// The bodies of pick_input_path and pick_output_path: a path text, or none
// when the user cancelled. Blocks until the dialog is closed.
Result<std::optional<std::string>> pick_input_path_body(FileDialogs& dialogs, bool directory,
                                                        const std::vector<std::string>& extensions);
Result<std::optional<std::string>> pick_output_path_body(FileDialogs& dialogs, const std::string& to,
                                                         const std::string& suggested_name, bool batch,
                                                         const std::optional<std::string>& suggested_path);

// A file-name pattern for one extension that matches it in any letter case
// ("glb" gives "*.[gG][lL][bB]"), for dialogs whose patterns are case-sensitive.
std::string any_case_pattern(const std::string& extension);

}  // namespace yelt
