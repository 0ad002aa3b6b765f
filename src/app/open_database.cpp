#include "app/open_database.h"

#include <sys/stat.h>

#include <filesystem>

namespace cvn::app {

namespace {

// mkdir -p with mode 0755 (less the umask) for every folder it creates; errors are left to
// whatever uses the folder next.
void MakeFolders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    ::mkdir(partial.c_str(), 0755);
  }
}

}  // namespace

Result<std::unique_ptr<store::Store>> OpenDatabase(const std::string& dataDir) {
  const std::filesystem::path folder = std::filesystem::path(dataDir) / kAppFolderName;
  MakeFolders(folder);
  auto db = store::Store::Open((folder / kDatabaseFileName).string());
  if (!db) return db.error();
  // On failure the handle, dropped here, closes the file.
  if (auto init = db.value()->Init(); !init) return init.error();
  return std::move(db).value();
}

}  // namespace cvn::app
