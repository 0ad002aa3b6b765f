#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "store/sealer.h"

namespace cvn::store {

// The key file: Base64 of the key on one line, mode 0600. Missing: nullopt.
Result<std::optional<Sealer::Key>> LoadFileKey(const std::string& path);
// Creates the file atomically when missing; a racing creator's key wins.
Result<Sealer::Key> LoadOrCreateFileKey(const std::string& path);

// The key kept in the user's Secret Service (the default collection). When none is stored,
// seed (or else a new random key) is stored. An unreachable or unresponsive service fails.
Result<Sealer::Key> LoadOrCreateSecretServiceKey(const Sealer::Key* seed);

}  // namespace cvn::store
