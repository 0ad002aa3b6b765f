#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "model/forward_port.h"
#include "store/sealer.h"

namespace cvn::store {

struct OpenOptions {
  // Where the password sealing key comes from (see sealer.h).
  SealerKind sealer = SealerKind::kAuto;
  // The key file used by kKeyFile (and by kAuto without a Secret Service); empty: KeyFilePathFor.
  std::string keyFile;
  // How long Open waits for another process's lock, retrying every 50 ms.
  std::chrono::milliseconds lockTimeout{1000};
};

// The store's error texts that callers may compare against.
inline constexpr const char* kNotFoundText = "not found";
inline constexpr const char* kTimeoutText = "timeout: the database is in use by another process";

class Env;  // the LMDB environment, private to the store

// The record layer over one LMDB file: bucket "ForwardPort", key = the id's bytes, value =
// the record's JSON with the password sealed. The file is held with an exclusive flock for
// the life of the object. Every method is thread-safe; the process's transactions run one at
// a time.
class Store {
 public:
  // Opens or creates (mode 0600) the file at path and takes its exclusive lock. Another
  // process holding it: retried every 50 ms, then fails with kTimeoutText.
  static Result<std::unique_ptr<Store>> Open(const std::string& path, OpenOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Creates the ForwardPort bucket when missing; harmless when it exists.
  Status Init();

  // Every record, in ascending byte order of the ids, passwords unsealed. One value that
  // cannot be read fails the whole listing and leaves the file as it was. A record's id is
  // its key, whatever id its value holds. A sealed password that no key opens loads empty
  // and its value is left as stored; each such record gets one log line. Values still
  // holding a plain password are sealed again in the file at once.
  Result<std::vector<model::ForwardPort>> List();
  // Stores the record under its id, new or in place of the one stored there. An empty
  // password in place of a stored one that no key opens keeps the stored sealed value.
  Status Save(const model::ForwardPort& record);
  // Replaces the record stored under its id; kNotFoundText when nothing is stored there.
  Status Replace(const model::ForwardPort& record);
  // Removes the record stored under id; kNotFoundText when nothing is stored there.
  Status Delete(const std::string& id);

  const std::string& path() const { return path_; }

 private:
  Store(std::string path, int lockFd, std::unique_ptr<Env> env, Sealer sealer);
  struct PlainValue {
    std::string key;
    std::string value;
  };
  // The record's JSON text with storedPassword (already sealed) as its password.
  Result<std::string> Encode(const model::ForwardPort& record,
                             const std::string& storedPassword) const;
  Status Put(const model::ForwardPort& record, bool mustExist);
  Status SealPlain(const std::vector<PlainValue>& values);  // txnMu_ held
  Status Compact();                                         // txnMu_ held

  std::string path_;
  int lockFd_;
  std::unique_ptr<Env> env_;
  Sealer sealer_;
  std::mutex txnMu_;  // LMDB runs with MDB_NOLOCK: our transactions must not overlap
};

}  // namespace cvn::store
