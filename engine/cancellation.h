// Stop requests: SIGTERM, SIGINT and SIGHUP set one flag that long work polls.
#pragma once

namespace yelt::engine {

void install_stop_handlers();
bool stop_requested();

}  // namespace yelt::engine
