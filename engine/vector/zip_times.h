// GDAL's zip writer leaves every entry's DOS date and time 0, and month 0 is no
// date (strict unzip tools complain): a KMZ gets the time it was written.
#pragma once

#include <ctime>
#include <filesystem>

namespace yelt::engine::vector {

// Sets the date and time of every entry of the zip file `zip`, in its local
// headers and its central directory, to `when` in local time (DOS dates start in
// 1980). Throws EngineError when the file cannot be read or is no zip file.
void stamp_zip_entries(const std::filesystem::path& zip, std::time_t when);

}  // namespace yelt::engine::vector
