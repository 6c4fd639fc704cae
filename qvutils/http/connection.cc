/*
 * Builds HTTP requests from stored settings, runs them on libcurl and hands out the answer.
 * SendData, ReceiveData, ReceiveDataFromUrl and GetDetailsUsingHeadRequest share one path: prepare
 * makes a fresh exchange, addRequestHeaders turns m_headers into curl's list, and send runs it and
 * points m_response at m_client when an answer arrives. The status getters and body readers then
 * work on m_response, which the next prepare clears. Protocol, proxy and credentials must be set
 * before a request, though the HEAD operation loads its own settings. Entries in m_headers stay
 * for later requests until they are overwritten or erased.
 */
#include "qvutils/http/connection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "qvutils/base/scopeguard.h"
#include "qvutils/base/wholefile.h"
#include "qvutils/http/internal/filedownload.h"
#include "qvutils/http/internal/handles.h"
#include "qvutils/http/internal/proxy.h"
#include "qvutils/http/internal/tlssetup.h"
#include "qvutils/http/internal/transfer.h"
#include "qvutils/http/urlbuild.h"
#include "qvutils/logger/accesslog.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/run.h"

namespace qvutils::http {

namespace {

using logger::log;

// Empty text means moved, as Sources::MoveFile requires. The -f keeps mv from asking before it
// overwrites an existing target.
std::string moveWithMv(const std::string& from, const std::string& to) {
  const CommandResult<std::string> moved = RunCommand("mv", {"-f", from, to});
  return moved ? std::string{} : moved.error().Message;
}

// Uses curl's effective URL, which after a redirect is the last one tried, so a certificate error
// names the host that was really contacted. Any step that fails gives empty text.
std::string hostOf(CURL* easy) {
  char* effective = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || !effective) return {};
  CurlUrl parsed = MakeCurlUrl();
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, effective, 0) != CURLUE_OK) return {};
  char* host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return {};
  // The text from curl_url_get belongs to its caller, unlike the effective URL above, which stays
  // with the easy handle.
  CurlText owned(host);
  std::string out = owned.get();
  // An IPv6 host comes back in brackets: "[::1]" becomes "::1". The size test leaves a bare "[]"
  // alone.
  if (out.size() > 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

std::string methodWord(const std::string& method) {
  if (method == "POST") return "Post";
  if (method == "HEAD") return "Head";
  return "Get";
}

// An empty search text would match at every position and the loop would never end, hence the early
// return. The search resumes behind the inserted text, so a replacement that contains the searched
// text is not replaced again: "ab" with "a" to "aa" gives "aab" and goes on at index 2.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string UrlEncodePath(const std::string& path) { return UrlEncode(path); }

std::string getRunningProcessName() {
  return errors::Recover("getRunningProcessName()", [] {
    std::string name = program_invocation_name ? program_invocation_name : "";
    const size_t slash = name.rfind('/');
    // "/opt/bin/agent" becomes "agent"; a name without a slash stays whole. With process id 4211
    // the result is "4211 | agent".
    if (slash != std::string::npos) name = name.substr(slash + 1);
    return std::to_string(getpid()) + " | " + name;
  });
}

// curl is given pointers into this object and makes no copies, so it must stay in place until the
// exchange is over. prepare replaces it for each request.
struct HttpConnection::Request {
  CurlHeaders Headers;
  std::string Body;
};

HttpConnection::HttpConnection(Sources sources)
    : m_sources(std::move(sources)), m_request(std::make_unique<Request>()) {
  // Only the move function gets a default here; the other two sources are tested for being empty
  // where they are called.
  if (!m_sources.MoveFile) m_sources.MoveFile = moveWithMv;
}

HttpConnection::~HttpConnection() {
  // The exchange first: curl may still point at the header list, the body and the TLS settings.
  m_response = nullptr;
  // Members are destroyed in reverse order of declaration, so without this reset m_request and
  // m_transport would go before the m_client that uses them.
  m_client.reset();
}

// The environment's proxy wins over a configured one, and a configured one is not used for the DS:
// with both settings at "yes" the mode is 2. The comparisons are exact, so "Yes" or "TRUE" counts
// as not set. Time-outs and the If-Modified-Since value go back to their defaults on each call.
void HttpConnection::InitSettings(const ServerSettings& info, bool isDs) {
  errors::Recover("HttpConnection.InitSettings()", [&] {
    m_keepAlive = false;
    m_insecureSkipVerify = false;
    if (info.M_useProxyFromEnv == "yes") {
      m_proxyMode = 2;
    } else if (info.M_isProxyNeeded == "yes" && !isDs) {
      m_proxyMode = 1;
      m_proxyServer = info.M_proxyServerName;
      m_proxyUser = info.M_proxyUsername;
      m_proxyPassword = crypto::DecryptWithSalt(info.M_proxyPassword, info.M_qvInstallTime);
      m_proxyUrl = m_proxyServer.empty() ? std::string() : "http://" + m_proxyServer;
      log().Println("Proxy Settings Initialized");
    } else {
      m_proxyMode = 0;
    }
    m_insecureSkipVerify = info.M_inSecureSkipVerify == "true";
    m_connectTimeout = std::chrono::seconds(30);
    m_readWriteTimeout = std::chrono::seconds(7200);
    m_ifModifiedSince = "0";
    log().Println("HTTP Connection Settings Initialized");
  });
}

// Only the exact text "https" makes the connection secure. Call this before SetServerPort and
// before SendData or ReceiveData, since the port choice, the URL and the TLS setup in prepare all
// depend on it.
void HttpConnection::SetProtocol(const ServerSettings& info, bool isDs) {
  m_protocol = isDs ? info.M_dsServerProtocol : info.M_qvServerProtocol;
  m_isSecure = m_protocol == "https";
  log().Println("Protocol Set :", m_protocol);
}

// An empty user means that no credentials are sent at all, whatever the token is; see
// addRequestHeaders.
void HttpConnection::SetBasicAuthDetails(const std::string& user, std::string token) {
  m_authUser = user;
  m_authToken = crypto::SecretText(std::move(token));
}

// The values are kept as given and turned into a key pair anew in every prepare. They are used
// only when both key and certificate are non-empty.
void HttpConnection::SetClientCertificate(std::string encryptedKey, std::string encryptedCert, std::string saltKey) {
  m_clientKey = std::move(encryptedKey);
  m_clientCert = std::move(encryptedCert);
  m_saltKey = std::move(saltKey);
}

void HttpConnection::SetRootCACertificate(std::shared_ptr<const crypto::CertPool> pool) { m_rootCAs = std::move(pool); }
void HttpConnection::SetExcludeResourceId(bool exclude) { m_excludeResourceId = exclude; }
// The map stays the caller's: it must outlive its use here, and GET requests both read from and
// write to it. Null turns the lookup and the storing off.
void HttpConnection::SetLastModifiedFilePtr(LastModified* map) { m_lastModified = map; }
void HttpConnection::SetContentType(int code) { m_contentType = ContentTypeForCode(code); }

// The header goes out with every later request until ClearRangeHeader is called, and while it is
// set addRequestHeaders does not ask for a compressed body.
void HttpConnection::SetRangeHeader(int64_t start, int64_t end) {
  m_headers["Range"] = RangeHeaderValue(start, end);
  log().Println("In setContentRangeHeader, Range :", m_headers["Range"]);
}

void HttpConnection::ClearRangeHeader() { m_headers.erase("Range"); }

void HttpConnection::SetLastFailureRemarks(const std::string& remarks) { m_headers["LastFailureRemarks"] = remarks; }

// User, token and root store are taken over even when they are empty. Key, certificate and salt
// move only as a set: if the other connection lacks a key or a certificate, this one keeps its own
// three values.
void HttpConnection::CopyAuthTokenAndCertificate(const HttpConnection& other) {
  m_authUser = other.m_authUser;
  m_authToken = crypto::SecretText(std::string(other.m_authToken.view()));
  m_rootCAs = other.m_rootCAs;
  if (!other.m_clientKey.empty() && !other.m_clientCert.empty()) {
    m_clientKey = other.m_clientKey;
    m_clientCert = other.m_clientCert;
    m_saltKey = other.m_saltKey;
  }
}

std::string HttpConnection::SetServerPort(const std::string& plainPort, const std::string& securePort) const {
  return m_isSecure ? securePort : plainPort;
}

std::string HttpConnection::addResourceAndUniqueId(const std::string& path) const {
  const AgentIdentity identity = m_sources.SystemDetails ? m_sources.SystemDetails() : AgentIdentity{};
  return AddResourceAndUniqueId(path, identity.ResourceId, identity.UniqueValue);
}

// Must run before a caller sets the method, body or headers of a request, because the new easy
// handle carries none of the previous options and m_request is emptied.
void HttpConnection::prepare(const std::string& url) {
  m_response = nullptr;
  m_isResponseReceived = false;
  // The assignment destroys the previous exchange here, before the request data and TLS settings
  // it may still point at are replaced below.
  m_client = std::make_unique<Transfer>();
  m_request = std::make_unique<Request>();
  m_transport = std::make_unique<TlsSettings>();
  CURL* easy = m_client->Easy();

  const std::string connection = m_keepAlive ? "keep-alive" : "close";
  m_headers["Connection"] = connection;
  // Makes curl act as the "close" header says: the connection is neither taken from an earlier
  // transfer nor kept for a later one.
  if (!m_keepAlive) {
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  }
  log().Println("Connection:", connection, "Header added");

  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_connectTimeout.count() * 1000));
  log().Println("Connect Time Out Added :", DurationText(m_connectTimeout.count()));

  applyProxy(url);
  RequireModernTls(easy);

  // A pair that cannot be loaded is logged and does not stop the request, which then goes on
  // without a client certificate.
  if (!m_clientKey.empty() && !m_clientCert.empty()) {
    errors::Result<ClientKeyPair> pair = LoadClientKeyPair(m_clientKey, m_clientCert, m_saltKey);
    if (!pair) {
      log().Println("Failed in keypair, Error: ", pair.error().Message);
    } else {
      m_transport->Pair = std::move(*pair);
    }
  }
  // Comes after the pair is loaded, since ApplyTls is handed the finished settings. They live in
  // m_transport because the exchange uses them while it runs.
  if (m_isSecure) {
    m_transport->Roots = m_rootCAs;
    ApplyTls(easy, *m_transport, m_insecureSkipVerify);
  }

  // This limit covers the whole transfer, the reading of the body included, and not each single
  // read. The default of 7200 seconds becomes 7200000 ms, which still fits a 32-bit long.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(m_readWriteTimeout.count() * 1000));
  log().Println("Read-Write Time Out Added :", DurationText(m_readWriteTimeout.count()));

  // The Connection header added above belongs to HTTP/1.1; HTTP/2 forbids it.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Only the web's two schemes, after a redirect too: a URL handed down by a server must not make
  // the client read a local file or speak another protocol.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  // An eleventh redirect fails the transfer, which send reports like any other error.
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // Keeps a proxy's answer to CONNECT away from the header handling, so it is not mixed with the
  // answer of the server itself.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  m_client->SetFollowRedirects(true);
}

void HttpConnection::applyProxy(const std::string& url) {
  ApplyProxy(m_client->Easy(), {m_proxyMode, m_proxyUrl, m_proxyUser, m_proxyPassword.view()}, url);
}

// Call it once all entries of m_headers are set; later changes do not reach the request. The
// entries are sorted because the map has no fixed order, which keeps requests and log lines the
// same from run to run.
void HttpConnection::addRequestHeaders() {
  std::vector<std::pair<std::string, std::string>> sorted(m_headers.begin(), m_headers.end());
  std::sort(sorted.begin(), sorted.end());
  CurlHeaders list;
  bool ok = true;
  for (const auto& [name, value] : sorted) {
    const std::string canonical = CanonicalHeaderKey(name);
    // "Name;" sends a header with an empty value; "Name: " would make curl drop it.
    const std::string line = value.empty() ? canonical + ";" : canonical + ": " + value;
    // AppendHeader stands on the left of && so that the remaining headers are still added after
    // one has failed.
    ok = AppendHeader(list, line.c_str()) && ok;
    // Cuts the logged value at the first "?", because ReceiveDataFromUrl appends key parameters to
    // this header: "/a.zip?x=1" is logged as "/a.zip". The full value is still sent.
    const std::string shown = canonical == "File-Name" ? value.substr(0, value.find('?')) : value;
    log().Println("Adding Header ", canonical, ":", shown);
  }
  // curl's own additions that this client never sends.
  ok = AppendHeader(list, "Accept:") && ok;
  // Without this, curl may announce a larger POST body with "Expect: 100-continue" and wait for an
  // interim answer before sending it.
  ok = AppendHeader(list, "Expect:") && ok;
  if (!ok) log().Println("Unable to add a request header: out of memory");
  CURL* easy = m_client->Easy();
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());
  // curl keeps only the pointer to the list, so the list has to outlive this function.
  m_request->Headers = std::move(list);
  // Passed as options and not as a header line, which keeps the token out of the header log above.
  // By default curl also withholds them when a redirect leads to another host.
  if (!m_authUser.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(easy, CURLOPT_USERNAME, m_authUser.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, m_authToken.c_str());
  }
  // Ask for a compressed body and undo it on arrival, unless the caller chose an encoding (a
  // ".gz" resource is passed on byte for byte) or asked for a range.
  if (m_method != "HEAD" && m_headers.find("Accept-Encoding") == m_headers.end() &&
      m_headers.find("Range") == m_headers.end()) {
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  }
}

// Expects m_url to be set and the headers to be added. Empty text means that an answer arrived,
// whatever its status: a 404 is a response too, and callers have to look at the status themselves.
std::string HttpConnection::send(const std::string& displayUrl) {
  CURL* easy = m_client->Easy();
  curl_easy_setopt(easy, CURLOPT_URL, m_url.c_str());
  if (m_client->Start()) {
    m_isResponseReceived = true;
    m_response = m_client.get();
    return {};
  }
  // The certificate text comes first because failureResult recognises such an error by its
  // wording; curl's own message is used only when there is none.
  std::string cause = CertificateErrorText(easy, m_client->Result(), hostOf(easy));
  if (cause.empty()) cause = m_client->ErrorText();
  std::string text = methodWord(m_method) + " \"" + m_url + "\": " + cause;
  // Runs over the finished text, so the URL is also replaced where the cause repeats it. The
  // returned text is the changed one as well.
  replaceAll(text, m_url, displayUrl);
  log().Println("Error while httpclient.do :", text);
  logger::AppendAccessLogRemarks("Error while httpclient.do : " + text);
  m_isResponseReceived = false;
  return text;
}

// Only an error that mentions "x509" keeps its text. Everything else becomes the general error,
// and its details are found only in the logs.
errors::Error HttpConnection::failureResult(const std::string& errorText) const {
  if (errorText.find("x509") != std::string::npos) return {errorText, errors::HttpsCertificateIssue.Code};
  return errors::HttpRequestFailed;
}

// Needs m_resourceKey, the key of the Last-Modified map, to be set already. Only mode 1 looks
// there; otherwise, or when nothing is stored, the current m_ifModifiedSince is sent, which is "0"
// after InitSettings.
void HttpConnection::prepareGet(int ifModifiedSinceMode, const std::string& gzipResource) {
  curl_easy_setopt(m_client->Easy(), CURLOPT_HTTPGET, 1L);
  if (ifModifiedSinceMode == 1 && m_lastModified) {
    const auto found = m_lastModified->find(m_resourceKey);
    if (found != m_lastModified->end() && !found->second.empty()) m_ifModifiedSince = found->second;
    log().Println("Got Local IfModifiedSinceFromFile :", m_resourceKey, ",", m_ifModifiedSince);
  }
  m_headers["If-Modified-Since"] = m_ifModifiedSince;
  // Has to precede addRequestHeaders: it adds entries to m_headers, and its Accept-Encoding
  // decides whether curl unpacks the body.
  applyGzipRule(gzipResource);
  addRequestHeaders();
}

// Call only after send has succeeded, since m_response is used here without a test.
void HttpConnection::finishGet() {
  storeLastModified();
  log().Println("Response Status :", m_response->StatusText());
}

void HttpConnection::storeLastModified() {
  if (!m_response || !m_lastModified) return;
  const std::vector<std::string> values = m_response->HeaderValues("Last-Modified");
  // With several values the first one counts. An answer without the header leaves the stored value
  // as it was.
  if (!values.empty()) (*m_lastModified)[m_resourceKey] = values.front();
}

// For a resource such as "logs.gz" the Accept-Encoding entry set here makes addRequestHeaders
// leave curl's own decoding off, so the file arrives still packed.
void HttpConnection::applyGzipRule(const std::string& resource) {
  if (!EndsWith(resource, ".gz")) return;
  m_contentType = "application/x-gzip";
  m_headers["Content-type"] = m_contentType;
  log().Println("Set Content-Type :", m_contentType);
  m_acceptEncoding = "application/x-gzip";
  m_headers["Accept-Encoding"] = m_acceptEncoding;
  log().Println("Set Accept-Encoding :", m_acceptEncoding);
}

errors::Error HttpConnection::SendData(const std::string& host, const std::string& port, const std::string& resource,
                                       std::string body) {
  // A fault is a failed request: no response, whatever the previous request left.
  m_isResponseReceived = false;
  m_response = nullptr;
  return errors::RecoverWith("HttpConnection.SendData()", errors::HttpRequestFailed, [&]() -> errors::Error {
    log().Println("Entered HttpConnection.SendData()");
    m_method = "POST";
    std::string path = UrlEncode(resource);
    if (!m_excludeResourceId) path = addResourceAndUniqueId(path);
    const std::string url = m_protocol + "://" + host + ":" + port + "/" + path;
    prepare(url);
    m_url = url;
    log().Println("Request URL :", m_url);
    if (!m_client->Easy()) {
      log().Println("Unable to create a New Request :", "out of memory");
      return errors::HttpRequestFailed;
    }
    // Must follow prepare, which replaces m_request. CURLOPT_POSTFIELDS does not copy, so the body
    // stays there while curl sends it.
    m_request->Body = std::move(body);
    CURL* easy = m_client->Easy();
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, m_request->Body.data());
    // The explicit size lets a body contain zero bytes; without it curl would measure the data as
    // a C string.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_request->Body.size()));
    m_headers["Content-type"] = m_contentType;
    log().Println("Set Content-Type :", m_contentType);
    addRequestHeaders();
    const std::string failure = send(m_url);
    if (!m_isResponseReceived) return failureResult(failure);
    return errors::NoError;
  });
}

errors::Error HttpConnection::ReceiveData(const std::string& host, const std::string& port, const std::string& resource,
                                          int ifModifiedSinceMode) {
  // A fault is a failed request: no response, whatever the previous request left.
  m_isResponseReceived = false;
  m_response = nullptr;
  return errors::RecoverWith("HttpConnection.ReceiveData()", errors::HttpRequestFailed, [&]() -> errors::Error {
    m_method = "GET";
    const std::string encoded = UrlEncode(resource);
    // The key leaves out the identity parameters, so the stored Last-Modified value does not
    // depend on them.
    m_resourceKey = encoded;
    const std::string path = m_excludeResourceId ? encoded : addResourceAndUniqueId(encoded);
    const std::string url = m_protocol + "://" + host + ":" + port + "/" + path;
    prepare(url);
    m_url = url;
    log().Println("Request URL :", m_url);
    if (!m_client->Easy()) {
      log().Println("Unable to create a New Request :", "out of memory");
      return errors::HttpRequestFailed;
    }
    prepareGet(ifModifiedSinceMode, encoded);
    const std::string failure = send(m_url);
    if (!m_isResponseReceived) return failureResult(failure);
    finishGet();
    return errors::NoError;
  });
}

// Returns nothing: callers learn from IsResponseReceived whether an answer came. With addKeys the
// user and token parameters are appended to the URL, and the Last-Modified value is kept under
// filePath; without it the URL is the key.
void HttpConnection::ReceiveDataFromUrl(const std::string& url, const std::string& filePath, bool addKeys,
                                        int ifModifiedSinceMode) {
  errors::Recover("HttpConnection.ReceiveDataFromUrl()", [&] {
    log().Println("Entered HttpConnection.ReceiveDataFromUrl()");
    m_method = "GET";
    std::string fullUrl = url;
    if (addKeys) {
      m_resourceKey = filePath;
      fullUrl += AddEncapikeyAndId(url, m_authUser, m_authToken.view());
      std::string fileName = filePath + AddEncapikeyAndId(filePath, m_authUser, m_authToken.view());
      // The header value always starts with a slash: "pkg/a.zip" is sent as "/pkg/a.zip" followed
      // by its parameters.
      if (fileName.empty() || fileName.front() != '/') fileName.insert(0, "/");
      m_headers["File-Name"] = std::move(fileName);
    } else {
      m_resourceKey = url;
    }
    prepare(fullUrl);
    log().Println("Request URL :", url);
    m_url = fullUrl;
    if (!m_client->Easy()) {
      log().Println("Unable to create a New Request :", "out of memory");
      return;
    }
    prepareGet(ifModifiedSinceMode, url);
    // The key parameters never reach the log: errors show the URL as it was passed in.
    (void)send(url);
    if (!m_isResponseReceived) return;
    finishGet();
  });
}

// Loads the settings afresh and applies them to this object, so protocol, proxy mode and time-outs
// set earlier are replaced for later requests too. A failed request and a status other than 200 or
// 206 both give empty details.
HeadDetails HttpConnection::GetDetailsUsingHeadRequest(const std::string& host, const std::string& port,
                                                       const std::string& resource, bool isDs) {
  return errors::Recover("HttpConnection.GetDetailsUsingHeadRequest()", [&]() -> HeadDetails {
    log().Println("Entered HttpConnection.GetDetailsUsingHeadRequest()");
    const ServerSettings info = m_sources.CurrentServerInfo ? m_sources.CurrentServerInfo() : ServerSettings{};
    InitSettings(info, isDs);
    SetProtocol(info, isDs);
    m_method = "HEAD";
    const std::string encoded = UrlEncode(resource);
    const std::string withIds = m_excludeResourceId ? encoded : addResourceAndUniqueId(encoded);
    // With an empty host the encoded resource itself serves as the URL, without protocol or port
    // being put in front.
    const std::string url = host.empty() ? withIds : m_protocol + "://" + host + ":" + port + "/" + withIds;
    prepare(url);
    m_url = url;
    log().Println("HEAD Request URL :", m_url);
    m_resourceKey = encoded;
    if (!m_client->Easy()) {
      log().Println("Unable to create a New Request :", "out of memory");
      return {};
    }
    // This option is what makes curl send HEAD; m_method only steers the header choice and the
    // error text.
    curl_easy_setopt(m_client->Easy(), CURLOPT_NOBODY, 1L);
    addRequestHeaders();

    logger::HttpAccessLogEntry entry;
    entry.Process = getRunningProcessName();
    entry.ServerName = host;
    entry.Port = port;
    entry.Protocol = m_protocol;
    entry.Proxy = CheckIfProxyEnabled() ? "Yes" : "No";
    entry.DsEnabled = info.M_dsEnabled;
    entry.IfModifiedSince = -1;
    entry.Request = "HEAD " + encoded;
    // The system clock gives the time of the log entry, while the steady clock measures the
    // latency, so a clock correction in between cannot distort it. The latency ends when the
    // headers arrive or the request fails.
    const auto when = std::chrono::system_clock::now();
    const auto started = std::chrono::steady_clock::now();
    const std::string failure = send(m_url);
    entry.Latency =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

    if (!m_isResponseReceived) {
      logger::SetAccessLogRemarks("Error while httpclient.do : " + failure);
      // Stands for every failed send, a refused connection included; the remarks carry the actual
      // cause.
      entry.Status = "Timeout";
      entry.Size = "0";
      logger::FormatHttpAccessLogMessage(std::move(entry), when);
      return {};
    }
    entry.Status = m_response->StatusText();
    entry.ContentType = GetResponseContentTypeHeader();
    const long status = m_response->StatusCode();
    // A 206 is possible when a Range header is still set, and Content-Length then describes that
    // part and not the whole resource.
    if (status == 200 || status == 206) {
      HeadDetails out;
      const std::string lengthText = m_response->FirstHeader("Content-Length");
      char* end = nullptr;
      errno = 0;
      const long long length = std::strtoll(lengthText.c_str(), &end, 10);
      // Accepts the length only if the whole text is a number in range: "1024" gives 1024, while
      // an empty text, "12x" or a number too large for long long gives 0. errno is cleared
      // beforehand because strtoll sets it only on failure.
      out.ContentLength = (errno == 0 && end && *end == '\0' && !lengthText.empty()) ? length : 0;
      log().Println("Got Content-Length :", out.ContentLength);
      const std::string acceptRanges = m_response->FirstHeader("Accept-Ranges");
      out.LastModified = m_response->FirstHeader("Last-Modified");
      logger::SetAccessLogRemarks("Successfully Got the MetaInformation. Accept Ranges : " + acceptRanges +
                                  " Last Modified in Server on : " + out.LastModified);
      entry.Size = lengthText;
      logger::FormatHttpAccessLogMessage(std::move(entry), when);
      // Only the exact value "bytes" counts; "none" or a missing header means no ranges.
      out.AcceptsRanges = acceptRanges == "bytes";
      return out;
    }
    logger::SetAccessLogRemarks("Unable To Get Content-Length.");
    entry.Size = "0";
    logger::FormatHttpAccessLogMessage(std::move(entry), when);
    log().Println("Unable to Get Content-Length. Returning 0");
    return {};
  });
}

// Without a response this gives 202, which a server could also have sent, so check
// IsResponseReceived to tell the two apart.
int HttpConnection::GetResponseStatusCode() const {
  return m_response ? static_cast<int>(m_response->StatusCode()) : 202;
}

std::string HttpConnection::GetResponseStatus() const { return m_response ? m_response->StatusText() : std::string(); }

// Repeated headers are joined: "text/html" and "text/plain" give "text/html, text/plain".
std::string HttpConnection::GetResponseContentTypeHeader() const {
  if (!m_response) return {};
  std::string out;
  for (const std::string& value : m_response->HeaderValues("Content-Type")) {
    if (!out.empty()) out += ", ";
    out += value;
  }
  return out;
}

// Reads the request's own headers: this is the range asked for, not a Content-Range from the
// server.
std::string HttpConnection::GetResponseRangeHeader() const {
  const auto found = m_headers.find("Range");
  return found == m_headers.end() ? std::string() : found->second;
}

std::string HttpConnection::GetServerProtocol() const {
  return errors::Recover("GetServerProtocol()", [&] { return m_protocol; });
}

// Appends to out, and the size limit counts only the bytes added by this call. Without a response
// it returns true and leaves out untouched; after a read error it logs the error and still returns
// true.
bool HttpConnection::ReadResponseBody(std::string& out) {
  return errors::Recover("HttpConnection.ReadResponseBody()", [&] {
    if (!m_response) return true;
    const size_t before = out.size();
    char chunk[64 * 1024];
    while (true) {
      const int64_t got = m_response->Read(chunk, sizeof chunk);
      if (got > 0) {
        // An answer kept in memory is bounded as a whole-file read is: a peer must not be able to
        // exhaust the address space of a 32-bit process.
        if (out.size() - before + static_cast<size_t>(got) > static_cast<size_t>(kMaxWholeFileSize)) {
          log().Println("Response Body larger than", kMaxWholeFileSize, "bytes. Not read.");
          // Cuts off only what this call added, so the caller's earlier content survives.
          out.resize(before);
          m_response->Close();
          return false;
        }
        out.append(chunk, static_cast<size_t>(got));
        continue;
      }
      if (got < 0) log().Println("Error Reading the Response Body :", m_response->ErrorText());
      break;
    }
    log().Println("Number of Bytes Read :", static_cast<int64_t>(out.size() - before));
    return true;
  });
}

// The resume flag goes only to the copying and sets no Range; to continue a partial file,
// SetRangeHeader must have been called before the request was sent.
int64_t HttpConnection::ReadAndCopyResponseBodyToFile(const std::string& path, int64_t expectedSize, int64_t rateLimit,
                                                      bool resume, int64_t maxSize) {
  return errors::Recover("HttpConnection.ReadAndCopyResponseBodyToFile()", [&]() -> int64_t {
    log().Printf("File Path: %v\tContent Length: %v\tThrottle Limit: %v\tResume Download: %v\tHeader: %v", path,
                 expectedSize, rateLimit, resume, GetResponseRangeHeader());
    return CopyBodyToFile(m_response, {path, expectedSize, rateLimit, resume, maxSize}, m_sources.MoveFile);
  });
}

// Does nothing unless a response was received. m_response stays set, so the getters go on asking
// this exchange until the next request.
void HttpConnection::CloseResponseBody() {
  errors::Recover("HttpConnection.CloseResponseBody()", [&] {
    if (!m_isResponseReceived || !m_response) return;
    log().Println("Response Received, So closing connection");
    m_response->Finish();
  });
}

}  // namespace qvutils::http
