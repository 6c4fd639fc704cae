// Owned libcurl handles: each C handle of the HTTP code lives in a unique_ptr that frees it with
// libcurl's own function on every way out, so no easy handle, multi handle or header list leaks.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace qvutils::http {

struct CurlEasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlMultiFree {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct CurlSlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlUrlFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct CurlTextFree {
  void operator()(char* text) const { curl_free(text); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiFree>;
// A header list; append with AppendHeader so the list is never lost when curl_slist_append fails.
using CurlHeaders = std::unique_ptr<curl_slist, CurlSlistFree>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;
// Text that libcurl allocated (curl_easy_escape, curl_url_get, ...).
using CurlText = std::unique_ptr<char, CurlTextFree>;

[[nodiscard]] inline CurlEasy MakeCurlEasy() { return CurlEasy(curl_easy_init()); }
[[nodiscard]] inline CurlMulti MakeCurlMulti() { return CurlMulti(curl_multi_init()); }
[[nodiscard]] inline CurlUrl MakeCurlUrl() { return CurlUrl(curl_url()); }

// Appends one "Name: value" line. On failure the list is kept as it was and false is returned
// (curl_slist_append returns null then, and the caller would otherwise lose the whole list).
[[nodiscard]] inline bool AppendHeader(CurlHeaders& headers, const char* line) {
  curl_slist* grown = curl_slist_append(headers.get(), line);
  if (!grown) return false;
  (void)headers.release();  // grown is the same list, now one entry longer
  headers.reset(grown);
  return true;
}

}  // namespace qvutils::http
