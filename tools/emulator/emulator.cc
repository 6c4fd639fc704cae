// The emulator's servers: one cpp-httplib server per address, all on one port, answering every
// method through one handler that records the request and plays the scripted behaviour.
#include "tools/emulator/emulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "qvutils/crypto/handles.h"
#include "qvutils/urlparser/urlparser.h"
#include "tools/emulator/certificates.h"
#include "tools/emulator/serverside.h"

namespace qvtools::emulator {
namespace {

// Matters when the system picks the port: one that is free on the first address may be taken on
// another, and then a new one is tried.
constexpr int kBindAttempts = 20;
constexpr size_t kWorkerThreads = 16;  // per address; held requests (NoAnswer, stalls) each keep one

// The form paths are matched in: one leading "/", and runs of "/" taken as one, as web servers
// do (the agent joins "host:port/" and a resource that may start with "/" itself).
std::string normalPath(const std::string& path) {
  // An empty path stays empty because findBehaviour uses it as the key for any path. Otherwise
  // "a//b/" becomes "/a/b/": a trailing slash is kept.
  if (path.empty()) return path;
  std::string normal = "/";
  for (char c : path)
    if (c != '/' || normal.back() != '/') normal += c;
  return normal;
}

bool equalsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return tolower(x) == tolower(y); });
}

std::string base64(const std::string& text) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes
  // after them. Four bytes of text need 8 + 1, and the resize below cuts the NUL off again.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Writes a file readable by its owner only when private (keys), else world-readable.
void writeFile(const std::filesystem::path& path, const std::string& text, bool isPrivate) {
  const mode_t mode = isPrivate ? 0600 : 0644;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string());
  // The mode given to open counts for a new file alone and is narrowed by the umask; fchmod sets
  // it exactly, also on a file left from an earlier run.
  bool ok = fchmod(fd, mode) == 0;
  // write may take less than it was given, so the loop goes on from where it stopped.
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // close stands first in the condition so that the descriptor is closed even after a failed
  // write.
  ok = ::close(fd) == 0 && ok;
  if (!ok) throw std::runtime_error("cannot write " + path.string());
}

// One byte range of a "Range: bytes=..." header against a body of size bytes: false when the
// header is not a single byte range (then it is ignored, as HTTP allows); *satisfiable false for
// a range that starts past the end.
bool parseRange(const std::string& header, size_t size, size_t* first, size_t* last, bool* satisfiable) {
  const std::string prefix = "bytes=";
  if (header.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string ranges = header.substr(prefix.size());
  const size_t dash = ranges.find('-');
  if (dash == std::string::npos || ranges.find(',') != std::string::npos) return false;
  const std::string from = ranges.substr(0, dash), to = ranges.substr(dash + 1);
  const auto digits = [](const std::string& s) {
    // At most 18 digits, so that std::stoull below cannot overflow and throw.
    return !s.empty() && s.size() < 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // "bytes=-5" on 20 bytes gives 15 to 19, and an N beyond the size gives the whole body. On an
  // empty body size - 1 wraps round, but satisfiable is then false and play answers 416 without
  // using last.
  if (from.empty()) {  // the last N bytes
    if (!digits(to)) return false;
    const size_t n = std::stoull(to);
    *satisfiable = n > 0 && size > 0;
    *first = n >= size ? 0 : size - n;
    *last = size - 1;
    return true;
  }
  // On 20 bytes, "bytes=10-" and "bytes=10-99" both give 10 to 19, since the end is clamped to the
  // last byte. "bytes=20-" parses but is not satisfiable.
  if (!digits(from) || (!to.empty() && !digits(to))) return false;
  *first = std::stoull(from);
  *last = to.empty() ? size - 1 : std::min<size_t>(std::stoull(to), size - 1);
  // A range that ends before it starts is malformed, so it is ignored and does not lead to a 416.
  if (!to.empty() && std::stoull(to) < *first) return false;
  *satisfiable = *first < size;
  return true;
}

}  // namespace

// What the listener threads, the httplib workers and the Emulator's callers share. Start fills the
// fields above Mutex before it launches the listener threads, and they are read without a lock
// from then on, so nothing may change them later. A request runs through handle, which records it,
// checks access and finds a Behaviour, then play, which waits and sets the headers, then sendBody.
struct Emulator::State {
  // Held by unique_ptr so that its address stays put: the request handler and the TLS certificate
  // callback keep a raw pointer to it. Owner leads that callback, which gets a single void*, back
  // to the state.
  struct Listener {
    State* Owner = nullptr;
    std::string Address;
    std::unique_ptr<httplib::Server> Server;
    std::thread Thread;
  };

  Options Opts;
  TestPki Pki;
  std::filesystem::path Dir;
  bool OwnsDir = false;
  uint16_t Port = 0;
  std::string ExpectedAuthorization;
  std::vector<std::unique_ptr<Listener>> Listeners;
  qvutils::crypto::X509StorePtr TestCaStore;       // the test CA alone, to check client certificates
  std::pair<std::string, std::string> AuthValues;  // with Opts.Server: handed out by the auth-props servlet
  int64_t ResourceIdNumber = 0;                    // Opts.Server->ResourceId as the CSR servlet sends it

  mutable std::mutex Mutex;  // guards the fields below
  std::map<std::pair<std::string, std::string>, Behaviour> Behaviours;
  std::map<std::string, CertificateKind> Certificates;
  std::vector<ReceivedRequest> Requests;
  std::vector<SignedCertificate> Signed;
  // Names stay here for good, so a release that comes before the request lets that request through
  // at once, and later ones with the same name too.
  std::set<std::string> Released;  // names of the stalls that Release ended
  bool Stopping = false;
  std::condition_variable Changed;  // a request recorded, a stall released, or Stopping set

  ~State() {
    // Removes a directory that Start made itself, also when Start fails after making it. A
    // directory named in the options is kept. The error_code form keeps a failed removal from
    // throwing out of the destructor.
    if (OwnsDir) {
      std::error_code ignored;
      std::filesystem::remove_all(Dir, ignored);
    }
  }

  // Waits until Stop or the deadline; true when stopping.
  bool waitForStop(std::chrono::steady_clock::duration limit = std::chrono::hours(24 * 365)) {
    // wait_for adds the limit to the current time, so the default is a long but finite span; a
    // maximal duration would overflow. With a short limit this serves as a sleep that Stop can cut
    // short.
    std::unique_lock<std::mutex> lock(Mutex);
    return Changed.wait_for(lock, limit, [this] { return Stopping; });
  }

  // Waits until Release(name) or Stop; true when released.
  bool waitForRelease(const std::string& name) {
    std::unique_lock<std::mutex> lock(Mutex);
    Changed.wait(lock, [&] { return Stopping || Released.count(name) > 0; });
    // Stopping wins over a release that has also happened, so that no answer goes on while the
    // servers are being shut down.
    return Released.count(name) > 0 && !Stopping;
  }

  const Identity& serverIdentity(const std::string& address) const {
    CertificateKind kind = CertificateKind::Trusted;
    {
      std::lock_guard<std::mutex> lock(Mutex);
      auto it = Certificates.find(address);
      if (it != Certificates.end()) kind = it->second;
    }
    // The reference outlives the lock because Pki is not changed after Start. MakeTestPki makes an
    // identity for each kind, so at() finds one.
    return Pki.Server.at(kind);
  }

  bool findBehaviour(const std::string& address, const std::string& path, Behaviour* out) const {
    std::lock_guard<std::mutex> lock(Mutex);
    // From the most specific key to the catch-all: this address and path, this address with any
    // path, any address with this path, then anything. A behaviour for a whole address therefore
    // hides one set for a path on all addresses.
    for (const auto& key : {std::make_pair(address, path), std::make_pair(address, std::string()),
                            std::make_pair(std::string(), path), std::make_pair(std::string(), std::string())}) {
      auto it = Behaviours.find(key);
      if (it != Behaviours.end()) {
        *out = it->second;
        return true;
      }
    }
    return false;
  }

  // Checked here and not in the handshake, which takes any certificate unless one is required.
  bool verifiedByTestCa(X509* certificate) const {
    // The chain is built from the test CA's store alone, as no intermediates are passed in. The
    // client purpose also refuses a certificate whose extended key usage lacks clientAuth. Any
    // OpenSSL failure counts as not verified.
    qvutils::crypto::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    return ctx && X509_STORE_CTX_init(ctx.get(), TestCaStore.get(), certificate, nullptr) == 1 &&
           X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT) == 1 && X509_verify_cert(ctx.get()) == 1;
  }

  ReceivedRequest record(const Listener& listener, const httplib::Request& req) {
    ReceivedRequest r;
    r.Address = listener.Address;
    r.Method = req.method;
    r.Path = req.path;
    // The path that httplib passes on has the query removed, so the query is taken from the raw
    // request target, still percent-encoded.
    const size_t question = req.target.find('?');
    if (question != std::string::npos) r.Query = req.target.substr(question + 1);
    for (const auto& [name, value] : req.headers) {
      // httplib files the connection's ends among the headers; the record keeps what the client sent.
      if (name == "LOCAL_ADDR" || name == "LOCAL_PORT" || name == "REMOTE_ADDR" || name == "REMOTE_PORT") continue;
      r.Headers.emplace(name, value);
    }
    r.Body = req.body;
    r.Tls = Opts.Tls;
    if (req.ssl) {
      // A borrowed pointer that belongs to the connection, so it is not freed here.
      if (X509* peer = SSL_get0_peer_certificate(req.ssl)) {
        r.ClientCertificateSubject = SubjectText(peer);
        r.ClientCertificateVerified = verifiedByTestCa(peer);
      }
    }
    // Called on a worker thread without the lock, so the callback may use the emulator's own
    // methods but can run for several requests at once. It comes before the request is stored, so
    // once WaitForRequests has seen a request its callback has returned.
    if (Opts.OnRequest) Opts.OnRequest(r);
    {
      std::lock_guard<std::mutex> lock(Mutex);
      Requests.push_back(r);
    }
    Changed.notify_all();
    return r;
  }

  void handle(const Listener& listener, const httplib::Request& req, httplib::Response& res);
  bool serverSideAnswer(ServerResource resource, const httplib::Request& req, Behaviour* out);
  void play(Behaviour b, const httplib::Request& req, httplib::Response& res);
  void sendBody(const Behaviour& b, std::string body, const std::string& contentType, httplib::Response& res);
};

void Emulator::State::handle(const Listener& listener, const httplib::Request& req, httplib::Response& res) {
  // Recording comes first, so requests refused below with 401, 403 or 404 show up in Requests as
  // well.
  const ReceivedRequest received = record(listener, req);
  // The answer below decides about ranges itself; httplib would otherwise cut the body again.
  const_cast<httplib::Request&>(req).ranges.clear();

  const std::string path = normalPath(req.path);
  const ServerResource resource = Opts.Server ? ClassifyServerPath(path) : ServerResource::Other;
  // Without a server side, credentials apply to all paths; with one, just to the resources that
  // need them.
  if (!ExpectedAuthorization.empty() && (!Opts.Server || NeedsCredentials(resource))) {
    const std::string given = req.get_header_value("Authorization");
    // The scheme name is compared without regard to case, the encoded credentials exactly. "Basic
    // " is six characters, so anything shorter or equal carries no credentials.
    const bool ok =
        given.size() > 6 && equalsNoCase(given.substr(0, 6), "Basic ") && given.substr(6) == ExpectedAuthorization;
    if (!ok) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"qvserver-emulator\"");
      res.set_content("401 Unauthorized\n", "text/plain");
      return;
    }
  }
  if (Opts.Server && Opts.Server->RequireClientCertificateForResources && NeedsClientCertificate(resource) &&
      !received.ClientCertificateVerified) {
    res.status = 403;
    res.set_content("403 Forbidden: no client certificate from the test CA\n", "text/plain");
    return;
  }

  Behaviour b;
  // Scripted behaviours come before the built-in server side, so a test can override any of its
  // resources. What neither of them answers is a 404.
  if (!findBehaviour(listener.Address, path, &b) && !(Opts.Server && serverSideAnswer(resource, req, &b))) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain");
    return;
  }
  play(std::move(b), req, res);
}

// Fills out with the built-in answer for a resource; false leaves the request to the 404 in
// handle.
bool Emulator::State::serverSideAnswer(ServerResource resource, const httplib::Request& req, Behaviour* out) {
  switch (resource) {
    case ServerResource::AuthProps:
      *out = Reply(200, AuthPropsBody(Opts.Server->ResourceId, AuthValues));
      out->Headers.emplace_back("Content-Type", "application/json");
      return true;
    case ServerResource::CsrSigning: {
      if (req.method != "POST") return false;
      // Runs before the lock is taken, so signing does not hold up other requests. Only successful
      // enrolments are added to Signed, while a failure still sends its own status and body.
      Enrolment enrolment = Enrol(req.body, Opts.Server->InstallTime, ResourceIdNumber, Pki.Ca);
      if (enrolment.Status == 200) {
        std::lock_guard<std::mutex> lock(Mutex);
        Signed.push_back(std::move(enrolment.Signed));
      }
      *out = Reply(enrolment.Status, std::move(enrolment.Body));
      out->Headers.emplace_back("Content-Type", "text/plain");
      return true;
    }
    case ServerResource::RootCertificate:
      *out = Reply(200, Pki.Ca.CertificatePem);
      out->Headers.emplace_back("Content-Type", "application/x-x509-ca-cert");
      return true;
    case ServerResource::AddressCheck:
      return false;  // the plain 404 the agent's probes look for
    // The report needs no handling of its own: handle has already recorded it, and the client gets
    // an empty 200.
    case ServerResource::UsbReport:
      *out = Reply(200);
      return true;
    case ServerResource::Other:
      return false;
  }
  return false;
}

// Works on its own copy of the behaviour, since it may wait a long time. The waits come first, so
// a held request sends nothing, not even headers, until it is released.
void Emulator::State::play(Behaviour b, const httplib::Request& req, httplib::Response& res) {
  if (b.NoAnswer) {
    waitForStop();
    res.status = 503;  // only reaches a client still waiting when the emulator stops
    res.set_header("Connection", "close");
    return;
  }
  if (!b.HoldUntilReleased.empty() && !waitForRelease(b.HoldUntilReleased)) {
    res.status = 503;  // the emulator stopped first
    res.set_header("Connection", "close");
    return;
  }

  const bool gzip = req.path.size() > 3 && req.path.compare(req.path.size() - 3, 3, ".gz") == 0;
  std::string contentType = gzip ? "application/x-gzip" : "application/octet-stream";
  for (const auto& [name, value] : b.Headers) {
    // The content type is passed on with the body and not set as a header here, or it could be
    // sent twice.
    if (equalsNoCase(name, "Content-Type"))
      contentType = value;
    else
      res.set_header(name, value);
  }
  res.status = b.Status;
  if (!b.LastModified.empty()) {
    res.set_header("Last-Modified", b.LastModified);
    // The two dates are compared as text, so another spelling of the same moment, or a later one,
    // gets the full body. Both are nonempty here.
    if (b.Status == 200 && req.get_header_value("If-Modified-Since") == b.LastModified) {
      res.status = 304;
      return;
    }
  }

  std::string body = std::move(b.Body);
  // Ranges apply to a scripted 200 only; other statuses send their body whole.
  if (b.Status == 200) {
    res.set_header("Accept-Ranges", b.AcceptRanges ? "bytes" : "none");
    size_t first = 0, last = 0;
    bool satisfiable = false;
    if (b.AcceptRanges && req.has_header("Range") &&
        parseRange(req.get_header_value("Range"), body.size(), &first, &last, &satisfiable)) {
      if (!satisfiable) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(body.size()));
        return;
      }
      res.status = 206;
      res.set_header("Content-Range",
                     "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(body.size()));
      // For "bytes=2-5" on a 10-byte body the header above says "bytes 2-5/10" and the body is the
      // 4 bytes from offset 2.
      body = body.substr(first, last - first + 1);
    }
  }
  sendBody(b, std::move(body), contentType, res);
}

void Emulator::State::sendBody(const Behaviour& b, std::string body, const std::string& contentType,
                               httplib::Response& res) {
  // The limits count bytes of the body as sent, after any range was cut out. A stall or drop point
  // at or beyond its end has no effect, and without a rate the body goes out in one piece.
  if (b.StallAfterBytes >= body.size() && b.DropAfterBytes >= body.size() && b.BytesPerSecond == 0) {
    res.set_content(body, contentType);
    return;
  }
  // httplib calls the provider after the handler has returned, when play's Behaviour is gone. The
  // body is therefore shared and the settings are copied into the lambda.
  auto data = std::make_shared<const std::string>(std::move(body));
  const size_t stallAfter = b.StallAfterBytes, dropAfter = b.DropAfterBytes, rate = b.BytesPerSecond;
  const std::string gate = b.StallUntilReleased;
  // The full size is announced whatever happens later, so a client can tell a dropped transfer
  // from a complete one. httplib calls the lambda again with the new offset until that size is
  // reached or it returns false.
  res.set_content_provider(
      data->size(), contentType,
      [this, data, stallAfter, dropAfter, rate, gate](size_t offset, size_t length, httplib::DataSink& sink) {
        if (offset >= dropAfter) return false;
        // With 100 bytes, a gated stall at 10 and a drop at 30, the first call sends 10 bytes. The
        // second waits for the release and sends 20, and the third, at offset 30, closes the
        // connection.
        length = std::min(length, dropAfter - offset);
        const bool stalled = offset >= stallAfter;
        if (stalled && (gate.empty() || !waitForRelease(gate))) {
          // Without a gate the connection stays open and silent until Stop; with one, getting here
          // means that Stop came before the release.
          if (gate.empty()) waitForStop();
          return false;  // drops the connection without the rest of the body
        }
        size_t chunk = stalled ? length : std::min(length, stallAfter - offset);
        if (rate > 0) {
          // About a tenth of a second's worth at a time: at 1000 bytes per second, 100 bytes after
          // a pause of 100000 microseconds. Rates below 10 send single bytes with longer pauses,
          // so the chunk cannot become 0.
          chunk = std::min(chunk, std::max<size_t>(1, rate / 10));
          const auto pause = std::chrono::microseconds(chunk * 1000000 / rate);
          if (waitForStop(pause)) return false;
        }
        return sink.write(data->data() + offset, chunk);
      });
}

Emulator::Emulator(std::unique_ptr<State> state) : m_state(std::move(state)) {}

// The worker threads use the State through raw pointers, so they have to be finished before
// m_state is destroyed.
Emulator::~Emulator() { Stop(); }

// Makes the PKI and its files, checks the options, binds all addresses and waits for the servers
// to run. A failure returns null with the reason in *error, if error was given; the half-built
// state cleans up after itself.
std::unique_ptr<Emulator> Emulator::Start(Options options, std::string* error) {
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return std::unique_ptr<Emulator>();
  };
  if (options.Addresses.empty()) return fail("no address to listen on");
  auto state = std::make_unique<State>();
  try {
    // The certificates also name hosts that are not listened on, for clients that reach the
    // emulator under another name.
    std::vector<std::string> named = options.Addresses;
    named.insert(named.end(), options.CertificateNames.begin(), options.CertificateNames.end());
    state->Pki = MakeTestPki(named);
    if (options.Dir.empty()) {
      std::string pattern = (std::filesystem::temp_directory_path() / "qvserver-emulator-XXXXXX").string();
      // mkdtemp replaces the X's in the string itself, so pattern holds the real path afterwards.
      if (!mkdtemp(pattern.data())) return fail("cannot make a temporary directory");
      state->Dir = pattern;
      state->OwnsDir = true;
    } else {
      std::filesystem::create_directories(options.Dir);
      state->Dir = options.Dir;
    }
    writeFile(state->Dir / "ca.pem", state->Pki.Ca.CertificatePem, false);
    writeFile(state->Dir / "other-ca.pem", state->Pki.OtherCa.CertificatePem, false);
    writeFile(state->Dir / "client.pem", state->Pki.Client.CertificatePem, false);
    writeFile(state->Dir / "client-key.pem", state->Pki.Client.KeyPem, true);
    // These two files hold the Trusted identity and do not follow a later SetCertificate.
    writeFile(state->Dir / "server.pem", state->Pki.Server.at(CertificateKind::Trusted).CertificatePem, false);
    writeFile(state->Dir / "server-key.pem", state->Pki.Server.at(CertificateKind::Trusted).KeyPem, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!options.BasicAuthUser.empty())
    state->ExpectedAuthorization = base64(options.BasicAuthUser + ":" + options.BasicAuthPassword);
  state->TestCaStore.reset(X509_STORE_new());
  if (!state->TestCaStore || X509_STORE_add_cert(state->TestCaStore.get(), state->Pki.Ca.Certificate.get()) != 1)
    return fail("cannot make the test CA's store");
  if (options.Server) {
    const ServerSide& server = *options.Server;
    // Both would set ExpectedAuthorization, which holds a single value.
    if (!options.BasicAuthUser.empty()) return fail("the server side has its own credentials; give no basic auth");
    if (server.AuthToken.empty()) return fail("the server side needs an auth token");
    if (!server.ResourceId.empty()) {
      const char* end = server.ResourceId.data() + server.ResourceId.size();
      auto [at, ec] = std::from_chars(server.ResourceId.data(), end, state->ResourceIdNumber);
      // The whole text has to be consumed, so "12a" is refused as well as a number that does not
      // fit. An empty resource id skips this and leaves the number at 0.
      if (ec != std::errc() || at != end) return fail("the resource id is not a decimal number");
    }
    state->AuthValues = MakeAuthValues(server.AuthToken, server.MasterKeyTable);
    if (state->AuthValues.first.empty())
      return fail("the master-key setting is unusable (unreadable, readable by group or others, or damaged)");
    // The password the agent sends is the token as DecryptAuthToken gives it back: query-escaped.
    state->ExpectedAuthorization =
        base64("1:" + qvutils::urlparser::EncodeUrlParamAndReplace(server.AuthToken, "%2F", "/"));
  }
  state->Certificates = options.Certificates;
  // Moved once the checks above are done with options; code from here on reads s->Opts.
  state->Opts = std::move(options);
  // Stays valid when state is moved into the Emulator at the end, since only the unique_ptr moves
  // and not the object.
  State* const s = state.get();

  auto makeServer = [s](State::Listener* listener) -> std::unique_ptr<httplib::Server> {
    std::unique_ptr<httplib::Server> server;
    if (s->Opts.Tls) {
      // A false from this setup function leaves the server invalid, which the is_valid check in
      // the bind loop reports.
      server = std::make_unique<httplib::SSLServer>([s, listener](SSL_CTX& ctx) {
        // A starting pair for the context; the callback below replaces it on each connection. The
        // session id context is there because OpenSSL refuses to resume a session without one when
        // client certificates are asked for.
        const Identity& trusted = s->Pki.Server.at(CertificateKind::Trusted);
        static const unsigned char kSessionContext[] = "qvserver-emulator";
        if (SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) != 1 ||
            SSL_CTX_use_certificate(&ctx, trusted.Certificate.get()) != 1 ||
            SSL_CTX_use_PrivateKey(&ctx, trusted.Key.get()) != 1 ||
            X509_STORE_add_cert(SSL_CTX_get_cert_store(&ctx), s->Pki.Ca.Certificate.get()) != 1 ||
            SSL_CTX_add_client_CA(&ctx, s->Pki.Ca.Certificate.get()) != 1 ||
            SSL_CTX_set_session_id_context(&ctx, kSessionContext, sizeof kSessionContext - 1) != 1)
          return false;
        // The certificate is chosen per connection, so SetCertificate applies to the next handshake.
        SSL_CTX_set_cert_cb(
            &ctx,
            [](SSL* ssl, void* arg) {
              auto* l = static_cast<State::Listener*>(arg);
              const Identity& id = l->Owner->serverIdentity(l->Address);
              // The certificate goes in before its key, because OpenSSL checks a new key against
              // the certificate already set. Returning 0 ends the handshake.
              return SSL_use_certificate(ssl, id.Certificate.get()) == 1 && SSL_use_PrivateKey(ssl, id.Key.get()) == 1
                         ? 1
                         : 0;
            },
            listener);
        // A client certificate is always asked for, so the record shows one whenever it is sent;
        // only a required one must verify.
        if (s->Opts.RequireClientCertificate)
          SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        else
          SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        return true;
      });
    } else {
      server = std::make_unique<httplib::Server>();
    }
    // httplib takes ownership of the pool and deletes it.
    server->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    // Without it a client that keeps the connection open waits on Nagle's delay for each answer.
    server->set_tcp_nodelay(true);
    auto handler = [s, listener](const httplib::Request& req, httplib::Response& res) {
      s->handle(*listener, req, res);
    };
    // httplib also sends HEAD requests to the Get handlers, so HEAD needs no line of its own.
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Patch(".*", handler);
    server->Delete(".*", handler);
    server->Options(".*", handler);
    return server;
  };

  std::string lastError;
  // Each attempt starts with new servers and binds all addresses to one port, or drops them all.
  // With port 0 the first address gets a port from the system and the others must take the same
  // number. A fixed port gets one attempt, as another would ask for the same port.
  for (int attempt = 0; attempt < kBindAttempts && s->Listeners.empty(); ++attempt) {
    std::vector<std::unique_ptr<State::Listener>> listeners;
    int port = s->Opts.Port;
    bool bound = true;
    for (const std::string& address : s->Opts.Addresses) {
      auto listener = std::make_unique<State::Listener>();
      listener->Owner = s;
      listener->Address = address;
      listener->Server = makeServer(listener.get());
      // A TLS setup error does not depend on the port, so it ends Start at once without another
      // attempt.
      if (!listener->Server->is_valid()) return fail("cannot set up TLS for " + address);
      if (port == 0) {
        port = listener->Server->bind_to_any_port(address);
        bound = port > 0;
      } else {
        bound = listener->Server->bind_to_port(address, port);
      }
      listeners.push_back(std::move(listener));
      if (!bound) {
        lastError = "cannot listen on " + address + ":" + std::to_string(port);
        break;
      }
    }
    if (bound) {
      s->Listeners = std::move(listeners);
      s->Port = static_cast<uint16_t>(port);
    } else if (s->Opts.Port != 0) {
      break;
    }
  }
  if (s->Listeners.empty()) return fail(lastError);

  for (auto& listener : s->Listeners) {
    httplib::Server* server = listener->Server.get();
    listener->Thread = std::thread([server] { server->listen_after_bind(); });
  }
  // httplib's stop() only acts on a running server, so Stop must not come before this. The wait
  // is bounded: a listener whose loop already ended (and so never shows as running) is joined.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (auto& listener : s->Listeners)
    while (!listener->Server->is_running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<Emulator>(new Emulator(std::move(state)));
}

// These getters take no lock, because what they read is fixed once Start returns.
uint16_t Emulator::Port() const { return m_state->Port; }
const std::vector<std::string>& Emulator::Addresses() const { return m_state->Opts.Addresses; }
std::filesystem::path Emulator::CaCertificate() const { return m_state->Dir / "ca.pem"; }
std::filesystem::path Emulator::OtherCaCertificate() const { return m_state->Dir / "other-ca.pem"; }
std::filesystem::path Emulator::ClientCertificate() const { return m_state->Dir / "client.pem"; }
std::filesystem::path Emulator::ClientKey() const { return m_state->Dir / "client-key.pem"; }

std::string Emulator::BaseUrl(const std::string& address) const {
  std::string host = address.empty() ? m_state->Opts.Addresses.front() : address;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(m_state->Opts.Tls ? "https://" : "http://") + host + ":" + std::to_string(m_state->Port);
}

void Emulator::SetCertificate(const std::string& address, CertificateKind kind) {
  std::lock_guard<std::mutex> lock(m_state->Mutex);
  // The address must be spelled as in Options.Addresses, since serverIdentity looks it up by the
  // listener's text.
  m_state->Certificates[address] = kind;
}

// An empty address or path stands for any. The path is normalised as handle does with the
// request's, so "usb.json" and "//usb.json" set the same entry, and a second call replaces the
// first.
void Emulator::SetBehaviour(const std::string& address, const std::string& path, Behaviour behaviour) {
  std::lock_guard<std::mutex> lock(m_state->Mutex);
  m_state->Behaviours[{address, normalPath(path)}] = std::move(behaviour);
}

// Serves the body on all addresses; a behaviour set for one address takes precedence there.
void Emulator::SetResource(const std::string& path, std::string body, std::string lastModified) {
  Behaviour b;
  b.Body = std::move(body);
  b.LastModified = std::move(lastModified);
  SetBehaviour("", path, std::move(b));
}

std::pair<std::string, std::string> Emulator::AuthValues() const { return m_state->AuthValues; }

std::vector<SignedCertificate> Emulator::SignedCertificates() const {
  std::lock_guard<std::mutex> lock(m_state->Mutex);
  return m_state->Signed;
}

std::vector<ReceivedRequest> Emulator::Requests() const {
  std::lock_guard<std::mutex> lock(m_state->Mutex);
  return m_state->Requests;
}

// Counts what is stored now, so it returns at once if there are already enough, and ClearRequests
// sets the count back. Stop does not end the wait early.
bool Emulator::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_state->Mutex);
  return m_state->Changed.wait_for(lock, timeout, [&] { return m_state->Requests.size() >= count; });
}

void Emulator::ClearRequests() {
  std::lock_guard<std::mutex> lock(m_state->Mutex);
  m_state->Requests.clear();
}

void Emulator::Release(const std::string& name) {
  {
    // Inserted under the lock, so a waiter cannot check the set, miss the name and then sleep
    // through the notification.
    std::lock_guard<std::mutex> lock(m_state->Mutex);
    m_state->Released.insert(name);
  }
  m_state->Changed.notify_all();
}

void Emulator::Stop() {
  {
    // Stopping is set and announced before the servers are stopped and joined: handlers held by
    // NoAnswer or a stall wait for it, and the joins would otherwise hang on them. A second call,
    // such as the destructor's after an explicit Stop, returns here.
    std::lock_guard<std::mutex> lock(m_state->Mutex);
    if (m_state->Stopping) return;
    m_state->Stopping = true;
  }
  m_state->Changed.notify_all();
  // All servers are told to stop before the first join, so they wind down side by side.
  for (auto& listener : m_state->Listeners) listener->Server->stop();
  for (auto& listener : m_state->Listeners)
    if (listener->Thread.joinable()) listener->Thread.join();
}

const char* CertificateKindName(CertificateKind kind) {
  switch (kind) {
    case CertificateKind::Trusted:
      return "trusted";
    case CertificateKind::UnknownAuthority:
      return "unknown-authority";
    case CertificateKind::Expired:
      return "expired";
    case CertificateKind::NoIpSan:
      return "no-ip-san";
    case CertificateKind::WrongKeyUsage:
      return "wrong-key-usage";
  }
  // Reached just for a value outside the enum, since the switch handles the named kinds.
  return "trusted";
}

// Goes through CertificateKindName so that the spellings stand in one place. An unknown name
// returns false and leaves *kind as it was; a new kind has to be added to this list to be found.
bool ParseCertificateKind(const std::string& name, CertificateKind* kind) {
  for (CertificateKind k : {CertificateKind::Trusted, CertificateKind::UnknownAuthority, CertificateKind::Expired,
                            CertificateKind::NoIpSan, CertificateKind::WrongKeyUsage}) {
    if (name == CertificateKindName(k)) {
      *kind = k;
      return true;
    }
  }
  return false;
}

}  // namespace qvtools::emulator

#if defined(__SANITIZE_THREAD__)
// Debian's httplib is a shared library built without TSan: its function-local statics are read
// through an inline guard check TSan cannot see, so the copies and compares it makes through
// intercepted memcpy/memcmp look like races between worker threads. Only races with that library
// on the stack are left out; the emulator's own code and everything it shares stay checked. The
// library's calls themselves stay seen: were its close() calls ignored, a socket's number reused
// by the next open would look like a race with the socket's last write.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
#endif
