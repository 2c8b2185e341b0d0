/*
 * Builds one table of every desktop command at compile time, from the same desktop_commands.def
 * list that defines CommandId, so a CommandId indexes straight into it. A second copy, grouped by
 * name length, serves lookups by name. recognise_command reads the grouped copy, and the other
 * three functions read the indexed table. The static_assert holds the order of the table and the
 * order of the enum together.
 */
#include "shell/command_table.h"

#include <array>

namespace yelt {
namespace {

struct Entry {
  std::string_view name;
  CommandId id;
  bool background;
  std::string_view failure_prefix;
};

// Both macros expand in the order of the def file, the same order as the enum, so entry i is the
// i-th command listed; main-thread commands get background false and an empty failure prefix.
constexpr std::array<Entry, kCommandCount> kEntries = {{
#define YELT_MAIN_THREAD_COMMAND(id, name) {name, CommandId::id, false, ""},
#define YELT_BACKGROUND_COMMAND(id, name, failure_prefix) {name, CommandId::id, true, failure_prefix},
#include "shell/desktop_commands.def"
}};

// Starts from the first entry, so the table needs at least one command.
constexpr size_t kShortest = [] {
  size_t n = kEntries[0].name.size();
  for (const Entry& e : kEntries) n = e.name.size() < n ? e.name.size() : n;
  return n;
}();
constexpr size_t kLongest = [] {
  size_t n = 0;
  for (const Entry& e : kEntries) n = e.name.size() > n ? e.name.size() : n;
  return n;
}();
// The size of the largest group of equal-length names; for example, names of lengths 6, 6 and 9
// give 2, so each length row has room for two entries.
constexpr size_t kMaxSameLength = [] {
  std::array<size_t, kLongest + 1> counts{};
  size_t most = 0;
  for (const Entry& e : kEntries) most = ++counts[e.name.size()] > most ? counts[e.name.size()] : most;
  return most;
}();

// Names grouped by their length, so a lookup is one length test and a few
// whole-name comparisons.
struct ByLength {
  std::array<std::array<Entry, kMaxSameLength>, kLongest + 1> slots{};
  std::array<size_t, kLongest + 1> counts{};
};

constexpr bool listed_in_order() {
  for (size_t i = 0; i < kEntries.size(); ++i) {
    if (static_cast<size_t>(kEntries[i].id) != i) return false;
  }
  return true;
}
static_assert(listed_in_order(), "the table is indexed by CommandId");

constexpr const Entry& entry(CommandId id) { return kEntries[static_cast<size_t>(id)]; }

constexpr ByLength group_by_length() {
  ByLength table{};
  for (const Entry& e : kEntries) {
    const size_t n = e.name.size();
    // Each entry takes the next free slot of its length's row; counts[n] ends at the number of
    // names of length n, which never exceeds kMaxSameLength.
    table.slots[n][table.counts[n]++] = e;
  }
  return table;
}

constexpr ByLength kByLength = group_by_length();

}  // namespace

// The range test comes first and also keeps n inside the counts array. The comparison is byte for
// byte, so "GetJob" and "getjob" differ; if a name were listed twice, the earlier entry would win.
std::optional<CommandId> recognise_command(std::string_view name) {
  const size_t n = name.size();
  if (n < kShortest || n > kLongest) return std::nullopt;
  for (size_t i = 0; i < kByLength.counts[n]; ++i) {
    if (kByLength.slots[n][i].name == name) return kByLength.slots[n][i].id;
  }
  return std::nullopt;
}

// Indexes by the enum value, which listed_in_order proves matches the entry's position.
std::string_view command_name(CommandId id) { return entry(id).name; }

bool runs_in_background(CommandId id) { return entry(id).background; }

std::string_view background_failure_prefix(CommandId id) { return entry(id).failure_prefix; }

}  // namespace yelt
