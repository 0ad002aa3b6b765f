#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "store/store.h"

namespace cvn::app {

inline constexpr const char* kAppFolderName = "CVNTools";
inline constexpr const char* kDatabaseFileName = "forward.db";

// Opens (creating when missing) the database in the program's folder under dataDir and prepares
// its record bucket. Another copy of the program holding the file makes this fail after about
// one second.
Result<std::unique_ptr<store::Store>> OpenDatabase(const std::string& dataDir);

}  // namespace cvn::app
