// The proxy of one request: none, the configured one with its credentials (never logged), or the
// process environment's, set on the request's easy handle with the log lines that say which.
#pragma once

#include <string>
#include <string_view>

#include "qvutils/http/internal/handles.h"

namespace qvutils::http {

struct ProxySettings {
  int Mode = 0;  // 0 none, 1 the configured proxy, 2 the environment's
  const std::string& Url;
  const std::string& User;
  std::string_view Password;  // standard Base64, as the settings hold it
};

// Sets the proxy of the request to url on easy.
void ApplyProxy(CURL* easy, const ProxySettings& proxy, const std::string& url);

}  // namespace qvutils::http
