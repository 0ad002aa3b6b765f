#include "hostkeys/known_hosts_file.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace cvn::hostkeys {

namespace {

constexpr std::string_view kSpace = " \t";
constexpr std::string_view kWhitespace = " \t\r\n\v\f";
constexpr std::string_view kHashPrefix = "|1|";
constexpr std::size_t kSha1Size = 20;

Error AddressError(std::string_view address, std::string_view why) {
  return Error("address " + std::string(address) + ": " + std::string(why));
}

std::string_view Trim(std::string_view s) {
  auto begin = s.find_first_not_of(kWhitespace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kWhitespace) - begin + 1);
}

// The first blank-separated word, and the rest without leading blanks.
std::string_view NextWord(std::string_view& rest) {
  auto end = rest.find_first_of(kSpace);
  std::string_view word = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : Trim(rest.substr(end));
  return word;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), Lower);
  return out;
}

// Glob match with * (any run) and ? (any one character); the pattern is lowered here, the
// text must already be lower case. Backtracks to the last * only, so it stays linear in
// practice even for hostile patterns.
bool GlobMatch(std::string_view text, std::string_view pattern) {
  std::size_t t = 0, p = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || Lower(pattern[p]) == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// OpenSSH's pattern list: a matching negated pattern rules the host out whatever else matches.
bool MatchesPatternList(std::string_view entry, std::string_view list) {
  bool positive = false;
  while (true) {
    auto comma = list.find(',');
    std::string_view pattern = list.substr(0, comma);
    bool negated = !pattern.empty() && pattern.front() == '!';
    if (negated) pattern.remove_prefix(1);
    if (GlobMatch(entry, pattern)) {
      if (negated) return false;
      positive = true;
    }
    if (comma == std::string_view::npos) return positive;
    list.remove_prefix(comma + 1);
  }
}

struct HashedName {
  std::string salt;
  std::string hash;
};

std::optional<HashedName> ParseHashedName(std::string_view name) {
  if (!name.starts_with(kHashPrefix)) return std::nullopt;
  name.remove_prefix(kHashPrefix.size());
  auto bar = name.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  auto salt = DecodeBase64(name.substr(0, bar));
  auto hash = DecodeBase64(name.substr(bar + 1));
  if (!salt || salt->empty() || !hash || hash->size() != kSha1Size) return std::nullopt;
  return HashedName{std::move(*salt), std::move(*hash)};
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &size);
  return std::string(reinterpret_cast<const char*>(out), size);
}

// The key type named inside an SSH wire-form public key, or nothing when the blob is not one.
std::optional<std::string> BlobKeyType(std::string_view blob) {
  if (blob.size() < 4) return std::nullopt;
  std::uint32_t size = 0;
  for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(blob[i]);
  if (size == 0 || size > blob.size() - 4) return std::nullopt;
  // A key has data after its type name.
  if (size == blob.size() - 4) return std::nullopt;
  return std::string(blob.substr(4, size));
}

Result<KnownHostsLine> ParseLine(std::string_view text) {
  KnownHostsLine line;
  std::string_view rest = text;
  if (rest.front() == '@') {
    std::string_view marker = NextWord(rest);
    if (marker == "@revoked") {
      line.marker = KnownHostsMarker::kRevoked;
    } else if (marker == "@cert-authority") {
      line.marker = KnownHostsMarker::kCertAuthority;
    } else {
      return Error("unknown marker " + std::string(marker));
    }
  }
  line.hosts = NextWord(rest);
  if (line.hosts.empty()) return Error("missing host pattern");
  line.key.type = NextWord(rest);
  if (line.key.type.empty()) return Error("missing key type");
  line.key.base64 = NextWord(rest);
  if (line.key.base64.empty()) return Error("missing key");
  // Whatever follows the key is a comment.
  auto blob = DecodeBase64(line.key.base64);
  if (!blob) return Error("the key is not valid Base64");
  auto blobType = BlobKeyType(*blob);
  if (!blobType) return Error("the key is not an SSH public key");
  if (*blobType != line.key.type) {
    return Error("key type " + line.key.type + " does not match the key's own type " + *blobType);
  }
  line.blob = std::move(*blob);
  if (line.hosts.front() == '|' && !ParseHashedName(line.hosts)) {
    return Error("malformed hashed host name");
  }
  return line;
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitAddress(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return AddressError(address, "missing port in address");
  std::string_view host;
  std::size_t hostEnd = 0;
  if (address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return AddressError(address, "missing ']' in address");
    if (close + 1 == address.size()) return AddressError(address, "missing port in address");
    if (close + 1 != colon) {
      return AddressError(address, address[close + 1] == ':' ? "too many colons in address"
                                                             : "missing port in address");
    }
    host = address.substr(1, close - 1);
    hostEnd = close + 1;
    if (address.find('[', 1) != std::string_view::npos) {
      return AddressError(address, "unexpected '[' in address");
    }
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return AddressError(address, "too many colons in address");
    }
    if (address.find('[') != std::string_view::npos) {
      return AddressError(address, "unexpected '[' in address");
    }
  }
  if (address.find(']', hostEnd) != std::string_view::npos) {
    return AddressError(address, "unexpected ']' in address");
  }
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

std::string HostEntry(std::string_view address) {
  auto split = SplitAddress(address);
  std::string host = split ? split->first : std::string(address);
  std::string port = split ? split->second : "22";
  if (port != "22") return "[" + host + "]:" + port;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

bool MatchesHost(const KnownHostsLine& line, std::string_view hostEntry) {
  std::string entry = Lowered(hostEntry);
  if (auto hashed = ParseHashedName(line.hosts))
    return HmacSha1(hashed->salt, entry) == hashed->hash;
  return MatchesPatternList(entry, line.hosts);
}

Result<std::vector<KnownHostsLine>> ParseKnownHosts(std::string_view text,
                                                    const std::string& file) {
  std::vector<KnownHostsLine> lines;
  int number = 0;
  while (!text.empty()) {
    ++number;
    auto end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    std::string_view trimmed = Trim(raw);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    auto line = ParseLine(trimmed);
    if (!line) {
      return Error("known hosts file " + file + ", line " + std::to_string(number) + ": " +
                   line.error().message());
    }
    line->file = file;
    line->line = number;
    lines.push_back(std::move(line.value()));
  }
  return lines;
}

Result<KnownHostsLookup> KnownHostsLookup::Read(const std::string& path) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "re"));
  if (!file) return Error("open " + path + ": " + std::strerror(errno));
  std::string text;
  char buffer[8192];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, n);
  if (std::ferror(file.get())) return Error("read " + path + ": " + std::strerror(errno));
  auto lines = ParseKnownHosts(text, path);
  if (!lines) return lines.error();
  return KnownHostsLookup(std::move(lines.value()));
}

HostKeyVerdict KnownHostsLookup::Check(const std::string& hostname, const std::string& remote,
                                       const ssh::HostKey& key) const {
  using Status = HostKeyVerdict::Status;
  auto blob = DecodeBase64(key.base64);
  if (blob && !blob->empty()) {
    // A revoked key is refused for every host, whatever hosts its line names.
    for (const auto& line : lines_) {
      if (line.marker == KnownHostsMarker::kRevoked && line.blob == *blob) {
        return {Status::kRevoked,
                {},
                "the " + key.type + " host key of " + (hostname.empty() ? remote : hostname) +
                    " is marked as revoked in " + line.file + ", line " +
                    std::to_string(line.line)};
      }
    }
  }

  const std::string& address = hostname.empty() ? remote : hostname;
  auto split = SplitAddress(address);
  if (!split) return {Status::kError, {}, "known hosts: " + split.error().message()};
  std::string entry = HostEntry(address);

  HostKeyVerdict verdict{Status::kKeyError, {}, {}};
  std::unordered_map<std::string, const KnownHostsLine*> firstByType;
  for (const auto& line : lines_) {
    // Certificate authorities vouch for certificates, never for a plain key.
    if (line.marker != KnownHostsMarker::kNone || !MatchesHost(line, entry)) continue;
    if (firstByType.emplace(line.key.type, &line).second) {
      verdict.known.push_back({line.key, line.file, line.line});
    }
  }
  auto found = firstByType.find(key.type);
  if (found != firstByType.end() && blob && found->second->blob == *blob) {
    return {Status::kOk, {}, {}};
  }
  return verdict;
}

std::string EncodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                      static_cast<unsigned char>(bytes[i + 1]) << 8 |
                      static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[v >> shift & 63]);
  }
  std::size_t left = bytes.size() - i;
  if (left > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(left == 2 ? kAlphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (int j = 0; j < 4; ++j) {
      int d = j >= 4 - pad ? 0 : value(text[i + j]);
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>(v >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

}  // namespace cvn::hostkeys
