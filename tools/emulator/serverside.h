// The management server's own resources behind Options::Server: which resource a path names, what
// each asks of a client, and the servlets' answers made with the agent's own crypto code.
#pragma once

#include <cstdint>
#include <string>

#include "tools/emulator/certificates.h"
#include "tools/emulator/emulator.h"

namespace qvtools::emulator {

enum class ServerResource { AuthProps, CsrSigning, RootCertificate, AddressCheck, UsbReport, Other };

// path as the request carries it, with the leading "/".
[[nodiscard]] ServerResource ClassifyServerPath(const std::string& path);
[[nodiscard]] bool NeedsCredentials(ServerResource resource);
[[nodiscard]] bool NeedsClientCertificate(ServerResource resource);  // when the server side asks for it

// The auth-props servlet's JSON body.
[[nodiscard]] std::string AuthPropsBody(const std::string& resourceId,
                                        const std::pair<std::string, std::string>& values);

// The CSR servlet: body is the encrypted request record; Status 200 with the encrypted answer, or
// 400 with a plain-text reason.
struct Enrolment {
  int Status = 400;
  std::string Body;
  SignedCertificate Signed;
};
[[nodiscard]] Enrolment Enrol(const std::string& body, const std::string& installTime, int64_t resourceId,
                              const Identity& ca);

}  // namespace qvtools::emulator
