// A stand-in engine for the tests and benchmarks. "convert" does what the
// request's params ask, in this order:
//   append_args (path)         append the arguments as one JSON line
//   pid_file (path)            write the own process id
//   record_fds (path)          write the open descriptors as a JSON array
//   grandchild_pid_file (path) start a child that sleeps, write its id
//   setsid_child_pid_file (path) the same with a child that first leaves
//                              the group and session by setsid()
//   orphan_pid_file (path)     start a sleeper by a double fork (its parent,
//                              which called setsid(), ends at once), write its id
//   fail_unless_exists (path)  exit 1 at once while the file is missing
//   progress_lines [text]      lines appended to progress.ndjson
//   progress_raw (text)        appended as is (e.g. a cut-off line)
//   progress_ticks [n, ms]     n lines of rising percent, one every ms
//   gate (path)                wait until the file exists
//   output (kind)              file, gltf, gltf_invalid, shp, shp_no_shx,
//                              tileset, tileset_no_tiles, terrain, empty_tileset,
//                              symlink, nested_symlink, copy, none
//   copy_from (path)           the file or folder an output of kind copy copies
//   output_content (text)      content of a single-file output
//   result (any) / result_raw  written to the result path
//   stderr_padding (number)    that many "e" bytes to standard error first
//   stderr (text)              written to standard error
//   replace_files {name: what} files of the attempt folder replaced at the
//                              end by a FIFO ("fifo") or a link to `what`
//   record_stdin (path)        write where standard input leads
//   signal (number)            die by this signal
//   hang (true)                sleep until killed
//   hanging_file (path)        written once everything above is done and the
//                              engine is about to hang
//   exit_code (number)         the exit status (default 0)
// "info --engine-manifest" prints a small manifest: obj to glb and to 3dtiles
// offered, fbx to glb only experimental (so not offered).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/engine_files.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

void write_file(const fs::path& path, const std::string& content, bool append = false) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << content;
}

// Written beside and renamed, so a reader never sees half a number.
void write_atomically(const fs::path& path, const std::string& content) {
  const fs::path tmp = path.string() + ".tmp";
  write_file(tmp, content);
  fs::rename(tmp, path);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void wait_for_file(const fs::path& path) {
  while (!fs::exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void make_output(const std::string& kind, const fs::path& out, const json& params) {
  const std::string content = params.value("output_content", std::string("engine output"));
  if (kind == "none") return;
  if (kind == "file") return write_file(out, content);
  if (kind == "gltf" || kind == "gltf_invalid") {
    const std::string bin = out.stem().string() + ".bin";
    json doc = {{"asset", {{"version", "2.0"}}}, {"buffers", json::array({{{"uri", bin}, {"byteLength", 4}}})}};
    if (kind == "gltf_invalid") doc["asset"]["version"] = 2.0;
    write_file(out, doc.dump());
    write_file(out.parent_path() / bin, "\x01\x02\x03\x04");
    return;
  }
  if (kind == "shp" || kind == "shp_no_shx") {
    write_file(out, content);
    fs::path side = out;
    if (kind == "shp") write_file(side.replace_extension("shx"), "index");
    write_file(side.replace_extension("dbf"), "table");
    write_file(side.replace_extension("prj"), "projection");
    return;
  }
  if (kind == "tileset" || kind == "tileset_no_tiles" || kind == "terrain" || kind == "nested_symlink") {
    write_file(out / (kind == "terrain" ? "layer.json" : "tileset.json"), R"({"asset":{"version":"1.0"}})");
    if (kind == "terrain") {
      write_file(out / "0" / "0" / "0.terrain", "terrain tile");
      return;
    }
    if (kind == "tileset_no_tiles") return;
    write_file(out / "tiles" / "0.b3dm", "tile zero");
    write_file(out / "tiles" / "1.B3DM", "tile one");
    if (kind == "nested_symlink") fs::create_symlink("0.b3dm", out / "tiles" / "link.b3dm");
    return;
  }
  if (kind == "empty_tileset") {
    write_file(out / "tileset.json", "");
    write_file(out / "tiles" / "0.b3dm", "");
    return;
  }
  if (kind == "copy") {
    if (out.has_parent_path()) fs::create_directories(out.parent_path());
    fs::copy(params.at("copy_from").get<std::string>(), out, fs::copy_options::recursive);
    return;
  }
  if (kind == "symlink") {
    const fs::path real = out.parent_path() / "real-output.bin";
    write_file(real, content);
    fs::create_symlink(real.filename(), out);
    return;
  }
  std::cerr << "test engine: unknown output kind " << kind << "\n";
  std::exit(70);
}

// A child that sleeps until it is killed; in a session of its own when asked.
pid_t start_sleeper(bool own_session) {
  const pid_t child = fork();
  if (child == 0) {
    if (own_session) setsid();
    execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

int convert(const std::vector<std::string>& args) {
  std::string request_path, result_path;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--request") request_path = args[i + 1];
    if (args[i] == "--result") result_path = args[i + 1];
  }
  const json request = json::parse(read_file(request_path));
  const json& params = request.at("params");
  const fs::path output = request.at("output").at("path").get<std::string>();
  const fs::path progress = output.parent_path() / yelt::engine_files::kProgress;

  if (params.contains("record_stdin")) {
    std::error_code ec;
    const fs::path source = fs::read_symlink("/proc/self/fd/0", ec);
    write_atomically(params["record_stdin"].get<std::string>(), ec ? "unreadable" : source.string());
  }
  if (params.contains("append_args")) write_file(params["append_args"].get<std::string>(), json(args).dump() + "\n", true);
  if (params.contains("record_fds")) {
    json fds = json::array();
    std::vector<int> numbers;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      numbers.push_back(std::stoi(entry.path().filename().string()));
    }
    // The listing's own descriptor is closed again once the walk is done.
    for (int fd : numbers) {
      if (fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
    }
    write_atomically(params["record_fds"].get<std::string>(), fds.dump());
  }
  if (params.contains("pid_file")) write_atomically(params["pid_file"].get<std::string>(), std::to_string(getpid()));
  if (params.contains("grandchild_pid_file")) {
    write_atomically(params["grandchild_pid_file"].get<std::string>(), std::to_string(start_sleeper(false)));
  }
  if (params.contains("setsid_child_pid_file")) {
    write_atomically(params["setsid_child_pid_file"].get<std::string>(), std::to_string(start_sleeper(true)));
  }
  if (params.contains("orphan_pid_file")) {
    const pid_t middle = fork();
    if (middle == 0) {
      setsid();
      write_atomically(params["orphan_pid_file"].get<std::string>(), std::to_string(start_sleeper(false)));
      _exit(0);
    }
    waitpid(middle, nullptr, 0);
  }
  if (params.contains("fail_unless_exists") && !fs::exists(params["fail_unless_exists"].get<std::string>())) {
    std::cerr << "marker missing";
    return 1;
  }
  if (params.contains("progress_lines")) {
    for (const auto& line : params["progress_lines"]) write_file(progress, line.get<std::string>() + "\n", true);
  }
  if (params.contains("progress_raw")) write_file(progress, params["progress_raw"].get<std::string>(), true);
  if (params.contains("progress_ticks")) {
    const int ticks = params["progress_ticks"].at(0).get<int>();
    for (int i = 1; i <= ticks; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(params["progress_ticks"].at(1).get<int>()));
      write_file(progress, json{{"percent", 100.0 * i / (ticks + 1)}, {"message", "tick"}}.dump() + "\n", true);
    }
  }
  if (params.contains("gate")) wait_for_file(params["gate"].get<std::string>());
  make_output(params.value("output", std::string("file")), output, params);
  if (params.contains("result")) write_file(result_path, params["result"].dump());
  if (params.contains("result_raw")) write_file(result_path, params["result_raw"].get<std::string>());
  if (params.contains("stderr_padding")) {
    const std::string block(1 << 20, 'e');
    for (uint64_t left = params["stderr_padding"].get<uint64_t>(); left > 0;) {
      const size_t n = left < block.size() ? static_cast<size_t>(left) : block.size();
      std::cerr.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  if (params.contains("stderr")) std::cerr << params["stderr"].get<std::string>() << std::flush;
  if (params.contains("replace_files")) {
    for (const auto& [name, what] : params["replace_files"].items()) {
      const fs::path path = output.parent_path() / name;
      fs::remove(path);
      if (what == "fifo") {
        ::mkfifo(path.c_str(), 0600);
      } else {
        fs::create_symlink(what.get<std::string>(), path);
      }
    }
  }
  if (params.contains("signal")) {
    ::signal(params["signal"].get<int>(), SIG_DFL);
    ::raise(params["signal"].get<int>());
  }
  if (params.value("hang", false)) {
    if (params.contains("hanging_file")) write_atomically(params["hanging_file"].get<std::string>(), "");
    for (;;) ::pause();
  }
  return params.value("exit_code", 0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "info" && args[1] == "--engine-manifest") {
    const json manifest = {
        {"formats", {{"inputs", {"obj", "fbx", "osgb"}}, {"outputs", {"glb", "gltf", "3dtiles"}}}},
        {"metadata",
         {{"capability_directions",
           json::array({{{"id", "obj-to-glb"},
                         {"source", "obj"},
                         {"target", "glb"},
                         {"status", "implemented"},
                         {"via", json::array()},
                         {"validation", "structural"}},
                        {{"id", "obj-to-3dtiles"}, {"source", "obj"}, {"target", "3dtiles"}, {"status", "implemented"}},
                        {{"id", "fbx-to-glb"}, {"source", "fbx"}, {"target", "glb"}, {"status", "experimental"}}})}}}};
    std::cout << manifest.dump() << "\n";
    return 0;
  }
  if (!args.empty() && args[0] == "convert") return convert(args);
  std::cerr << "test engine: unknown command\n";
  return 64;
}
