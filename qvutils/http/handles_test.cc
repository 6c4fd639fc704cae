/*
 * Tests that the owning wrappers around libcurl's easy, multi, URL, text and header-list objects
 * hand over and release what they hold: a move leaves the source empty, and so does a plain reset.
 * No transfer is performed.
 */
#include "qvutils/http/internal/handles.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qvutils::http {
namespace {

std::vector<std::string> Lines(const CurlHeaders& headers) {
  // An empty list is a null pointer, so the loop is skipped and the result is empty.
  std::vector<std::string> out;
  for (const curl_slist* at = headers.get(); at; at = at->next) out.emplace_back(at->data);
  return out;
}

// The handles are made, handed on and dropped without leaking (the ASan build checks the frees).
TEST(CurlHandles, MakeMoveAndReset) {
  CurlEasy easy = MakeCurlEasy();
  ASSERT_TRUE(easy);
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_URL, "https://qvserver.example.net/"), CURLE_OK);
  CurlEasy moved = std::move(easy);
  EXPECT_FALSE(easy);
  // This text stays owned by the easy handle: it must not be freed here, nor read after the reset
  // below.
  char* url = nullptr;
  ASSERT_EQ(curl_easy_getinfo(moved.get(), CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
  EXPECT_STREQ(url, "https://qvserver.example.net/");
  moved.reset(curl_easy_duphandle(moved.get()));  // frees the first, keeps its copy
  EXPECT_TRUE(moved);

  CurlMulti multi = MakeCurlMulti();
  ASSERT_TRUE(multi);
  multi.reset();
  EXPECT_FALSE(multi);

  // Length 0 makes libcurl measure the text itself.
  CurlText escaped(curl_easy_escape(moved.get(), "a b&c", 0));
  ASSERT_TRUE(escaped);
  EXPECT_STREQ(escaped.get(), "a%20b%26c");

  CurlUrl parsed = MakeCurlUrl();
  ASSERT_EQ(curl_url_set(parsed.get(), CURLUPART_URL, "https://ds.example.net:8443/x", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0), CURLUE_OK);
  // The caller must free the host text, so CurlText takes it over; port 8443 is a separate part.
  CurlText ownedHost(host);
  EXPECT_STREQ(ownedHost.get(), "ds.example.net");
}

TEST(CurlHandles, HeaderListGrowsAndMoves) {
  CurlHeaders headers;
  ASSERT_TRUE(AppendHeader(headers, "Content-Type: application/json"));
  ASSERT_TRUE(AppendHeader(headers, "Range: bytes=0-99"));
  EXPECT_EQ(Lines(headers), (std::vector<std::string>{"Content-Type: application/json", "Range: bytes=0-99"}));
  CurlHeaders moved = std::move(headers);
  EXPECT_FALSE(headers);
  EXPECT_EQ(Lines(moved).size(), 2u);
  moved.reset();
  EXPECT_TRUE(Lines(moved).empty());
}

}  // namespace
}  // namespace qvutils::http
