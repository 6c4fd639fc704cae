#include "qvutils/http/urlbuild.h"

#include <gtest/gtest.h>

#include <string>

namespace qvutils::http {
namespace {

struct TextCase {
  std::string in;
  std::string want;
};

TEST(UrlEncode, EscapesSegmentsAndKeepsSlashes) {
  const TextCase cases[] = {
      {"/data/My File.json", "/data/My%20File.json"},
      {"api/agent/report", "api/agent/report"},
      // Kept as they are in a path segment.
      {"a-b_c.d~e$f&g+h:i=j@k", "a-b_c.d~e$f&g+h:i=j@k"},
      // Escaped, upper-case hex; the slash comes back.
      {"x;y,z#w%", "x%3By%2Cz%23w%25"},
      {"dir/\xC3\xA9t\xC3\xA9.bin", "dir/%C3%A9t%C3%A9.bin"},
      // An escaped slash in the input is restored too, as the slash rule sees only the output.
      {"a%2Fb", "a%252Fb"},
      // A resource with a query is left as it is.
      {"/api/get?name=a b&x=/y", "/api/get?name=a b&x=/y"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UrlEncode(c.in), c.want);
  }
  EXPECT_EQ(PathEscape("a/b?c"), "a%2Fb%3Fc");
}

TEST(AddResourceAndUniqueId, JoinsWithQuestionMarkThenAmpersand) {
  struct Case {
    std::string path, resourceId, uniqueValue, want;
  };
  const Case cases[] = {
      {"api/upload", "", "u1", "api/upload?uniqueValue=u1"},
      {"api/upload", "77", "u1", "api/upload?ResourceID=77&uniqueValue=u1"},
      {"api/get?x=1", "77", "u1", "api/get?x=1&ResourceID=77&uniqueValue=u1"},
      {"api/get?x=1", "", "u1", "api/get?x=1&uniqueValue=u1"},
      // The unique value is escaped as a path segment; the resource id, which the server sends,
      // as a query value, so that it cannot add parameters of its own.
      {"p", "", "a b/c", "p?uniqueValue=a%20b%2Fc"},
      {"p", "12 &x=1", "u", "p?ResourceID=12+%26x%3D1&uniqueValue=u"},
      {"p?a=1", "7#f/", "u", "p?a=1&ResourceID=7%23f%2F&uniqueValue=u"},
      {"p", "", "", "p?uniqueValue="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.resourceId + " " + c.uniqueValue);
    EXPECT_EQ(AddResourceAndUniqueId(c.path, c.resourceId, c.uniqueValue), c.want);
  }
}

TEST(AddEncapikeyAndId, UserAndSeparator) {
  EXPECT_EQ(AddEncapikeyAndId("https://d/f.zip", "1", "tok%2B"), "?agentResourceIdentifier=1&encapiKey=tok%2B");
  EXPECT_EQ(AddEncapikeyAndId("https://d/f.zip?v=2", "", "tok"), "&encapiKey=tok");
}

TEST(RangeHeaderValue, OpenAndClosedRanges) {
  struct Case {
    int64_t start, end;
    std::string want;
  };
  const Case cases[] = {
      {1000, 0, "bytes=1000-"},
      {1000, 1999, "bytes=1000-1999"},
      {0, 0, "bytes=0-"},
      {0, -5, "bytes=0-"},
      {5000000000LL, 9000000000LL, "bytes=5000000000-9000000000"},  // beyond 32 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(RangeHeaderValue(c.start, c.end), c.want);
  }
}

TEST(ContentTypeForCode, Table) {
  const std::pair<int, std::string> cases[] = {
      {1, "application/json"},
      {5, "application/json"},
      {2, "application/xml"},
      {3, "application/zip"},
      {4, "application/octet-stream"},
      {0, ""},
      {6, ""},
      {-1, ""},
  };
  for (const auto& [code, want] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(ContentTypeForCode(code), want);
  }
}

TEST(CanonicalHeaderKey, Table) {
  const TextCase cases[] = {
      {"LastFailureRemarks", "Lastfailureremarks"},
      {"content-type", "Content-Type"},
      {"If-Modified-Since", "If-Modified-Since"},
      {"file-NAME", "File-Name"},
      {"range", "Range"},
      {"x--y", "X--Y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  }
}

TEST(DurationText, AsTheLogsShowIt) {
  EXPECT_EQ(DurationText(30), "30s");
  EXPECT_EQ(DurationText(90), "1m30s");
  EXPECT_EQ(DurationText(7200), "2h0m0s");
}

}  // namespace
}  // namespace qvutils::http
