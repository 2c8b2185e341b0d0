/*
 * Stores each export's journal entry as JSON text in the export_journal table and replays the
 * entries at start. write and erase take the connection's lock, while recover_journalled_exports
 * works on a Database it is handed directly. entry_text and entry_from_text mirror each other:
 * names and paths are written as hexadecimal so any bytes survive JSON, and reading back refuses
 * any entry whose names could address something outside the export's folder. Recovery reaches the
 * folder beneath its root without crossing a link. It then finishes the export when every copy was
 * complete, or undoes it otherwise, and clears the entry.
 */
#include "jobs/exports/export_journal.h"

#include <fcntl.h>

#include <cerrno>
#include <span>

#include "common/clock.h"
#include "common/errno_text.h"
#include "common/hex_text.h"
#include "common/json_io.h"
#include "common/operational_log.h"
#include "jobs/exports/export_files.h"
#include "jobs/path_ops.h"
#include "jobs/store/job_store.h"

namespace yelt {
namespace fs = std::filesystem;

namespace {

// Names and paths are bytes, not always UTF-8: kept as hexadecimal text.
std::string hex_of(const std::string& bytes) {
  return hex_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Only device and inode are written; entry_from_text sets the third EntryId field to false when it
// reads the entry back.
json id_json(const EntryId& id) { return json{{"device", id.device}, {"inode", id.inode}}; }

std::string entry_text(const ExportJournalEntry& e) {
  json members = json::array();
  for (const auto& m : e.members) {
    // The copy stays JSON null until the new copy is complete, so reading it back leaves the
    // optional empty.
    members.push_back({{"staged", hex_of(m.staged)},
                       {"target", hex_of(m.target)},
                       {"copy", m.copy ? id_json(*m.copy) : json(nullptr)}});
  }
  json replaced = json::array();
  for (const auto& r : e.replaced) {
    replaced.push_back({{"target", hex_of(r.target)}, {"waiting", hex_of(r.waiting)}, {"old", id_json(r.old)}});
  }
  // The pin keeps only device and inode; entry_from_text rebuilds the PinnedFolder from these and
  // the root path.
  return to_json_text(json{{"root", hex_of(e.root.native())},
                           {"pin", e.pin ? json{{"device", e.pin->device}, {"inode", e.pin->inode}} : json(nullptr)},
                           {"folder", hex_of(e.folder.native())},
                           {"members", members},
                           {"replaced", replaced},
                           {"copied", e.copied}});
}

// One name inside the export's folder: never a path, never "." or "..".
bool plain_name(const std::string& name) {
  // Refuses empty names, ".", "..", any slash and an embedded NUL, so a name read back can address
  // only a direct entry of the export's folder.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}
// rfind with position 0 is a starts-with test. Staged and waiting names must carry the export
// prefix, so recovery removes only entries named that way.
bool hidden_name(const std::string& name) { return plain_name(name) && name.rfind(kExportTemporaryPrefix, 0) == 0; }

// A damaged entry reads as none: it could name entries that are not ours.
std::optional<ExportJournalEntry> entry_from_text(const std::string& id, const std::string& text) {
  auto doc = parse_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  try {
    // A bad hexadecimal value throws, so the catch below turns it into "no entry", together with
    // missing keys and wrong JSON types.
    const auto bytes = [](const json& v) -> std::string {
      auto decoded = hex_decode(v.get<std::string>());
      if (!decoded) throw std::invalid_argument("not hexadecimal");
      return *decoded;
    };
    const auto entry_id = [](const json& v) {
      return EntryId{v.at("device").get<uint64_t>(), v.at("inode").get<uint64_t>(), false};
    };
    ExportJournalEntry e;
    e.id = id;
    e.root = bytes(doc->at("root"));
    e.folder = bytes(doc->at("folder"));
    if (const json& pin = doc->at("pin"); !pin.is_null()) {
      e.pin = PinnedFolder{e.root, pin.at("device").get<uint64_t>(), pin.at("inode").get<uint64_t>()};
    }
    for (const auto& m : doc->at("members")) {
      ExportJournalEntry::Member member{bytes(m.at("staged")), bytes(m.at("target")), {}};
      if (!m.at("copy").is_null()) member.copy = entry_id(m.at("copy"));
      // Checked for each member; a single bad member drops the whole entry.
      if (!hidden_name(member.staged) || !plain_name(member.target)) return std::nullopt;
      e.members.push_back(std::move(member));
    }
    for (const auto& r : doc->at("replaced")) {
      ExportJournalEntry::Replaced old{bytes(r.at("target")), bytes(r.at("waiting")), entry_id(r.at("old"))};
      if (!hidden_name(old.waiting) || !plain_name(old.target)) return std::nullopt;
      e.replaced.push_back(std::move(old));
    }
    e.copied = doc->at("copied").get<bool>();
    // The root must be absolute and the folder relative with no ".." part, so root/folder stays
    // beneath the root.
    if (!e.root.is_absolute() || e.folder.is_absolute()) return std::nullopt;
    for (const auto& part : e.folder) {
      if (part == "..") return std::nullopt;
    }
    return e;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A failure to prepare is silent and a failure to run is only logged; either way the row stays for
// the next start.
void drop_entry(Database& db, const std::string& id) {
  if (auto stmt = db.prepare("DELETE FROM export_journal WHERE entry_id=?1")) {
    stmt->bind(1, id);
    if (auto done = stmt->run(); !done) log_line("DIRUVazavodur cannot clear export journal entry: " + done.error());
  }
}

// The export's folder, reached beneath its root without crossing a link.
// The root is taken as the export took it: an agent's scope only while it
// is still the granted folder, else as the user chose it.
Result<UniqueFd> open_export_folder(const ExportJournalEntry& e) {
  UniqueFd root;
  if (e.pin) {
    YELT_TRY(root, open_pinned_folder(*e.pin));
  } else {
    // O_DIRECTORY makes a root that is not a folder fail. The root path itself is opened without
    // O_NOFOLLOW; only the steps below it go through open_dir_beneath.
    root.reset(::open(e.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return fail(errno_text(errno));
  }
  return open_dir_beneath(root.get(), e.folder);
}

}  // namespace

Status DatabaseExportJournal::write(const ExportJournalEntry& entry) {
  auto guard = db_.lock();
  // With a poisoned lock nothing is written and the export gets a failure.
  if (!guard) return fail(kJobsLockPoisoned);
  // INSERT OR REPLACE on entry_id makes each write overwrite the export's earlier state and also
  // resets created_at, which sets the recovery order.
  auto stmt = (**guard).prepare(
      "INSERT OR REPLACE INTO export_journal(entry_id,entry_json,created_at) VALUES (?1,?2,?3)");
  if (!stmt) return std::move(stmt).take_error();
  stmt->bind(1, entry.id).bind(2, entry_text(entry)).bind(3, unix_now());
  return stmt->run();
}

void DatabaseExportJournal::erase(const std::string& id) {
  auto guard = db_.lock();
  // With a poisoned lock the entry silently stays for the next start.
  if (!guard) return;
  drop_entry(**guard, id);
}

void recover_journalled_exports(Database& db) {
  // All rows are read before any is acted on, and the SELECT's scope ends before drop_entry runs
  // its DELETE on the same connection.
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto stmt = db.prepare("SELECT entry_id,entry_json FROM export_journal ORDER BY created_at");
    if (!stmt) {
      log_line("DIRUVazavodur cannot read the export journal: " + stmt.error());
      return;
    }
    for (;;) {
      auto row = stmt->step();
      // A step error and the end of the rows both stop reading; rows whose columns cannot be read
      // as text are skipped and stay in the table.
      if (!row || !*row) break;
      auto id = stmt->text(0);
      auto text = stmt->text(1);
      if (id && text) rows.emplace_back(std::move(*id), std::move(*text));
    }
  }
  for (const auto& [id, text] : rows) {
    const auto entry = entry_from_text(id, text);
    if (!entry) {
      log_line("DIRUVazavodur export journal entry " + id + " is damaged and is dropped");
      drop_entry(db, id);
      continue;
    }
    // Used only for logs and failure texts; every step goes through the descriptor.
    const fs::path shown = entry->root / entry->folder;
    auto folder = open_export_folder(*entry);
    if (!folder) {
      log_line("DIRUVazavodur cannot reach the folder of an interrupted export " + path_text(shown) + ": " +
               folder.error());
      // The error text is matched against ENOENT's text. Only a folder that no longer exists drops
      // the entry; other failures, such as permission, keep it.
      if (folder.error().find(errno_text(ENOENT)) != std::string::npos) drop_entry(db, id);  // nothing left to tidy
      continue;
    }
    // The descriptor is borrowed; the UniqueFd in folder keeps it open until this iteration ends.
    const ExportFolder place{folder->get(), shown};
    // Complete new copies are put in place; anything less is undone.
    if (entry->copied) {
      if (auto placed = put_members_in_place(place, *entry); !placed) {
        log_line("DIRUVazavodur an interrupted export was undone: " + placed.error());
      }
    } else if (const std::string left = undo_export(place, *entry); !left.empty()) {
      log_line("DIRUVazavodur an interrupted export was undone" + left);
    }
    // Dropped after either path, even when some old targets could not be put back.
    drop_entry(db, id);
  }
}

}  // namespace yelt
