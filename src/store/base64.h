#pragma once

#include <sodium.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::store {

inline std::string ToBase64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// False for anything but canonical Base64.
inline bool FromBase64(std::string_view text, std::vector<unsigned char>& out) {
  out.clear();
  if (text.empty()) return true;
  out.resize(text.size());
  std::size_t size = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return false;
  }
  out.resize(size);
  return true;
}

}  // namespace cvn::store
