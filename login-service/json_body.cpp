#include "json_body.h"

#include <httplib.h>

#include "common/json_io.h"

namespace yelt::login_service {

Result<std::map<std::string, std::string>> read_text_members(const httplib::Request& request,
                                                              std::initializer_list<const char*> names) {
  // A web page can post forms to the loopback port, but not JSON without
  // the browser asking first: this keeps other sites' pages out.
  const std::string type = request.get_header_value("Content-Type");
  if (type.substr(0, type.find(';')) != "application/json") return fail("the body must be application/json");
  auto body = parse_json(request.body, RepeatedKeys::kRefuse);
  if (!body) return fail("the body is not valid JSON");
  if (!body->is_object()) return fail("the body is not a JSON object");
  std::map<std::string, std::string> members;
  for (const char* name : names) {
    const auto found = body->find(name);
    if (found == body->end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
      return fail(std::string(name) + " must be a non-empty string");
    }
    members[name] = found->get<std::string>();
  }
  return members;
}

}  // namespace yelt::login_service
