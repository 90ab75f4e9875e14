#include "tools/updater/engine/proxy.h"

#include "tools/updater/engine/download.h"

namespace {

// The settings store keeps protocol names in a 256-byte buffer.
constexpr size_t kProtocolNameCapacity = 255;

std::string lowercaseProtocol(std::string text) {
  if (text.size() > kProtocolNameCapacity) text.resize(kProtocolNameCapacity);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The address of the "http" entry of a protocol list, or empty.
std::string httpEntryOf(std::string_view list) {
  for (int32_t n = 0;; ++n) {
    std::string entry = splitField(list, ';', n);
    if (entry.empty()) return std::string();
    if (lowercaseProtocol(splitField(entry, '=', 0)) == "http") return splitField(entry, '=', 1);
  }
}

}  // namespace

ProxyAddress parseProxyServer(std::string_view text) {
  std::string address =
      text.find('=') != std::string_view::npos ? httpEntryOf(text) : std::string(text);
  ProxyAddress result;
  if (address.empty()) return result;
  if (address.find(':') == std::string::npos) {
    result.host = address;
    result.port = 8080;
  } else {
    result.host = splitField(address, ':', 0);
    result.port = decimalPrefix(splitField(address, ':', 1));
  }
  return result;
}
