// The places the artifacts in jobs.sqlite3 point to, asked whether a folder
// of the workspace may go. The data folder can have two names (a link the
// user made and the folder it leads to); an artifact recorded under either
// keeps its folder whichever name the store is opened with now.
#pragma once

#include <filesystem>

#include "common/path_within.h"
#include "common/result.h"
#include "common/sqlite_db.h"

namespace yelt {

class ArtifactReferences {
 public:
  // Every artifact's private path; `workspace_root` is the workspace as this
  // start names it. The query's error when the table cannot be read.
  static Result<ArtifactReferences> read(Database& db, const std::filesystem::path& workspace_root);

  // True when an artifact points into `folder` (or holds it), by its name or
  // by what the name leads to.
  bool keep(const std::filesystem::path& folder) const;

 private:
  // Looked up, not compared one by one: a long history costs no more than its rows.
  PathsWithin paths_;
};

}  // namespace yelt
