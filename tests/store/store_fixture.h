#pragma once

#include <lmdb.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "store/store.h"

namespace cvn::store::testing {

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cvn-store-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads and writes values of the ForwardPort bucket with LMDB alone, as another version of
// the program would have left them. Only while no Store has the file open.
class RawFile {
 public:
  explicit RawFile(const std::string& path) {
    mdb_env_create(&env_);
    mdb_env_set_maxdbs(env_, 4);
    rc_ = mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0600);
  }
  ~RawFile() { mdb_env_close(env_); }
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;
  bool ok() const { return rc_ == 0; }

  void Put(const std::string& key, const std::string& value) {
    MDB_txn* txn;
    mdb_txn_begin(env_, nullptr, 0, &txn);
    MDB_dbi dbi;
    mdb_dbi_open(txn, "ForwardPort", MDB_CREATE, &dbi);
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    mdb_put(txn, dbi, &k, &v, 0);
    mdb_txn_commit(txn);
  }

  std::optional<std::string> Get(const std::string& key) {
    MDB_txn* txn;
    mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
    MDB_dbi dbi;
    std::optional<std::string> out;
    if (mdb_dbi_open(txn, "ForwardPort", 0, &dbi) == 0) {
      MDB_val k{key.size(), const_cast<char*>(key.data())}, v;
      if (mdb_get(txn, dbi, &k, &v) == 0) out.emplace(static_cast<char*>(v.mv_data), v.mv_size);
    }
    mdb_txn_abort(txn);
    return out;
  }

 private:
  MDB_env* env_ = nullptr;
  int rc_ = 0;
};

inline OpenOptions Using(SealerKind kind) {
  OpenOptions options;
  options.sealer = kind;
  return options;
}

// Opens a store sealing with the key file in dir (never the user's Secret Service).
inline std::unique_ptr<Store> OpenWithKeyFile(const std::string& path,
                                              const std::string& keyFile = "") {
  OpenOptions options;
  options.sealer = SealerKind::kKeyFile;
  options.keyFile = keyFile;
  auto store = Store::Open(path, options);
  if (!store) return nullptr;
  if (!store.value()->Init()) return nullptr;
  return std::move(store).value();
}

}  // namespace cvn::store::testing
