// The Error record (a message and a code), the catalogue of the system's fixed error values,
// and the one fault guard that stops an unexpected exception at an operation's boundary.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

namespace qvutils::errors {

struct [[nodiscard]] Error {
  std::string Message;
  int Code = 0;

  bool Ok() const { return Code == 0 && Message == "No Error"; }
  friend bool operator==(const Error&, const Error&) = default;
};

// An error prints as its message wherever values are shown in their default text form.
void AppendText(std::string& out, const Error& e);

// The catalogue. Operations return these unchanged.
inline const Error NoError{"No Error", 0};
inline const Error CopyServiceToInitD{"Unable to Copy Service to /etc/init.d", 100};
inline const Error RegisterServiceStartup{"Unable to Register Service For Startup", 101};
inline const Error RegisterServiceShutdown{"Unable to Register Service For Shutdown", 102};
inline const Error RemoveServiceFromInitD{"Unable to Remove Service from /etc/init.d", 105};
inline const Error DeregisterServiceStartup{"Unable to De-Register Service From Startup", 106};
inline const Error DeregisterServiceShutdown{"Unable to De-Register Service From Shutdown", 107};
inline const Error StartAgentService{"Unable to start the agent service", 108};
inline const Error UpdateServicePath{"Unable to update the qvservice path in service File", 110};
inline const Error ReceivedNoData{"Received No Data", 200};
inline const Error HttpPostNotOk{"HTTP Post Status Code - Not 200 OK", 202};
inline const Error HttpGetUnmodified{"HTTP Get Status Code - 304 Unmodified", 205};
inline const Error NoDataToReachServer{"No Data to reach server.", 207};
inline const Error AuthTokenUnavailable{"Unable to get the auth token from the Server.", 210};
inline const Error HttpGetNotFound{"HTTP Get Status Code - 404 Not found", 211};
inline const Error HttpsCertificateIssue{"HTTPS Request failed, Certificate Issue", 212};
inline const Error HttpRequestFailed{"HTTP Request failed", 213};
inline const Error ClientCertificateUnavailable{"Unable to get the client certificate from the server.", 214};
inline const Error NoRunningInstance{"No Running Instance of the Process Found", 301};
inline const Error UnableToReadFile{"Unable to Read File", 304};
inline const Error InvalidBlockSize{"Invalid block size", 701};
inline const Error InvalidPkcs7Data{"Invalid PKCS7 data - empty or not padded", 702};
inline const Error InvalidPadding{"Invalid padding in input", 703};
inline const Error InvalidMemoryProtection{"Invalid memory protection flag", 704};
inline const Error OtherDownloadFailed{"Other download failed", 801};
inline const Error UnknownPanic{"Unknown error caused panic", -4};

// How a stopped fault is reported: through the common log under a label, or not at all
// (the service programs' helpers discard faults silently).
void LogRecoveredFault(std::string_view label, std::string_view what);

namespace detail {
std::string describeCurrentException();
}

// Runs body; an exception escaping it is stopped here. With a label it is logged as
// "In <label> => Recovered from Panic : <what>"; with an empty label it is discarded.
// Either way the result is the zero value of body's result type.
template <class F>
auto Recover(std::string_view label, F&& body) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  try {
    return body();
  } catch (...) {
    if (!label.empty()) LogRecoveredFault(label, detail::describeCurrentException());
  }
  if constexpr (!std::is_void_v<R>) return R{};
}

// As Recover, but a stopped fault gives onFault instead of the zero value: for operations whose
// callers would take a zero code for success.
template <class F>
auto RecoverWith(std::string_view label, std::invoke_result_t<F> onFault, F&& body) -> std::invoke_result_t<F> {
  try {
    return body();
  } catch (...) {
    LogRecoveredFault(label, detail::describeCurrentException());
  }
  return onFault;
}

// The silent form used by the service programs' helpers.
template <class F>
auto RecoverSilently(F&& body) -> std::invoke_result_t<F> {
  return Recover(std::string_view{}, std::forward<F>(body));
}

}  // namespace qvutils::errors
