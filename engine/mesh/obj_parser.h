// OBJ text into an ObjModel: vertices (with colours), texture coordinates,
// normals, faces, lines and points in every index form, objects, groups,
// materials and their libraries.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mesh/obj_model.h"
#include "mesh/obj_text.h"

namespace yelt::engine::mesh {

class ObjParser {
 public:
  // The text of a material library named as the model wrote it, relative to
  // the model's folder, or none when there is no such file.
  using LoadLibrary = std::function<std::optional<std::string>(const std::string& name)>;

  // `file` names the model in messages; `fallback_library` is tried when no
  // library a model names is found.
  ObjParser(std::string file, std::string fallback_library, LoadLibrary load);

  // Reads every line; throws std::runtime_error with the file and line of a
  // malformed statement.
  void read(TextLines& lines, const std::function<void(uint64_t bytes)>& progress = nullptr);

  ObjModel& model() { return model_; }
  // What was read otherwise than the model asked (a material library not found).
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  void statement(std::string_view line);
  void vertex(std::string_view rest);
  void add_position(double x, double y, double z);
  void uv(std::string_view rest);
  void normal(std::string_view rest);
  void face(std::string_view rest, ObjFaceKind kind);
  // The numbers of a statement up to a comment, at most `most` of them.
  template <typename T>
  size_t numbers(std::string_view rest, T* out, size_t most, const char* what);
  uint32_t index(std::string_view word, size_t count, const char* what);
  void use_material(std::string_view rest);
  void material_library(std::string_view rest);
  void object(std::string_view rest);
  void group(std::string_view rest);
  void create_object(const std::string& name);
  void create_mesh(const std::string& name);
  [[noreturn]] void fail(const std::string& reason) const;

  std::string file_;
  std::string fallback_library_;
  LoadLibrary load_;
  ObjModel model_;
  std::vector<std::string> warnings_;
  std::optional<size_t> object_;
  std::optional<size_t> mesh_;
  std::optional<size_t> material_;
  std::string group_;
  std::unordered_map<std::string, size_t> object_by_name_;
  std::vector<ObjCorner> pending_;  // the corners of the face being read
  bool in_free_form_ = false;
  bool origin_chosen_ = false;
  size_t line_ = 0;
};

}  // namespace yelt::engine::mesh
