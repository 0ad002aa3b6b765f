#include "store/store.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "common/log.h"
#include "model/forward_port_json.h"

namespace cvn::store {
namespace {

constexpr const char* kBucket = "ForwardPort";
// Address space only: the file grows with its pages.
constexpr std::size_t kMapSize = std::size_t{1} << 30;
constexpr auto kLockRetry = std::chrono::milliseconds(50);

Error LmdbError(const char* what, int rc) {
  return Error(std::string(what) + ": " + mdb_strerror(rc));
}

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

std::string_view View(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}

// Takes the exclusive lock on fd, retrying while another process holds it.
Status LockFile(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Error(std::string("lock database: ") + std::strerror(errno));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Error(kTimeoutText);
    // Open is synchronous and runs before any event loop exists; retrying at this interval
    // is how the lock is waited for.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kLockRetry, deadline - now));
  }
}

bool SameFile(int fd, const std::string& path) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Opens (creating with mode 0600) and locks the file at path. A file replaced while we
// waited (compaction swaps in a new one) is opened again, so that the lock we end up with is
// the lock of the file that the path names.
Result<int> OpenLocked(const std::string& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
    if (Status locked = LockFile(fd, deadline); !locked) {
      ::close(fd);
      return locked.error();
    }
    if (SameFile(fd, path)) return fd;
    ::close(fd);
  }
}

// A transaction that aborts unless committed.
class Txn {
 public:
  Txn(MDB_env* env, unsigned flags) { rc_ = mdb_txn_begin(env, nullptr, flags, &txn_); }
  ~Txn() {
    if (txn_) mdb_txn_abort(txn_);
  }
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  int rc() const { return rc_; }
  MDB_txn* get() const { return txn_; }
  int Commit() {
    int rc = mdb_txn_commit(txn_);
    txn_ = nullptr;
    return rc;
  }

 private:
  MDB_txn* txn_ = nullptr;
  int rc_;
};

class Cursor {
 public:
  Cursor(MDB_txn* txn, MDB_dbi dbi) { rc_ = mdb_cursor_open(txn, dbi, &cursor_); }
  ~Cursor() {
    if (cursor_) mdb_cursor_close(cursor_);
  }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  int rc() const { return rc_; }
  MDB_cursor* get() const { return cursor_; }

 private:
  MDB_cursor* cursor_ = nullptr;
  int rc_;
};

// The sealed password of a stored value when no key of this start opens it.
std::optional<std::string> UnopenedPassword(std::string_view value, const Sealer& sealer) {
  auto json = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  auto it = json.find("password");
  if (it == json.end() || !it->is_string()) return std::nullopt;
  auto sealed = it->get<std::string>();
  if (!Sealer::IsSealed(sealed) || sealer.Unseal(sealed)) return std::nullopt;
  return sealed;
}

}  // namespace

class Env {
 public:
  Env() = default;
  ~Env() {
    if (env) mdb_env_close(env);
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  bool hasDbi = false;
};

Store::Store(std::string path, int lockFd, std::unique_ptr<Env> env, Sealer sealer)
    : path_(std::move(path)), lockFd_(lockFd), env_(std::move(env)), sealer_(std::move(sealer)) {}

Store::~Store() {
  env_.reset();
  ::close(lockFd_);  // releases the lock
}

namespace {

Result<std::unique_ptr<Env>> OpenEnv(const std::string& path) {
  auto env = std::make_unique<Env>();
  int rc = mdb_env_create(&env->env);
  if (rc == 0) rc = mdb_env_set_maxdbs(env->env, 4);
  if (rc == 0) rc = mdb_env_set_mapsize(env->env, kMapSize);
  // Our flock excludes other processes and txnMu_ serialises our own transactions, so
  // LMDB's lock file is not needed.
  if (rc == 0) rc = mdb_env_open(env->env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0600);
  if (rc != 0) return LmdbError("open database", rc);
  return env;
}

// Opens the bucket in env; create makes it when missing.
Status OpenBucket(Env& env, bool create) {
  Txn txn(env.env, 0);
  if (txn.rc() != 0) return LmdbError("begin", txn.rc());
  MDB_dbi dbi;
  if (int rc = mdb_dbi_open(txn.get(), kBucket, create ? MDB_CREATE : 0, &dbi); rc != 0) {
    return LmdbError("open bucket", rc);
  }
  if (int rc = txn.Commit(); rc != 0) return LmdbError("open bucket", rc);
  env.dbi = dbi;
  env.hasDbi = true;
  return {};
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, OpenOptions options) {
  auto fd = OpenLocked(path, options.lockTimeout);
  if (!fd) return fd.error();
  auto sealer =
      OpenSealer(options.sealer, options.keyFile.empty() ? KeyFilePathFor(path) : options.keyFile);
  if (!sealer) {
    ::close(fd.value());
    return sealer.error();
  }
  auto env = OpenEnv(path);
  if (!env) {
    ::close(fd.value());
    return env.error();
  }
  return std::unique_ptr<Store>(
      new Store(path, fd.value(), std::move(env).value(), std::move(sealer).value()));
}

Status Store::Init() {
  std::lock_guard lock(txnMu_);
  if (env_->hasDbi) return {};
  return OpenBucket(*env_, /*create=*/true);
}

Result<std::string> Store::Encode(const model::ForwardPort& record,
                                  const std::string& storedPassword) const {
  auto json = model::ToJson(record);
  json["password"] = storedPassword;
  try {
    return json.dump();
  } catch (const nlohmann::json::exception&) {
    return Error("record cannot be encoded: a text is not valid UTF-8");
  }
}

Result<std::vector<model::ForwardPort>> Store::List() {
  std::vector<model::ForwardPort> records;
  std::vector<PlainValue> plain;
  // Logged only when the whole listing succeeds: a failed one is reported by its caller.
  std::vector<std::string> notes;
  {
    std::lock_guard lock(txnMu_);
    if (!env_->hasDbi) return Error("bucket ForwardPort not found");
    Txn txn(env_->env, MDB_RDONLY);
    if (txn.rc() != 0) return LmdbError("begin", txn.rc());
    Cursor cursor(txn.get(), env_->dbi);
    if (cursor.rc() != 0) return LmdbError("list", cursor.rc());
    MDB_val key, value;
    for (int rc = mdb_cursor_get(cursor.get(), &key, &value, MDB_FIRST); rc != MDB_NOTFOUND;
         rc = mdb_cursor_get(cursor.get(), &key, &value, MDB_NEXT)) {
      if (rc != 0) return LmdbError("list", rc);
      const std::string id(View(key));
      auto record = model::ForwardPortFromJsonText(View(value));
      if (!record) {
        return Error("stored record \"" + id + "\" cannot be read: " + record.error().message());
      }
      // Delete and Replace address the key, so the key is the identity; another tool may
      // have written a value without id or under a copied one.
      if (record->id != id) {
        notes.push_back("stored record \"" + id + "\" holds the id \"" + record->id +
                        "\"; it is listed under its key");
        record->id = id;
      }
      if (!Sealer::IsSealed(record->password)) {
        plain.push_back({id, std::string(View(value))});
      } else if (auto password = sealer_.Unseal(record->password)) {
        record->password = std::move(password).value();
      } else {
        // The key may only be away (a Secret Service that did not answer in time): the value
        // stays as stored, so that it opens again once the key is back.
        notes.push_back("stored record \"" + id +
                        "\" loads without its password: " + password.error().message());
        record->password.clear();
      }
      records.push_back(std::move(record).value());
    }
  }
  for (const auto& note : notes) Log(note);
  if (!plain.empty()) {
    std::lock_guard lock(txnMu_);
    if (Status sealed = SealPlain(plain); !sealed) {
      Log("could not seal stored passwords: " + sealed.error().message());
    } else if (Status compacted = Compact(); !compacted) {
      Log("could not clear old pages after sealing stored passwords: " +
          compacted.error().message());
    }
  }
  return records;
}

// Rewrites values that still hold a plain password with the password sealed, keeping every
// other key as stored. A value changed since it was listed is left to its writer.
Status Store::SealPlain(const std::vector<PlainValue>& values) {
  Txn txn(env_->env, 0);
  if (txn.rc() != 0) return LmdbError("begin", txn.rc());
  for (const auto& [key, raw] : values) {
    MDB_val k = Val(key), current;
    if (mdb_get(txn.get(), env_->dbi, &k, &current) != 0 || View(current) != raw) continue;
    auto json = nlohmann::ordered_json::parse(raw, nullptr, /*allow_exceptions=*/false);
    auto it = json.find("password");
    std::string sealed =
        sealer_.Seal(it == json.end() || !it->is_string() ? std::string() : it->get<std::string>());
    json["password"] = sealed;
    std::string text;
    try {
      text = json.dump();
    } catch (const nlohmann::json::exception&) {
      continue;
    }
    MDB_val v = Val(text);
    if (int rc = mdb_put(txn.get(), env_->dbi, &k, &v, 0); rc != 0) return LmdbError("seal", rc);
  }
  if (int rc = txn.Commit(); rc != 0) return LmdbError("seal", rc);
  return {};
}

// Freed LMDB pages keep their old bytes, the plain passwords among them. A compacted copy
// holds only live data: it is written beside the file, locked, and renamed over it.
Status Store::Compact() {
  std::string tmp = path_ + ".compact-XXXXXX";
  int raw = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (raw < 0) return Error(std::string("compact: ") + std::strerror(errno));
  auto fail = [&](Error error) {
    ::close(raw);
    ::unlink(tmp.c_str());
    return error;
  };
  if (struct stat st{}; ::fstat(lockFd_, &st) == 0) (void)::fchmod(raw, st.st_mode & 0777);
  if (int rc = mdb_env_copyfd2(env_->env, raw, MDB_CP_COMPACT); rc != 0) {
    return fail(LmdbError("compact", rc));
  }
  if (::fsync(raw) != 0 || ::flock(raw, LOCK_EX | LOCK_NB) != 0) {
    return fail(Error(std::string("compact: ") + std::strerror(errno)));
  }
  auto fresh = OpenEnv(tmp);
  if (!fresh) return fail(fresh.error());
  if (Status opened = OpenBucket(*fresh.value(), /*create=*/false); !opened) {
    fresh.value().reset();
    return fail(opened.error());
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    int err = errno;
    fresh.value().reset();
    return fail(Error(std::string("compact: ") + std::strerror(err)));
  }
  env_ = std::move(fresh).value();
  ::close(lockFd_);
  lockFd_ = raw;
  return {};
}

Status Store::Save(const model::ForwardPort& record) { return Put(record, /*mustExist=*/false); }

Status Store::Replace(const model::ForwardPort& record) { return Put(record, /*mustExist=*/true); }

Status Store::Put(const model::ForwardPort& record, bool mustExist) {
  if (record.id.empty()) return Error("record has no id");
  auto value = Encode(record, sealer_.Seal(record.password));
  if (!value) return value.error();
  std::lock_guard lock(txnMu_);
  if (!env_->hasDbi) return Error("bucket ForwardPort not found");
  Txn txn(env_->env, 0);
  if (txn.rc() != 0) return LmdbError("begin", txn.rc());
  MDB_val k = Val(record.id), current;
  int found = mdb_get(txn.get(), env_->dbi, &k, &current);
  if (found != 0 && found != MDB_NOTFOUND) return LmdbError(mustExist ? "replace" : "save", found);
  if (found == MDB_NOTFOUND && mustExist) return Error(kNotFoundText);
  // A record listed without its password and saved without one typed again (the user
  // changed only its label) keeps the sealed value for the key's return.
  if (found == 0 && record.password.empty()) {
    if (auto kept = UnopenedPassword(View(current), sealer_)) {
      value = Encode(record, *kept);
      if (!value) return value.error();
    }
  }
  MDB_val v = Val(value.value());
  if (int rc = mdb_put(txn.get(), env_->dbi, &k, &v, 0); rc != 0) return LmdbError("save", rc);
  if (int rc = txn.Commit(); rc != 0) return LmdbError("save", rc);
  return {};
}

Status Store::Delete(const std::string& id) {
  if (id.empty()) return Error(kNotFoundText);
  std::lock_guard lock(txnMu_);
  if (!env_->hasDbi) return Error(kNotFoundText);
  Txn txn(env_->env, 0);
  if (txn.rc() != 0) return LmdbError("begin", txn.rc());
  MDB_val k = Val(id);
  int rc = mdb_del(txn.get(), env_->dbi, &k, nullptr);
  if (rc == MDB_NOTFOUND) return Error(kNotFoundText);
  if (rc != 0) return LmdbError("delete", rc);
  if (rc = txn.Commit(); rc != 0) return LmdbError("delete", rc);
  return {};
}

}  // namespace cvn::store
