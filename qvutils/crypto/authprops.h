// The authentication properties the server hands an agent ("/data/auth-props.json"): its
// resource id and the encrypted token with the encrypted dynamic key that unlocks it.
#pragma once

#include <string>

#include "qvutils/base/jsonrecord.h"

namespace qvutils::crypto {

struct AuthPropsDetails {
  std::string M_resourceId;
  std::string M_value1;  // the authentication token, encrypted
  std::string M_value2;  // its dynamic key, encrypted
};
QV_JSON_RECORD(AuthPropsDetails, QV_JSON_FIELD(M_resourceId, "resourceId"),
               QV_JSON_FIELD(M_value1, "Value1", json::Secret), QV_JSON_FIELD(M_value2, "Value2", json::Secret))

}  // namespace qvutils::crypto
