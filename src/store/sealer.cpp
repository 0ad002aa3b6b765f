#include "store/sealer.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "store/base64.h"
#include "store/key_source.h"

namespace cvn::store {

std::string KeyFilePathFor(const std::string& databasePath) {
  return (std::filesystem::path(databasePath).parent_path() / "seal.key").string();
}

Sealer::Sealer(std::vector<Key> keys) : keys_(std::move(keys)) {}
Sealer::Sealer(Sealer&& other) noexcept : keys_(std::move(other.keys_)) { other.keys_.clear(); }
Sealer& Sealer::operator=(Sealer&& other) noexcept {
  if (this != &other) {
    for (auto& k : keys_) sodium_memzero(k.data(), k.size());
    keys_ = std::move(other.keys_);
    other.keys_.clear();
  }
  return *this;
}
Sealer::~Sealer() {
  for (auto& k : keys_) sodium_memzero(k.data(), k.size());
}

bool Sealer::IsSealed(std::string_view value) { return value.starts_with(kSealedPrefix); }

std::string Sealer::Seal(std::string_view plain) const {
  std::vector<unsigned char> buf(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                 plain.size());
  randombytes_buf(buf.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(buf.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        buf.data(), keys_.front().data());
  return std::string(kSealedPrefix) + ToBase64(buf.data(), buf.size());
}

Result<std::string> Sealer::Unseal(std::string_view value) const {
  if (!IsSealed(value)) return std::string(value);
  std::vector<unsigned char> buf;
  if (!FromBase64(value.substr(kSealedPrefix.size()), buf) ||
      buf.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return Error("sealed password is damaged");
  }
  const std::size_t boxSize = buf.size() - crypto_secretbox_NONCEBYTES;
  std::string plain(boxSize - crypto_secretbox_MACBYTES, '\0');
  for (const auto& key : keys_) {
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                   buf.data() + crypto_secretbox_NONCEBYTES, boxSize, buf.data(),
                                   key.data()) == 0) {
      return plain;
    }
  }
  return Error("sealed password cannot be opened with this user's key");
}

Result<Sealer> OpenSealer(SealerKind kind, const std::string& keyFile) {
  if (sodium_init() < 0) return Error("cannot initialise libsodium");
  switch (kind) {
    case SealerKind::kKeyFile: {
      auto key = LoadOrCreateFileKey(keyFile);
      if (!key) return key.error();
      return Sealer({key.value()});
    }
    case SealerKind::kSecretService: {
      auto key = LoadOrCreateSecretServiceKey(nullptr);
      if (!key) return key.error();
      return Sealer({key.value()});
    }
    case SealerKind::kAuto:
      break;
  }
  // An existing key file is kept as a second key, and seeds the Secret Service when that has
  // none yet, so values sealed while the Secret Service was away still open.
  std::vector<Sealer::Key> keys;
  auto fileKey = LoadFileKey(keyFile);
  if (!fileKey) return fileKey.error();
  const Sealer::Key* seed = fileKey->has_value() ? &*fileKey.value() : nullptr;
  if (auto key = LoadOrCreateSecretServiceKey(seed)) {
    keys.push_back(key.value());
    if (seed && *seed != key.value()) keys.push_back(*seed);
    return Sealer(std::move(keys));
  }
  if (seed) return Sealer({*seed});
  auto key = LoadOrCreateFileKey(keyFile);
  if (!key) return key.error();
  return Sealer({key.value()});
}

}  // namespace cvn::store
