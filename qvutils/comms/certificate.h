// The certificate unit: a TLS failure's text turned into a short error code, and the code kept
// in ServerInfo.json ("92…" for the management server, "93…" for the DS). The recovery that
// fetches a root certificate again is with the public requests (requests.h).
#pragma once

#include <string>

namespace qvutils {

// "001" incompatible key usage, "002" unknown authority, "003" expired or not yet valid,
// "004" name or address mismatch, "005" any other certificate failure.
[[nodiscard]] std::string SetCertErrorCode(const std::string& errorText);

// target "yes": the DS code, anything else the management server's; an empty code clears it.
// Written to the current server information and to ServerInfo.json at once.
void UpdateCertErrorCode(const std::string& target, const std::string& code);

}  // namespace qvutils
