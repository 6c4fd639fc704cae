// The Error record (a message and a code; success is code 0 and nothing else), Result<T> (a
// value or an Error), the catalogue of the system's fixed error values, and the one fault guard
// that stops an unexpected exception at an operation's boundary.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace qvutils::errors {

struct [[nodiscard]] Error {
  std::string Message;
  int Code = 0;

  // The code alone decides: the message is for people.
  bool Ok() const { return Code == 0; }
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

// A program's exit status for an outcome: 0 on success, the code where it is a valid status
// (the installers' catalogue codes 100 to 110), otherwise 1.
int ExitStatus(const Error& e);

// A value, or the Error that stopped it (never a success Error). Shaped like std::expected.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}         // NOLINT: implicit by design
  Result(Error failure) : m_state(std::in_place_index<1>, std::move(failure)) {  // NOLINT
    // A success record holds no value: keep the message, count it as a failure.
    if (std::get<1>(m_state).Code == 0) std::get<1>(m_state).Code = -1;
  }

  bool has_value() const { return m_state.index() == 0; }
  bool Ok() const { return has_value(); }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(m_state); }
  const T& value() const& { return std::get<0>(m_state); }
  T&& value() && { return std::get<0>(std::move(m_state)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  template <class U>
  T value_or(U&& other) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(other));
  }

  // The failure; NoError when there is a value.
  const Error& error() const { return has_value() ? noError() : std::get<1>(m_state); }
  // The outcome as a record: NoError, or the failure.
  Error Status() const { return error(); }

 private:
  static const Error& noError();
  std::variant<T, Error> m_state;
};

template <class T>
inline bool operator==(const Result<T>& a, const Result<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a.has_value() ? a.value() == b.value() : a.error() == b.error();
}

inline int ExitStatus(const Error& e) {
  if (e.Ok()) return 0;
  return e.Code > 0 && e.Code < 126 ? e.Code : 1;
}
template <class T>
int ExitStatus(const Result<T>& r) {
  return ExitStatus(r.error());
}

// Where a stopped fault is reported. The logger installs its sink when it is linked in; until
// then (and in programs without it) faults are written to nothing.
using FaultSink = void (*)(std::string_view label, std::string_view what);
void SetFaultSink(FaultSink sink);
// Reports a stopped fault under a label to the installed sink.
void LogRecoveredFault(std::string_view label, std::string_view what);

template <class T>
const Error& Result<T>::noError() {
  return NoError;
}

namespace detail {
std::string describeCurrentException();

template <class R>
struct faultValue {
  static R get() { return R{}; }
};
template <>
struct faultValue<Error> {
  static Error get() { return UnknownPanic; }
};
template <class T>
struct faultValue<Result<T>> {
  static Result<T> get() { return UnknownPanic; }
};
}  // namespace detail

// What an operation returns after a stopped fault: the zero value of its result type, except
// that an Error or a Result is never a success ("Unknown error caused panic", -4).
template <class R>
R FaultValue() {
  return detail::faultValue<R>::get();
}

// Runs body; an exception escaping it is stopped here. With a label it is logged as
// "In <label> => Recovered from Panic : <what>"; with an empty label it is discarded.
// Either way the result is FaultValue of body's result type.
template <class F>
auto Recover(std::string_view label, F&& body) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  try {
    return body();
  } catch (...) {
    if (!label.empty()) LogRecoveredFault(label, detail::describeCurrentException());
  }
  if constexpr (!std::is_void_v<R>) return FaultValue<R>();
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
