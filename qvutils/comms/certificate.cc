// The certificate unit: the short codes of TLS failures and their record in the server
// information.
#include "qvutils/comms/certificate.h"

#include <algorithm>
#include <cctype>

#include "qvutils/logger/logger.h"
#include "qvutils/store/agentpaths.h"
#include "qvutils/store/json.h"
#include "qvutils/store/serverinfofiles.h"

namespace qvutils {

namespace {

using logger::log;

bool contains(const std::string& text, const char* phrase) { return text.find(phrase) != std::string::npos; }

}  // namespace

// Matching is done on a lower-cased copy, so each phrase tested here must be lower case too. The
// first match decides: "incompatible and expired" gives "001", and an empty text falls through to
// "005".
std::string SetCertErrorCode(const std::string& errorText) {
  log().Println("Entered qvutils.SetCertErrorCode()");
  std::string text = errorText;
  // std::tolower is undefined for a negative char, which a byte above 0x7F can be, hence the
  // unsigned char parameter.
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
    // An empty code makes stored a bare "92" or "93", which does not equal an already empty field,
    // so clearing goes on to the file. Code "002" over "92002" stops here.
    const bool unchanged = WithCurrentServerInfo([&](const agentdetails::ServerInfo& info) {
      return (ds ? info.M_dsCertErrorCode : info.M_qvCertErrorCode) == stored;
    });
    if (unchanged) return;
    log().Println("Updating certificate error code in server info file");
    agentdetails::ServerInfo record;
    // The file is read into a record of its own, so only this one field changes on disk and the
    // others keep their stored values. Memory takes the new value whether or not the read
    // succeeds.
    const errors::Error read = ReadJsonFileNoPrint(Paths().ServerInfoFile, record);
    const std::string value = code.empty() ? std::string() : stored;
    log().Println(ds ? "Updating dsCertErrorCode : " : "Updating qvCertErrorCode : ", value);
    WithCurrentServerInfo(
        [&](agentdetails::ServerInfo& info) { (ds ? info.M_dsCertErrorCode : info.M_qvCertErrorCode) = value; });
    // A record that could not be read would replace the whole file with this one field.
    if (!read.Ok()) {
      log().Println("Server Info file could not be read. Not updating it :", read.Message);
      return;
    }
    (ds ? record.M_dsCertErrorCode : record.M_qvCertErrorCode) = value;
    UpdateJsonFileNoPrint(Paths().ServerInfoFile, record);
  });
}

}  // namespace qvutils
