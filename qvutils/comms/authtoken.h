// The credentials every request is equipped with before it goes out: the root certificates it
// trusts, the agent's client certificate (enrolling for one when the files or the resource id
// are missing) and the basic-auth token of the authentication properties (fetched from the
// server when they are missing). The two requests made here run their loops with the follow-up
// that the public requests hand down (requests.h), as they sit on the floor above this one.
#pragma once

#include "qvutils/comms/internal/requestloop.h"
#include "qvutils/errors/errors.h"
#include "qvutils/http/connection.h"

namespace qvutils {

// Root certificates, client certificate and basic-auth credentials. "No Error" 0, or the
// failure of the auth-props request (210), or crypto::CheckMasterKey's when the master key
// cannot be had (then only the root certificates are set); an enrolment that failed leaves the connection
// without a client certificate and is tried again on the next request.
[[nodiscard]] errors::Error GetAuthTokenAndCertificate(http::HttpConnection& connection,
                                                       const RequestFollowUp& followUp);
// The stored client certificate, or a new one from the signing servlet (214 when none came).
[[nodiscard]] errors::Error loadClientCertificate(http::HttpConnection& connection, const RequestFollowUp& followUp);
// The system's trusted roots and the agent's two root-certificate files.
void loadRootCert(http::HttpConnection& connection);

}  // namespace qvutils
