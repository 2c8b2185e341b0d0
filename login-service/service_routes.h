// The service's HTTP interface: the sign-in page the desktop opens, the
// confirmation, and the session requests of the desktop.
#pragma once

#include <optional>

#include "identity.h"
#include "session_store.h"
#include "signed_sign_in.h"

namespace httplib {
class Server;
}

namespace yelt::login_service {

class OidcRelyingParty;

struct ServiceParts {
  SessionStore& store;
  const SignInSigner& signer;
  UsedSignIns& used;
  // Exactly one of the two says who signs in: the person signed in to this
  // computer, or the organisation's OpenID provider.
  std::optional<Identity> local_user;
  OidcRelyingParty* organisation = nullptr;
};

// Installs every route, the JSON error answers and the request log (method,
// path and status only: queries and bodies carry secrets) on `server`.
void install_routes(httplib::Server& server, ServiceParts& parts);

}  // namespace yelt::login_service
