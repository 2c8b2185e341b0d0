#include "jobs/artifacts/artifact_references.h"

#include <system_error>

namespace yelt {
namespace fs = std::filesystem;

Result<ArtifactReferences> ArtifactReferences::read(Database& db, const fs::path& workspace_root) {
  auto stmt = db.prepare("SELECT DISTINCT private_uri FROM artifacts");
  if (!stmt) return std::move(stmt).take_error();
  ArtifactReferences references;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto uri = stmt->text(0);
    if (!uri) continue;
    const fs::path path(*uri);
    references.paths_.add(path);
    // Recorded under the data folder's other name: known also by what that
    // name leads to. Only these few are resolved.
    if (!path_is_within(path, workspace_root)) {
      std::error_code ec;
      const fs::path named = fs::weakly_canonical(path, ec);
      if (!ec) references.paths_.add(named);
    }
  }
  return references;
}

bool ArtifactReferences::keep(const fs::path& folder) const {
  if (paths_.any_within(folder) || paths_.any_holding(folder)) return true;
  std::error_code ec;
  const fs::path named = fs::canonical(folder, ec);
  return !ec && (paths_.any_within(named) || paths_.any_holding(named));
}

}  // namespace yelt
