// Who a sign-in names: the account fields the desktop keeps for its session.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"

namespace yelt::login_service {

struct Identity {
  std::string subject_id;
  std::optional<std::string> username;
  std::optional<std::string> display_name;
  std::optional<std::string> email;
};

// The person signed in to this computer: the user that runs the service.
Result<Identity> local_user_identity();

}  // namespace yelt::login_service
