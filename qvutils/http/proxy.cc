// The proxy of one request and the proxy password's Base64: what a request's easy handle is
// told, and the log lines that say it without the credentials.
#include "qvutils/http/internal/proxy.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "qvutils/http/connection.h"
#include "qvutils/logger/logger.h"

namespace qvutils::http {

namespace {

using logger::log;

// The proxy URL as it may be logged: any user name or password in it left out.
std::string withoutCredentials(const std::string& url) {
  CurlUrl parsed = MakeCurlUrl();
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return url.find('@') == std::string::npos ? url : "<proxy URL not shown>";
  }
  curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0);
  char* text = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return "<proxy URL not shown>";
  CurlText owned(text);
  return owned.get();
}

std::string environmentValue(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

std::string schemeOf(const std::string& url) {
  const size_t colon = url.find("://");
  std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme;
}

}  // namespace

crypto::SecretText DecodeProxyPassword(std::string_view text) {
  // A setting written by hand often ends in a newline: blanks around the text are not part of it.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.empty() || text.size() % 4 != 0) return {};
  size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  // Padding only at the very end; "=" anywhere else is not Base64.
  if (text.substr(0, text.size() - padding).find('=') != std::string_view::npos) return {};
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) < padding) {
    OPENSSL_cleanse(out.data(), out.size());
    return {};
  }
  crypto::SecretText secret(out.substr(0, static_cast<size_t>(n) - padding));
  OPENSSL_cleanse(out.data(), out.size());
  return secret;
}

void ApplyProxy(CURL* easy, const ProxySettings& proxy, const std::string& url) {
  if (proxy.Mode == 2) {
    // Set here rather than left to curl, which ignores an upper-case HTTP_PROXY.
    const std::string fromEnvironment = schemeOf(url) == "https" ? environmentValue("HTTPS_PROXY", "https_proxy")
                                                                 : environmentValue("HTTP_PROXY", "http_proxy");
    curl_easy_setopt(easy, CURLOPT_PROXY, fromEnvironment.c_str());
    const std::string noProxy = environmentValue("NO_PROXY", "no_proxy");
    if (!noProxy.empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
    log().Println("Proxy taken from the Environment, if exists.");
    return;
  }
  if (proxy.Mode == 1) {
    CurlUrl parsed = MakeCurlUrl();
    const CURLUcode rc =
        parsed ? curl_url_set(parsed.get(), CURLUPART_URL, proxy.Url.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
    if (rc != CURLUE_OK) {
      log().Println("Unable to parse the Proxy URL :", std::string(curl_url_strerror(rc)));
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
      return;
    }
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.Url.c_str());
    if (!proxy.User.empty() && !proxy.Password.empty()) {
      crypto::SecretText password = DecodeProxyPassword(proxy.Password);
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy.User.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, password.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
    log().Println("Proxy Enable:", proxy.Mode);
    log().Println("Proxy URL:", withoutCredentials(proxy.Url));
    return;
  }
  // Not even the environment's proxy.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  log().Println("No proxy.");
}

}  // namespace qvutils::http
