#include "hostkeys/host_keys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "common/log.h"

namespace cvn::hostkeys {

namespace {

// Closes on destruction; the result of the close is of no use to us.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Error SystemError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// The lines recorded in this run; lives until the process ends and only grows.
struct AddedHostLines {
  std::mutex mu;
  std::unordered_set<std::string> lines;
};

AddedHostLines& addedHostLines() {
  static AddedHostLines list;
  return list;
}

// True when the line was not yet there; the test and the addition are one step.
bool AddHostLine(const std::string& line) {
  auto& list = addedHostLines();
  std::lock_guard lock(list.mu);
  return list.lines.insert(line).second;
}

// A field of a line we write must not split the line or the field.
bool HasBlankOrControl(std::string_view field) {
  return std::any_of(field.begin(), field.end(), [](char c) {
    return c == ' ' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

// Whether the file is empty or its last byte is a line feed.
Result<bool> EndsWithLineFeed(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SystemError("stat", path, errno);
  if (st.st_size == 0) return true;
  char last = 0;
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SystemError("read", path, errno);
  return n == 0 || last == '\n';
}

std::string RecordedList(const std::vector<KnownKey>& known) {
  std::string out;
  for (const auto& k : known) {
    if (!out.empty()) out += ", ";
    out += k.key.type + " at line " + std::to_string(k.line);
  }
  return out;
}

}  // namespace

std::string JoinSlashPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (auto element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  if (joined.empty()) return joined;

  bool rooted = joined.front() == '/';
  std::vector<std::string_view> kept;
  std::string_view rest = joined;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(part);  // a relative path keeps its leading ".."; "/.." is "/"
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string KnownHostsFile(std::string_view dataDir) {
  return JoinSlashPath({dataDir, kKnownHostsDirName, kKnownHostsFileName});
}

Result<KnownHostsCheck> BuildHostKeyCallback(std::string_view dataDir) {
  std::string path = KnownHostsFile(dataDir);
  {
    FileDescriptor file(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (file.get() < 0) return SystemError("open", path, errno);
  }
  auto read = KnownHostsLookup::Read(path);
  if (!read) return read.error();
  auto lookup = std::make_shared<const KnownHostsLookup>(std::move(read.value()));
  ssh::HostKeyCallback callback = [lookup, path](const std::string& hostname,
                                                 const std::string& remote,
                                                 const ssh::HostKey& key) {
    return KnownHostsCallback(*lookup, path, hostname, remote, key);
  };
  return KnownHostsCheck{std::move(callback), std::move(lookup)};
}

Status KnownHostsCallback(const KnownHostsLookup& lookup, const std::string& knownHostsFile,
                          const std::string& hostname, const std::string& remote,
                          const ssh::HostKey& key) {
  HostKeyVerdict verdict = lookup.Check(hostname, remote, key);
  switch (verdict.status) {
    case HostKeyVerdict::Status::kOk:
      return {};
    case HostKeyVerdict::Status::kKeyError:
      if (verdict.known.empty()) {
        RecordHostKey(knownHostsFile, hostname, remote, key);
        return {};
      }
      return Error("the host key of " + hostname + " differs from the one recorded in " +
                   knownHostsFile + ": it presented " + key.type + ", recorded is " +
                   RecordedList(verdict.known));
    case HostKeyVerdict::Status::kRevoked:
    case HostKeyVerdict::Status::kError:
      break;
  }
  return Error(verdict.message);
}

void RecordHostKey(const std::string& knownHostsFile, const std::string& hostname,
                   const std::string& remote, const ssh::HostKey& key) {
  // Without the peer's entry, so a re-key or a second tunnel to the same host finds it.
  std::string line = HostEntry(hostname) + " " + key.type + " " + key.base64;
  if (!AddHostLine(line)) return;
  Status appended = AppendKnownHost(knownHostsFile, hostname, remote, key);
  if (!appended) {
    Log("cannot record the host key in " + knownHostsFile + ": " + appended.error().message());
    return;
  }
  Log("recorded the " + key.type + " host key of " + hostname + " as new");
}

Status AppendKnownHost(const std::string& knownHostsFile, const std::string& hostname,
                       const std::string& remote, const ssh::HostKey& key) {
  std::string hosts = HostEntry(hostname);
  if (!remote.empty()) {
    std::string peer = HostEntry(remote);
    if (peer != hosts) hosts += "," + peer;
  }
  if (hosts.empty() || HasBlankOrControl(hosts)) {
    return Error("cannot record the host key: bad host entry \"" + hosts + "\"");
  }
  if (key.type.empty() || key.base64.empty() || HasBlankOrControl(key.type) ||
      HasBlankOrControl(key.base64)) {
    return Error("cannot record the host key of " + hostname + ": malformed key");
  }
  std::string line = hosts + " " + key.type + " " + key.base64 + "\n";

  // Read as well as append: the last byte tells whether the file ends its last line.
  FileDescriptor file(
      ::open(knownHostsFile.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (file.get() < 0) return SystemError("open", knownHostsFile, errno);
  // Held until the close: another append of ours could otherwise be half-way through its line
  // when we look at the last byte. Where the file system has no locks we go on without.
  while (::flock(file.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  auto ended = EndsWithLineFeed(file.get(), knownHostsFile);
  if (!ended) return ended.error();
  // A hand-edited last line without its line feed would otherwise run into ours.
  if (!ended.value()) line.insert(line.begin(), '\n');
  // One write, so that lines appended at the same time never interleave.
  ssize_t written;
  do {
    written = ::write(file.get(), line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) return SystemError("write", knownHostsFile, errno);
  if (static_cast<std::size_t>(written) != line.size()) {
    return Error("write " + knownHostsFile + ": short write");
  }
  return {};
}

std::vector<std::string> HostKeyAlgorithms(const KnownHostsLookup& lookup,
                                           const std::string& address) {
  // No recorded key has an empty type, so this placeholder never matches one.
  HostKeyVerdict verdict = lookup.Check(address, "", ssh::HostKey{});
  if (verdict.status != HostKeyVerdict::Status::kKeyError) return {};
  std::sort(verdict.known.begin(), verdict.known.end(), [](const KnownKey& a, const KnownKey& b) {
    return a.file != b.file ? a.file < b.file : a.line < b.line;
  });
  std::vector<std::string> names;
  for (const auto& known : verdict.known) {
    if (std::find(names.begin(), names.end(), known.key.type) == names.end()) {
      names.push_back(known.key.type);
    }
  }
  return names;
}

}  // namespace cvn::hostkeys
