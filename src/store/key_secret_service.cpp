#include <libsecret/secret.h>
#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "store/base64.h"
#include "store/key_source.h"

namespace cvn::store {
namespace {

const SecretSchema kSchema = {
    "cvn.PasswordSealKey",
    SECRET_SCHEMA_NONE,
    {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr};
constexpr const char* kPurpose = "password-seal";
// A service that is present but never answers (a locked keyring waiting for a prompt nobody
// sees) must not hold up the start.
constexpr auto kTimeout = std::chrono::seconds(5);

// Cancels its GCancellable when the time is up; the sync call then returns with an error.
class Deadline {
 public:
  Deadline() : cancellable_(g_cancellable_new()), thread_([this] { Run(); }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_one();
    thread_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kTimeout, [this] { return finished_; })) {
      g_cancellable_cancel(cancellable_);
    }
  }

  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::thread thread_;
};

struct GErrorPtr {
  GError* e = nullptr;
  ~GErrorPtr() {
    if (e) g_error_free(e);
  }
  std::string text() const { return e && e->message ? e->message : "unknown error"; }
};

struct SecretText {
  gchar* s = nullptr;
  ~SecretText() {
    if (s) secret_password_free(s);  // wipes the text
  }
};

// Releases libsecret's cached connection to the service.
struct Disconnect {
  ~Disconnect() { secret_service_disconnect(); }
};

}  // namespace

Result<Sealer::Key> LoadOrCreateSecretServiceKey(const Sealer::Key* seed) {
  Disconnect disconnect;
  SecretText stored;
  {
    Deadline deadline;
    GErrorPtr err;
    stored.s =
        secret_password_lookup_sync(&kSchema, deadline.get(), &err.e, "purpose", kPurpose, nullptr);
    if (err.e) return Error("Secret Service unavailable: " + err.text());
  }
  if (stored.s) {
    std::vector<unsigned char> raw;
    bool ok = FromBase64(stored.s, raw) && raw.size() == Sealer::kKeySize;
    Sealer::Key key{};
    if (ok) std::memcpy(key.data(), raw.data(), key.size());
    sodium_memzero(raw.data(), raw.size());
    if (!ok) return Error("the sealing key in the Secret Service is damaged");
    return key;
  }

  Sealer::Key key;
  if (seed) {
    key = *seed;
  } else {
    randombytes_buf(key.data(), key.size());
  }
  std::string text = ToBase64(key.data(), key.size());
  Deadline deadline;
  GErrorPtr err;
  gboolean ok = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT,
                                           "Password sealing key", text.c_str(), deadline.get(),
                                           &err.e, "purpose", kPurpose, nullptr);
  sodium_memzero(text.data(), text.size());
  if (!ok) return Error("cannot store the sealing key in the Secret Service: " + err.text());
  return key;
}

}  // namespace cvn::store
