/*
 * Reads the OpenID settings file into OidcSettings: the JSON must be one object with no repeated
 * names and four non-empty string members, and the client secret comes from the file those
 * settings name, after its permission bits are checked. File errors name the path concerned.
 */
#include "oidc_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/errno_text.h"
#include "common/json_io.h"
#include "common/unique_fd.h"

namespace yelt::login_service {
namespace {

Result<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(path + ": cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Result<std::string> read_secret(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(path + ": " + errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(path + ": " + errno_text(errno));
  // Any group or other bit refuses the file: mode 0640 has 0040 set and fails, while 0600 passes.
  if ((st.st_mode & 0077) != 0) return fail(path + ": other users may read the client secret (chmod 600 it)");
  YELT_TRY(std::string secret, read_text(path));
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  if (secret.empty()) return fail(path + ": the client secret is empty");
  return secret;
}

Result<std::string> text_member(const json& settings, const char* name) {
  const auto found = settings.find(name);
  if (found == settings.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
    return fail(std::string("\"") + name + "\" must be a non-empty string");
  }
  return found->get<std::string>();
}

}  // namespace

Result<OidcSettings> read_oidc_settings(const std::string& path) {
  YELT_TRY(const std::string text, read_text(path));
  auto settings = parse_json(text, RepeatedKeys::kRefuse);
  if (!settings || !settings->is_object()) return fail(path + ": not a JSON object");
  OidcSettings out;
  YELT_TRY(out.issuer, text_member(*settings, "issuer"));
  YELT_TRY(out.client_id, text_member(*settings, "client_id"));
  // The secret file is only read after every member has been validated.
  YELT_TRY(const std::string secret_file, text_member(*settings, "client_secret_file"));
  YELT_TRY(out.public_url, text_member(*settings, "public_url"));
  while (!out.public_url.empty() && out.public_url.back() == '/') out.public_url.pop_back();
  YELT_TRY(out.client_secret, read_secret(secret_file));
  return out;
}

}  // namespace yelt::login_service
