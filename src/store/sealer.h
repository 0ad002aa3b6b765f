#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace cvn::store {

// Where the per-user sealing key is kept: our stand-in for the per-user data protection.
enum class SealerKind {
  kAuto,           // the Secret Service when reachable, else the key file
  kSecretService,  // the Secret Service only (an error when unreachable)
  kKeyFile,        // a 0600 key file only
};

// The default key file: "seal.key" next to the database file.
std::string KeyFilePathFor(const std::string& databasePath);

// Seals passwords with libsodium secretbox under a per-user key. A sealed value is text:
// kSealedPrefix followed by Base64 of nonce and box, so it is told apart from a plain one.
class Sealer {
 public:
  static constexpr std::string_view kSealedPrefix = "sealed:v1:";
  static constexpr std::size_t kKeySize = 32;
  using Key = std::array<unsigned char, kKeySize>;

  // Keys: the first seals, every one is tried when unsealing.
  explicit Sealer(std::vector<Key> keys);
  Sealer(Sealer&&) noexcept;
  Sealer& operator=(Sealer&&) noexcept;
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;
  ~Sealer();  // wipes the keys

  static bool IsSealed(std::string_view value);
  std::string Seal(std::string_view plain) const;
  // A sealed value gives the password back; any other value is the plain password itself.
  // A sealed value that no key opens fails.
  Result<std::string> Unseal(std::string_view value) const;

 private:
  std::vector<Key> keys_;
};

// Opens the key source and returns a sealer; a missing key is created.
Result<Sealer> OpenSealer(SealerKind kind, const std::string& keyFile);

}  // namespace cvn::store
