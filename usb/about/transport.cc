#include "usb/about/transport.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <sstream>

namespace qvabout {

std::vector<Component> TransportComponents() {
  std::vector<Component> out;
  // OpenSSL's own text starts with its name ("OpenSSL 3.0.17 1 Jul 2025").
  std::string openssl = OpenSSL_version(OPENSSL_VERSION);
  const std::string prefix = "OpenSSL ";
  if (openssl.compare(0, prefix.size(), prefix) == 0) openssl.erase(0, prefix.size());
  out.push_back({"OpenSSL", openssl});

  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  out.push_back({"libcurl", curl->version});
  if (curl->ares != nullptr && *curl->ares != '\0') out.push_back({"c-ares", curl->ares});
  // The rest of what libcurl was built with, as libcurl itself names it: "libcurl/7.88.1
  // OpenSSL/3.0.17 zlib/1.2.13 ... libpsl/0.21.2 (+libidn2/2.3.3) ... OpenLDAP/2.5.13". The
  // bracketed words say what a library uses, not what is built in.
  std::istringstream words(curl_version());
  for (std::string word; words >> word;) {
    const size_t slash = word.find('/');
    if (word.front() == '(' || slash == std::string::npos || slash == 0 || slash + 1 == word.size()) continue;
    Component c{word.substr(0, slash), word.substr(slash + 1)};
    bool listed = false;
    for (const Component& known : out) listed = listed || known.Name == c.Name;
    if (!listed) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace qvabout
