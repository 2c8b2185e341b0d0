// The journal of exports under way: each export's renames are written down in
// jobs.sqlite3 before they are made, so that a start after a kill finishes or
// undoes every export left half done and removes its hidden copies.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/poison_lock.h"
#include "common/result.h"
#include "common/sqlite_db.h"
#include "platform/confined_files.h"

namespace yelt {

struct ExportJournalEntry {
  std::string id;                     // the first member's hidden name: unique
  std::filesystem::path root;         // the folder every step is taken beneath
  std::optional<PinnedFolder> pin;    // the root as an agent's scope pinned it
  std::filesystem::path folder;       // the members' folder below the root
  struct Member {
    std::string staged;               // hidden name of the new copy
    std::string target;
    std::optional<EntryId> copy;      // the new copy, once complete
  };
  std::vector<Member> members;
  struct Replaced {
    std::string target;
    std::string waiting;              // hidden name while it waits to go
    EntryId old;                      // the old entry, as the check saw it
  };
  std::vector<Replaced> replaced;
  // Every new copy complete (and known by its inode): from here on the
  // export is finished, not undone.
  bool copied = false;
};

class ExportJournal {
 public:
  virtual ~ExportJournal() = default;
  // Writes the entry down, replacing its earlier state.
  virtual Status write(const ExportJournalEntry& entry) = 0;
  // The export is settled; a failure leaves the entry to the next start.
  virtual void erase(const std::string& id) = 0;
};

// The journal in jobs.sqlite3, written under the connection's lock.
class DatabaseExportJournal : public ExportJournal {
 public:
  explicit DatabaseExportJournal(PoisonLock<Database>& db) : db_(db) {}
  Status write(const ExportJournalEntry& entry) override;
  void erase(const std::string& id) override;

 private:
  PoisonLock<Database>& db_;
};

// At start: finishes every journalled export whose new copies were complete,
// undoes the rest, removes their hidden copies and clears their entries. A
// folder that cannot be reached keeps its entry for the next start.
void recover_journalled_exports(Database& db);

}  // namespace yelt
