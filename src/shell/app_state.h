// The state every desktop command works on, built once at start.
#pragma once

#include <memory>

namespace yelt {

struct JobStore;
struct AuthState;
class AgentState;
class DataFolderLock;

struct AppState {
  std::shared_ptr<JobStore> job_store;
  std::shared_ptr<AgentState> agent_state;
  std::shared_ptr<AuthState> auth_state;
  // Held while the state lives: no second program works on the same data folder.
  std::shared_ptr<DataFolderLock> data_folder_lock{};
};

}  // namespace yelt
