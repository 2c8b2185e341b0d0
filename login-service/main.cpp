// yelt-login-service: the login service of the desktop host, on the loopback
// address only. TLS, where the organisation needs it, is a reverse proxy's job.
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "bounded_server.h"
#include "common/operational_log.h"
#include "identity.h"
#include "oidc_relying_party.h"
#include "oidc_settings.h"
#include "service_options.h"
#include "service_routes.h"
#include "session_store.h"
#include "signed_sign_in.h"

using namespace yelt;
using namespace yelt::login_service;

int main(int argc, char** argv) {
  auto options = parse_service_options(argc, argv);
  if (!options) {
    std::cerr << "yelt-login-service: " << options.error() << "\n" << kUsage;
    return 2;
  }
  if (options->help) {
    std::cout << kUsage;
    return 0;
  }

  // Signals are taken by one thread of our own, so the server can stop cleanly.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, sig);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto state_dir = options->state_dir ? Result<std::string>(*options->state_dir) : default_state_dir();
  if (!state_dir) {
    log_line("yelt-login-service: no folder for the session database: " + state_dir.error());
    return 1;
  }
  auto store = SessionStore::open(*state_dir);
  if (!store) {
    log_line("yelt-login-service: cannot open the session database: " + store.error());
    return 1;
  }
  const SignInSigner signer;
  UsedSignIns used;
  ServiceParts parts{*store, signer, used, std::nullopt, nullptr};
  std::unique_ptr<OidcRelyingParty> organisation;
  if (options->oidc_config) {
    auto settings = read_oidc_settings(*options->oidc_config);
    if (!settings) {
      log_line("yelt-login-service: " + settings.error());
      return 1;
    }
    auto discovered = OidcRelyingParty::discover(std::move(*settings));
    if (!discovered) {
      log_line("yelt-login-service: cannot use the OpenID provider: " + discovered.error());
      return 1;
    }
    organisation = std::move(*discovered);
    parts.organisation = organisation.get();
  } else {
    auto local_user = local_user_identity();
    if (!local_user) {
      log_line("yelt-login-service: " + local_user.error());
      return 1;
    }
    parts.local_user = std::move(*local_user);
  }

  BoundedServer server;
  install_routes(server, parts);
  int port = options->port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    log_line("yelt-login-service: cannot listen on 127.0.0.1:" + std::to_string(options->port));
    return 1;
  }

  std::thread stopper([&server, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
  });
  // The one line that tells a starter where the service is.
  std::cout << "yelt-login-service listening on http://127.0.0.1:" << port << std::endl;
  const bool served = server.listen_after_bind();
  if (!served) {
    // The listener failed on its own: wake the signal thread so it can end.
    kill(getpid(), SIGTERM);
  }
  stopper.join();
  return served ? 0 : 1;
}
