#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "store/base64.h"
#include "store/key_source.h"

namespace cvn::store {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error SysError(const std::string& what, const std::string& path, int err) {
  return Error(what + " " + path + ": " + std::strerror(err));
}

Status WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<std::optional<Sealer::Key>> LoadFileKey(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<Sealer::Key>();
    return SysError("cannot open key file", path, errno);
  }
  char buf[128];
  std::size_t size = 0;
  while (size < sizeof buf) {
    ssize_t n = ::read(fd.get(), buf + size, sizeof buf - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("cannot read key file", path, errno);
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  std::string_view text(buf, size);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::vector<unsigned char> raw;
  if (!FromBase64(text, raw) || raw.size() != Sealer::kKeySize) {
    sodium_memzero(buf, sizeof buf);
    sodium_memzero(raw.data(), raw.size());
    return Error("key file " + path + " is damaged");
  }
  Sealer::Key key;
  std::memcpy(key.data(), raw.data(), key.size());
  sodium_memzero(buf, sizeof buf);
  sodium_memzero(raw.data(), raw.size());
  return std::optional<Sealer::Key>(key);
}

Result<Sealer::Key> LoadOrCreateFileKey(const std::string& path) {
  auto existing = LoadFileKey(path);
  if (!existing) return existing.error();
  if (existing->has_value()) return *existing.value();

  Sealer::Key key;
  randombytes_buf(key.data(), key.size());
  std::string text = ToBase64(key.data(), key.size()) + "\n";
  // Written under a temporary name and linked into place, so that no reader ever sees a
  // partial key and a concurrent creator cannot overwrite ours.
  std::string tmp = path + ".tmp-XXXXXX";
  int raw = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (raw < 0) return SysError("cannot create key file", path, errno);
  Fd fd(raw);
  Status written = WriteAll(fd.get(), text);
  sodium_memzero(text.data(), text.size());
  if (written && ::fsync(fd.get()) != 0) written = Error(std::strerror(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return Error("cannot write key file " + path + ": " + written.error().message());
  }
  int linked = ::link(tmp.c_str(), path.c_str());
  int linkErr = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    if (linkErr != EEXIST) return SysError("cannot create key file", path, linkErr);
    auto theirs = LoadFileKey(path);
    if (!theirs) return theirs.error();
    if (!theirs->has_value()) return Error("key file " + path + " vanished");
    return *theirs.value();
  }
  return key;
}

}  // namespace cvn::store
