// The certificate unit: the short codes of TLS failures, their record in the server information,
// and the recovery that fetches a root certificate again before a failed request runs once more.
#include "qvutils/certificate.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "qvutils/agentpaths.h"
#include "qvutils/files.h"
#include "qvutils/httpgetter.h"
#include "qvutils/json.h"
#include "qvutils/logger/logger.h"
#include "qvutils/serverinfofiles.h"

namespace qvutils {

namespace {

using logger::log;

constexpr const char* kServerRootCertName = "VADuziVE-Server.crt";
constexpr const char* kDsRootCertName = "VADuziVE.crt";

// Each root certificate is fetched again at most once per process, so a failing request is
// repeated at most once per target.
std::atomic<bool> serverRootCertRefetched{false};
std::atomic<bool> dsRootCertRefetched{false};

bool contains(const std::string& text, const char* phrase) { return text.find(phrase) != std::string::npos; }

}  // namespace

std::string SetCertErrorCode(const std::string& errorText) {
  log().Println("Entered qvutils.SetCertErrorCode()");
  std::string text = errorText;
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  if (contains(text, "incompatible")) return "001";
  if (contains(text, "certificate signed by unknown authority")) return "002";
  if (contains(text, "expired")) return "003";
  if (contains(text, "not a valid hostname") || contains(text, "doesn't contain any ip sans") ||
      contains(text, "not valid for any names") ||
      (contains(text, "certificate is valid for") && contains(text, "not"))) {
    return "004";
  }
  return "005";
}

void UpdateCertErrorCode(const std::string& target, const std::string& code) {
  errors::Recover("Certificate.UpdateCertErrorCode()", [&] {
    const bool ds = target == "yes";
    const std::string stored = ds ? "93" + code : "92" + code;
    const bool unchanged = WithCurrentServerInfo([&](const agentdetails::ServerInfo& info) {
      return (ds ? info.M_dsCertErrorCode : info.M_qvCertErrorCode) == stored;
    });
    if (unchanged) return;
    log().Println("Updating certificate error code in server info file");
    agentdetails::ServerInfo record;
    const errors::Error read = ReadJsonFileNoPrint(Paths().ServerInfoFile, record);
    const std::string value = code.empty() ? std::string() : stored;
    log().Println(ds ? "Updating dsCertErrorCode : " : "Updating qvCertErrorCode : ", value);
    WithCurrentServerInfo([&](agentdetails::ServerInfo& info) {
      (ds ? info.M_dsCertErrorCode : info.M_qvCertErrorCode) = value;
    });
    // A record that could not be read would replace the whole file with this one field.
    if (!read.Ok()) {
      log().Println("Server Info file could not be read. Not updating it :", read.Message);
      return;
    }
    (ds ? record.M_dsCertErrorCode : record.M_qvCertErrorCode) = value;
    UpdateJsonFileNoPrint(Paths().ServerInfoFile, record);
  });
}

errors::Error ReDownloadCertificateAndUpdateErrorCode(const std::string& target, const std::string& code) {
  log().Println("Entered qvutils.ReDownloadCertificateAndUpdateErrorCode()");
  // A fault fetched nothing: no reason to repeat the failed request.
  errors::Error result = errors::RecoverWith("Certificate.ReinstallCertificate()", errors::UnknownPanic,
                                             [&]() -> errors::Error {
    const std::string certificateDir = Paths().CertificatesDir;
    const std::string scValue = CurrentServerInfoCopy().M_scValue;
    if (target == "yes") {
      // Marked before the fetch: a fetch that fails on the certificate again must not recover
      // once more from inside this one.
      if (dsRootCertRefetched.exchange(true)) return errors::HttpsCertificateIssue;
      log().Println("Removing the DS certificate file ");
      RemoveDirectoryWithContents(certificateDir + kDsRootCertName);
      if (scValue == "0") {
        WithCurrentServerInfo([](agentdetails::ServerInfo& info) { info.M_inSecureSkipVerify = "true"; });
      }
      const LatestCertificateResults latest = GetLatestCertificate(certificateDir, 0);
      if (latest.Ds.Code != 0) log().Println("Failed to Download DS Certificate file From server ");
    } else if (scValue == "0") {
      if (serverRootCertRefetched.exchange(true)) return errors::HttpsCertificateIssue;
      log().Println("Removing the local QV certificate file ");
      WithCurrentServerInfo([](agentdetails::ServerInfo& info) { info.M_inSecureSkipVerify = "true"; });
      RemoveDirectoryWithContents(certificateDir + kServerRootCertName);
      const LatestCertificateResults latest = GetLatestCertificate(certificateDir, 0);
      if (latest.Server.Code != 0) log().Println("Failed to Download QV Certificate file From server ");
    }
    // Only the relaxed setting fetches the management server's root certificate again. With any
    // other value the fetch would run under the verification that just failed, so it could not
    // replace the file it deleted (which the rest of the agent shares): the file stays, the code
    // is recorded and nothing goes to the unverified server.
    if (scValue == "1" || (target != "yes" && scValue != "0")) {
      UpdateCertErrorCode(target, code);
      return errors::HttpsCertificateIssue;
    }
    return errors::NoError;
  });
  log().Println("Exiting qvutils.ReDownloadCertificateAndUpdateErrorCode()");
  return result;
}

LatestCertificateResults GetLatestCertificate(const std::string& certificateDir, int ifModifiedSinceMode) {
  const LatestCertificateResults fault{errors::UnknownPanic, errors::UnknownPanic};
  return errors::RecoverWith("Certificate.GetLatestCertificate()", fault, [&] {
    log().Println("Entered qvutils.GetLatestCertificate()");
    LatestCertificateResults results{errors::NoError, errors::NoError};
    const std::string serverCert = certificateDir + kServerRootCertName;
    if (!IsPathExists(serverCert)) {
      log().Println("Requesting the Server Root certificate");
      results.Server =
          ReceiveAndWriteFromQVServer("/client-data/server-certificates/VADuziVE.crt", serverCert, ifModifiedSinceMode);
    }
    const std::string dsCert = certificateDir + kDsRootCertName;
    if (!IsPathExists(dsCert)) {
      log().Println("Requesting the DS Root certificate");
      const std::string customerId = CurrentServerInfoCopy().M_qvCustomerId;
      results.Ds = ReceiveAndWriteFromQVServer("client-data/" + customerId + "/server-certificates/VADuziVE.crt",
                                               dsCert, ifModifiedSinceMode);
    }
    log().Println("Exiting qvutils.GetLatestCertificate()");
    return results;
  });
}

void ResetCertificateRefetchForTesting() {
  serverRootCertRefetched = false;
  dsRootCertRefetched = false;
}

}  // namespace qvutils
