// HttpConnection: one HTTP exchange at a time with the management server, the distribution
// server (DS) or a download URL, on libcurl. It takes protocol, proxy and TLS settings from the
// server settings it is given (comms/ derives them from the server information), and what it
// reads of the records above it from the sources it is made with; it holds the credentials, the
// request headers and the last request and response. The download of a body to
// a file and the proxy of a request are units of their own (internal/filedownload.h, proxy.h).
//
// How the fields of the last exchange map onto libcurl: m_client is the exchange itself (a
// Transfer: its own multi handle and a new easy handle per request, never reused, so every
// request has a fresh transport and closes its connection); m_transport holds what the TLS
// contexts and the proxy of that exchange need while it runs (root store, client key pair);
// m_request holds the request's header list and body, which curl reads from while it sends;
// m_response points at m_client once a status and headers arrived (null otherwise), its body
// still unread. The callbacks and helpers live in internal/ (transfer, download, filedownload,
// proxy, tlssetup, handles) and urlbuild.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "qvutils/crypto/crypto.h"
#include "qvutils/errors/errors.h"

namespace qvutils::http {

class Transfer;
struct TlsSettings;

// Resource key (an encoded resource path or a full URL) -> the Last-Modified text last received.
using LastModified = std::unordered_map<std::string, std::string>;

// What a connection takes from the server information: the fields it reads, under their names
// there (the proxy password still encrypted with the install time as its salt key).
struct ServerSettings {
  std::string M_useProxyFromEnv;
  std::string M_isProxyNeeded;
  std::string M_proxyServerName;
  std::string M_proxyUsername;
  std::string M_proxyPassword;
  std::string M_qvInstallTime;
  std::string M_inSecureSkipVerify;
  std::string M_qvServerProtocol;
  std::string M_dsServerProtocol;
  std::string M_dsEnabled;
};

// The agent's identity parameters of a server URL.
struct AgentIdentity {
  std::string ResourceId;
  std::string UniqueValue;
};

// What a connection reads from the records above the package, given by whoever makes it (the
// library's floors keep the records out of reach here; comms/ hands over the process-wide ones):
// the settings of the current server information, which the metadata request takes afresh; the
// agent's identity, for the parameters of server URLs; and how a download is moved into place
// where rename cannot. An empty field reads as empty settings, no identity, and "mv -f" through
// the command runner.
struct Sources {
  std::function<ServerSettings()> CurrentServerInfo;
  std::function<AgentIdentity()> SystemDetails;
  // Moves a file where rename cannot: empty text when moved, else why not.
  std::function<std::string(const std::string& from, const std::string& to)> MoveFile;
};

// The proxy password from its stored standard Base64, blanks around it ignored; text that is not
// Base64 (a "=" before the end included) gives an empty password. Wiped by its owner.
[[nodiscard]] crypto::SecretText DecodeProxyPassword(std::string_view base64);

// Escapes a resource path for a server URL (see urlbuild.h).
[[nodiscard]] std::string UrlEncodePath(const std::string& path);
// "<pid> | <last path component of the program's first argument>".
[[nodiscard]] std::string getRunningProcessName();

struct HeadDetails {
  int64_t ContentLength = 0;
  std::string LastModified;
  bool AcceptsRanges = false;
};

class HttpConnection {
 public:
  explicit HttpConnection(Sources sources);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Settings.
  void InitSettings(const ServerSettings& info, bool isDs);
  void SetProtocol(const ServerSettings& info, bool isDs);
  void SetBasicAuthDetails(const std::string& user, std::string token);
  void SetClientCertificate(std::string encryptedKey, std::string encryptedCert, std::string saltKey);
  void SetRootCACertificate(std::shared_ptr<const crypto::CertPool> pool);
  void SetExcludeResourceId(bool exclude);
  void SetLastModifiedFilePtr(LastModified* map);
  void SetContentType(int code);
  void SetRangeHeader(int64_t start, int64_t end);
  // A Range belongs to the one address it was prepared for.
  void ClearRangeHeader();
  void SetLastFailureRemarks(const std::string& remarks);
  void CopyAuthTokenAndCertificate(const HttpConnection& other);
  [[nodiscard]] std::string SetServerPort(const std::string& plainPort, const std::string& securePort) const;
  // The identity parameters of the agent (from the connection's sources) appended to path.
  [[nodiscard]] std::string addResourceAndUniqueId(const std::string& path) const;

  // Requests: "No Error" 0 with a response, the x509 text 212, "HTTP Request failed" 213.
  [[nodiscard]] errors::Error SendData(const std::string& host, const std::string& port, const std::string& resource,
                                       std::string body);
  [[nodiscard]] errors::Error ReceiveData(const std::string& host, const std::string& port, const std::string& resource,
                                          int ifModifiedSinceMode);
  void ReceiveDataFromUrl(const std::string& url, const std::string& filePath, bool addKeys, int ifModifiedSinceMode);
  [[nodiscard]] HeadDetails GetDetailsUsingHeadRequest(const std::string& host, const std::string& port,
                                                       const std::string& resource, bool isDs);

  // Response access.
  [[nodiscard]] bool IsResponseReceived() const { return m_isResponseReceived; }
  [[nodiscard]] int GetResponseStatusCode() const;
  [[nodiscard]] std::string GetResponseStatus() const;
  [[nodiscard]] std::string GetResponseContentTypeHeader() const;
  [[nodiscard]] std::string GetRequestContentTypeHeader() const { return m_contentType; }
  [[nodiscard]] std::string GetResponseRangeHeader() const;
  [[nodiscard]] bool CheckIfProxyEnabled() const { return m_proxyMode != 0; }
  [[nodiscard]] std::string GetServerProtocol() const;
  // Reads the whole body into out; the bytes read before a failure stay there. False, with
  // nothing added, for a body over kMaxWholeFileSize (wholefile.h).
  [[nodiscard]] bool ReadResponseBody(std::string& out);
  // Streams the body into path + ".tmp" and renames it over path once complete. maxSize (0: no
  // limit) bounds the whole file, a resumed part included: a larger answer is refused, -1, with
  // the partial file removed and path left as it was.
  [[nodiscard]] int64_t ReadAndCopyResponseBodyToFile(const std::string& path, int64_t expectedSize, int64_t rateLimit,
                                                      bool resume, int64_t maxSize = 0);
  void CloseResponseBody();

  // What the last request carried, for its callers' logs and for tests.
  [[nodiscard]] const std::string& Url() const { return m_url; }
  [[nodiscard]] const std::string& Method() const { return m_method; }
  [[nodiscard]] const std::string& ResourceKey() const { return m_resourceKey; }
  [[nodiscard]] const std::unordered_map<std::string, std::string>& Headers() const { return m_headers; }
  [[nodiscard]] int ProxyMode() const { return m_proxyMode; }
  [[nodiscard]] bool InsecureSkipVerify() const { return m_insecureSkipVerify; }

 private:
  // The request's header list and body, which curl reads from while it sends.
  struct Request;

  // The common preparation: a new exchange with the connection header, time-outs, proxy and TLS.
  void prepare(const std::string& url);
  void applyProxy(const std::string& url);
  void addRequestHeaders();
  // Runs the exchange until the response headers; on failure records and logs the error text
  // (with displayUrl in place of the URL in what is logged) and returns it.
  [[nodiscard]] std::string send(const std::string& displayUrl);
  [[nodiscard]] errors::Error failureResult(const std::string& errorText) const;
  void storeLastModified();
  // The GET operations' common steps: If-Modified-Since, the ".gz" rule and the headers before
  // sending; the Last-Modified value and the status line after a response.
  void prepareGet(int ifModifiedSinceMode, const std::string& gzipResource);
  void finishGet();
  void applyGzipRule(const std::string& resource);

  Sources m_sources;
  bool m_keepAlive = false;
  int m_proxyMode = 0;
  bool m_isSecure = false;
  bool m_insecureSkipVerify = false;
  std::chrono::seconds m_connectTimeout{30};
  std::chrono::seconds m_readWriteTimeout{7200};
  std::string m_proxyServer;
  std::string m_proxyUser;
  crypto::SecretText m_proxyPassword;  // Base64, decrypted
  std::string m_proxyUrl;
  std::string m_authUser;
  crypto::SecretText m_authToken;
  LastModified* m_lastModified = nullptr;
  std::string m_protocol;
  std::string m_contentType;
  std::string m_ifModifiedSince;
  std::string m_method;
  std::string m_url;
  std::string m_resourceKey;
  std::unordered_map<std::string, std::string> m_headers;
  bool m_isResponseReceived = false;
  std::string m_clientKey;   // encrypted
  std::string m_clientCert;  // encrypted
  std::string m_saltKey;
  std::shared_ptr<const crypto::CertPool> m_rootCAs;
  std::unique_ptr<Transfer> m_client;
  std::unique_ptr<TlsSettings> m_transport;
  std::unique_ptr<Request> m_request;
  Transfer* m_response = nullptr;
  std::string m_acceptEncoding;
  bool m_excludeResourceId = false;
};

}  // namespace qvutils::http
