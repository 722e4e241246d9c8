// Whether a text is an IP address as the C library reads one (inet_pton): four decimal
// numbers of 0 to 255 separated by dots, or an IPv6 address in any of its text forms, either
// optionally followed by "/" and a prefix length (0 to 32, or 0 to 128). Nothing else: no
// blank, no zone index ("fe80::1%eth0"), no leading zeros in the prefix, no host name.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace zorvane {

inline bool IsIPAddress(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::string_view address = text.substr(0, slash);
  // inet_pton reads up to a NUL: the text must hold none, and fit the longest address form.
  char c_text[INET6_ADDRSTRLEN];
  if (address.empty() || address.size() >= sizeof c_text ||
      address.find('\0') != std::string_view::npos) {
    return false;
  }
  std::copy(address.begin(), address.end(), c_text);
  c_text[address.size()] = '\0';
  unsigned char bytes[sizeof(in6_addr)];
  int longest_prefix = 0;
  if (::inet_pton(AF_INET, c_text, bytes) == 1) {
    longest_prefix = 32;
  } else if (::inet_pton(AF_INET6, c_text, bytes) == 1) {
    longest_prefix = 128;
  } else {
    return false;
  }
  if (slash == std::string_view::npos) return true;
  const std::string_view prefix = text.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 3 || (prefix.size() > 1 && prefix.front() == '0')) {
    return false;
  }
  int length = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return false;
    length = length * 10 + (c - '0');
  }
  return length <= longest_prefix;
}

}  // namespace zorvane
