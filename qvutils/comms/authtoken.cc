// What every request is equipped with before it goes out: the root certificates it trusts, the
// agent's client certificate (enrolling for one when the files or the resource id are missing),
// and the basic-auth token taken from the authentication properties (fetched from the server
// when they are missing).
#include "qvutils/comms/authtoken.h"

#include <string>
#include <utility>

#include "qvutils/base/scopeguard.h"
#include "qvutils/base/wholefile.h"
#include "qvutils/comms/clientcert.h"
#include "qvutils/comms/connectionsettings.h"
#include "qvutils/comms/internal/httpgetter.h"
#include "qvutils/comms/internal/httpsender.h"
#include "qvutils/crypto/authprops.h"
#include "qvutils/crypto/crypto.h"
#include "qvutils/http/urlbuild.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/agentpaths.h"
#include "qvutils/store/files.h"
#include "qvutils/store/json.h"
#include "qvutils/store/serverinfofiles.h"
#include "qvutils/urlparser/urlparser.h"

namespace qvutils {

namespace {

using logger::CommonLogger;

constexpr const char* kAuthPropsServlet = "servlets/agentAuthPropsRequest?";
constexpr const char* kCsrSigningServlet = "ClientCSRSigningServlet";
constexpr const char* kAuthUser = "1";

// Both files, still encrypted: the connection decrypts them only when it builds its TLS settings.
void giveClientCertificate(http::HttpConnection& connection) {
  auto text = [](const std::string& path) {
    const std::vector<uint8_t> read = ReadFileAsBytes(path).value_or(std::vector<uint8_t>{});
    return std::string(read.begin(), read.end());
  };
  connection.SetClientCertificate(text(Paths().PrivateKeyFile), text(Paths().ClientCertificateFile),
                                  CurrentServerInfoCopy().M_qvInstallTime);
}

// False, with the connection's credentials left as they were, when the properties give no token
// (a damaged or foreign file, or a setting that cannot decrypt it).
bool setCredentials(http::HttpConnection& connection, const crypto::AuthPropsDetails& props) {
  crypto::SecretText token = crypto::DecryptAuthToken(crypto::FetchMasterKey(), props.M_value1, props.M_value2, "");
  if (token.empty()) return false;
  // The copy is moved into the connection's wiped storage.
  connection.SetBasicAuthDetails(kAuthUser, std::string(token.view()));
  return true;
}

// The servlet's form: keys in byte order, each key and value escaped as a URL query component.
std::string authPropsPath(const agentdetails::ServerInfo& info) {
  return kAuthPropsServlet + urlparser::EncodeQuery({
                                 {"BranchName", info.M_remoteOfficeName},
                                 {"Branchid", info.M_remoteOfficeId},
                                 {"ComputerName", SystemDetailsRecord().M_localMachineName},
                                 {"CustomerId", info.M_qvCustomerId},
                                 {"DomainName", info.M_domainNetbiosName},
                                 {"MSPName", info.M_qvMspName},
                             });
}

// Fetches "auth-props.json" with the request marked as one for the management server itself,
// so that a routed agent asks the DS addresses on the management server's port.
errors::Error fetchAuthProps(http::HttpConnection& connection, const std::string& path,
                             const RequestFollowUp& followUp) {
  const std::string remembered = WithCurrentServerInfo(
      [](agentdetails::ServerInfo& info) { return std::exchange(info.M_isReceiveFromServer, "true"); });
  auto restore = OnExit([&remembered] {
    WithCurrentServerInfo([&remembered](agentdetails::ServerInfo& info) { info.M_isReceiveFromServer = remembered; });
  });
  return RunDownloadWithFollowUp(followUp, [&] {
    return IterateReceiveAndWrite(connection, path, Paths().AuthPropsFile, 0, nullptr, false, kMaxWholeFileSize);
  });
}

}  // namespace

void loadRootCert(http::HttpConnection& connection) {
  errors::Result<std::shared_ptr<const crypto::CertPool>> roots = crypto::LoadCACertFromFile(
      Paths().CertificatesDir + kServerRootCertName, Paths().CertificatesDir + kDsRootCertName);
  if (!roots) CommonLogger().Println("Error in Loading CA certificate ", roots.error());
  connection.SetRootCACertificate(roots.value_or(nullptr));
  CommonLogger().Println("Exiting loadRootCert");
}

errors::Error loadClientCertificate(http::HttpConnection& connection, const RequestFollowUp& followUp) {
  const bool haveFiles = IsPathExists(Paths().PrivateKeyFile) && IsPathExists(Paths().ClientCertificateFile);
  if (!haveFiles || SystemDetailsRecord().M_qvAgentResourceId.empty()) {
    const std::string body = GenerateCsrData();
    CommonLogger().Println("Exclude Resource Id:", true);
    connection.SetExcludeResourceId(true);
    SetAuthTokenFromServerInfo(connection, CurrentServerInfoCopy());
    std::string answer;
    errors::Error sent;
    {
      auto include = OnExit([&connection] {
        CommonLogger().Println("Exclude Resource Id:", false);
        connection.SetExcludeResourceId(false);
      });
      sent = RunWithOneRepeat(followUp.Recover, [&] {
        return IterateSendAndReadResponse(connection, kCsrSigningServlet, http::kContentJson, body, answer);
      });
    }
    if (!sent.Ok() || answer.empty()) {
      CommonLogger().Println(!sent.Ok() ? "Unable to get the Client Certificate from Servlet."
                                        : "Empty certificate response from server");
      return errors::ClientCertificateUnavailable;
    }
    if (!ExtractClientCert(answer).Ok()) {
      CommonLogger().Println("Unable to Extract Client Certificate from Response.");
      return errors::ClientCertificateUnavailable;
    }
  }
  giveClientCertificate(connection);
  CommonLogger().Println("Successfully loaded Client Certificate.");
  return errors::NoError;
}

errors::Error GetAuthTokenAndCertificate(http::HttpConnection& connection, const RequestFollowUp& followUp) {
  loadRootCert(connection);
  // Without the master key the stored credentials read as empty, as damaged ones would. They are
  // the whole agent's and sound: nothing is enrolled, fetched or removed (the reason is logged
  // once by the crypto layer).
  if (errors::Error key = crypto::CheckMasterKey(); !key.Ok()) return key;
  (void)loadClientCertificate(connection, followUp);

  const std::string& authPropsFile = Paths().AuthPropsFile;
  crypto::AuthPropsDetails props;
  if (IsPathExists(authPropsFile) && !SystemDetailsRecord().M_qvAgentResourceId.empty()) {
    (void)ReadJsonFileNoPrint(authPropsFile, props);
    if (setCredentials(connection, props)) {
      CommonLogger().Println("Successfully got authtoken.");
      return errors::NoError;
    }
    // An empty password would be sent until some server refused it: fetch the file again now.
    CommonLogger().Println("Auth token cannot be read from the Auth-Props file. Getting it again.");
    RemoveDirectoryWithContents(authPropsFile);
  }
  const agentdetails::ServerInfo info = CurrentServerInfoCopy();
  const std::string path = authPropsPath(info);
  SetAuthTokenFromServerInfo(connection, info);
  if (!fetchAuthProps(connection, path, followUp).Ok()) {
    CommonLogger().Println("Unable to get the Agent Auth Details from Servlet.");
    return errors::AuthTokenUnavailable;
  }
  props = crypto::AuthPropsDetails{};
  (void)ReadJsonFileNoPrint(authPropsFile, props);
  std::string& resourceId = SystemDetailsRecord().M_qvAgentResourceId;
  if (!props.M_resourceId.empty() && props.M_resourceId != resourceId) {
    // Known from now on for this process only; SystemDetails.json is not rewritten.
    resourceId = props.M_resourceId;
    CommonLogger().Println("Got Resource ID:", resourceId);
  }
  if (!setCredentials(connection, props)) {
    // Of no use to the next request either: it fetches the file again.
    CommonLogger().Println("Auth token cannot be read from the Auth-Props file sent by the server.");
    RemoveDirectoryWithContents(authPropsFile);
    return errors::AuthTokenUnavailable;
  }
  CommonLogger().Println("Successfully got authtoken.");
  return errors::NoError;
}

}  // namespace qvutils
