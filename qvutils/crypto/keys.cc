// The client's P-256 key (made, stored encrypted, loaded), its certificate signing request, and
// the store of root certificates that TLS connections verify servers against (the system's roots
// read when a chain needs them, the agent's two files read whole).
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "qvutils/base/wholefile.h"
#include "qvutils/crypto/crypto.h"
#include "qvutils/crypto/internal/detail.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/serverinfofiles.h"

namespace qvutils::crypto {

namespace {

using logger::CommonLogger;

errors::Error opensslFailure() { return errors::Error{detail::OpenSslError(), -1}; }

std::string installTime() {
  return WithCurrentServerInfo([](const agentdetails::ServerInfo& info) { return info.M_qvInstallTime; });
}

// A whole file through the one reader; failure holds the reason.
std::string readWhole(const std::string& path, std::string& failure) {
  errors::Result<std::string> read = ReadWholeFile(path);
  if (!read) {
    failure = read.error().Message;
    return {};
  }
  return std::move(*read);
}

// What a memory BIO holds, as text.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// One PEM block: its type and its bytes. A secret block (a private key) is decoded in OpenSSL's
// secure memory, whose buffers are wiped when freed.
struct PemBlock {
  explicit PemBlock(bool secret) : m_secret(secret) {}
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  ~PemBlock() {
    if (m_secret) {
      OPENSSL_secure_free(Name);
      OPENSSL_secure_free(Header);
      if (Data != nullptr) OPENSSL_secure_clear_free(Data, static_cast<size_t>(Length));
    } else {
      OPENSSL_free(Name);
      OPENSSL_free(Header);
      OPENSSL_free(Data);
    }
  }
  bool Read(BIO* bio) {
    return PEM_read_bio_ex(bio, &Name, &Header, &Data, &Length, m_secret ? PEM_FLAG_SECURE : 0) == 1;
  }

  char* Name = nullptr;
  char* Header = nullptr;
  unsigned char* Data = nullptr;
  long Length = 0;

 private:
  bool m_secret;
};

// Every certificate of PEM text into the store; other blocks and broken certificates are skipped.
void addCertificates(X509_STORE* store, std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw std::runtime_error(detail::OpenSslError());
  for (;;) {
    PemBlock block(false);
    if (!block.Read(bio.get())) break;
    if (std::strcmp(block.Name, "CERTIFICATE") != 0) continue;
    const unsigned char* p = block.Data;
    X509Ptr cert(d2i_X509(nullptr, &p, block.Length));
    if (cert) X509_STORE_add_cert(store, cert.get());  // a duplicate is refused harmlessly
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
}

// A variable OpenSSL itself reads for the system's roots, not for a set-uid program (as OpenSSL).
const char* certEnv(const char* name) { return secure_getenv(name); }

bool isFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first place of the list that is there, else none.
std::string firstPresent(const std::vector<std::string>& places, bool (*present)(const std::string&)) {
  for (const std::string& place : places) {
    if (present(place)) return place;
  }
  return {};
}

// The bundle file as the last lookup of a store: loaded whole into the store the first time a
// subject is not found before it, then searched there. Once per store; a second thread asking
// meanwhile waits for the load.
struct BundleOnMiss {
  std::string path;  // set once, before the store is shared
  std::once_flag loaded;
};

int bundleNew(X509_LOOKUP* lookup) { return X509_LOOKUP_set_method_data(lookup, new BundleOnMiss); }

void bundleFree(X509_LOOKUP* lookup) { delete static_cast<BundleOnMiss*>(X509_LOOKUP_get_method_data(lookup)); }

int bundleBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  auto* state = static_cast<BundleOnMiss*>(X509_LOOKUP_get_method_data(lookup));
  if (state == nullptr || type != X509_LU_X509) return 0;
  std::call_once(state->loaded, [lookup, state] {
    // A missing or broken bundle adds nothing; the lookups before it still count.
    if (!state->path.empty()) (void)X509_load_cert_crl_file(lookup, state->path.c_str(), X509_FILETYPE_PEM);
    ERR_clear_error();
  });
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* found = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name);
  X509* cert = found != nullptr ? X509_OBJECT_get0_X509(found) : nullptr;
  int ok = 0;
  if (cert != nullptr && X509_OBJECT_set1_X509(ret, cert) == 1) {
    // A lookup hands out the store's reference, which the caller then takes for itself.
    X509_free(cert);
    ok = 1;
  }
  X509_STORE_unlock(store);
  return ok;
}

X509_LOOKUP_METHOD* bundleOnMissMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("system bundle, loaded on the first miss");
    if (m == nullptr || X509_LOOKUP_meth_set_new_item(m, &bundleNew) != 1 ||
        X509_LOOKUP_meth_set_free(m, &bundleFree) != 1 ||
        X509_LOOKUP_meth_set_get_by_subject(m, &bundleBySubject) != 1) {
      throw std::runtime_error(detail::OpenSslError());
    }
    return m;
  }();
  return method;
}

// The system's trusted roots, read when a chain needs a root rather than up front: first by
// subject in the hashed directory, where a run reads the one root it uses; only when that finds
// nothing is the bundle parsed, which keeps a root that is in the bundle alone, and a directory
// without hashed names, working. SSL_CERT_DIR (a list separated by ":") and SSL_CERT_FILE name
// them as OpenSSL's own defaults would; otherwise the first bundle and the first directory of the
// known places that exist. Only the first: each system derives its bundle and its directory from
// one trust configuration, and a leftover of another layout (an old bundle an administrator never
// removed) must not bring back roots the system's own configuration has dropped. The programs carry
// their own OpenSSL, whose compiled-in defaults are one distribution's paths.
bool addSystemRoots(X509_STORE* store, const SystemRootPlaces& places) {
  const char* dirEnv = certEnv(X509_get_default_cert_dir_env());
  const char* fileEnv = certEnv(X509_get_default_cert_file_env());
  const std::string directory = dirEnv != nullptr ? dirEnv : firstPresent(places.Directories, isDirectory);
  const std::string bundle = fileEnv != nullptr ? fileEnv : firstPresent(places.Bundles, isFile);
  if (!directory.empty()) {
    X509_LOOKUP* byDirectory = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (byDirectory == nullptr || X509_LOOKUP_add_dir(byDirectory, directory.c_str(), X509_FILETYPE_PEM) != 1) {
      return false;
    }
  }
  X509_LOOKUP* onMiss = X509_STORE_add_lookup(store, bundleOnMissMethod());
  if (onMiss == nullptr) return false;
  static_cast<BundleOnMiss*>(X509_LOOKUP_get_method_data(onMiss))->path = bundle;
  ERR_clear_error();
  return true;
}

}  // namespace

errors::Result<EvpPkey> newECDSAKey() {
  return errors::Recover("crypto.newECDSAKey()", []() -> errors::Result<EvpPkey> {
    EvpPkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return opensslFailure();
    return {std::move(key)};
  });
}

errors::Result<NewKey> MakePKey() {
  return errors::Recover("crypto.MakePKey()", []() -> errors::Result<NewKey> {
    CommonLogger().Println("Creating new private key");
    errors::Result<EvpPkey> made = newECDSAKey();
    if (!made) return made.error();
    // SEC 1 form, "EC PRIVATE KEY"; the secure-memory BIO wipes its buffer when freed.
    BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio ||
        PEM_write_bio_PrivateKey_traditional(bio.get(), made->get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      return opensslFailure();
    }
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0) return opensslFailure();
    std::string encrypted = EncryptWithSalt(std::string_view(data, static_cast<size_t>(length)), installTime());
    // Without the master key nothing could be encrypted; an empty key file would only be
    // replaced again at the next start, and the key in use would exist nowhere.
    if (encrypted.empty()) return errors::Error{"Unable to encrypt the private key", -1};
    return NewKey{std::move(*made), std::move(encrypted)};
  });
}

errors::Result<EvpPkey> LoadKeyFromFile(const std::string& path) {
  return errors::Recover("crypto.LoadKeyFromFile()", [&]() -> errors::Result<EvpPkey> {
    CommonLogger().Println("Loading PKey from the local file");
    std::string failure;
    std::string content = readWhole(path, failure);
    if (!failure.empty()) return errors::Error{failure, -1};
    SecretText pem = DecryptWithSalt(content, installTime());
    BioPtr bio(BIO_new_mem_buf(pem.view().data(), static_cast<int>(pem.size())));
    if (!bio) return opensslFailure();
    PemBlock block(true);
    if (pem.empty() || !block.Read(bio.get())) {
      ERR_clear_error();
      return errors::Error{"PEM Private key decode failed", -1};
    }
    const unsigned char* p = block.Data;
    EvpPkey key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, block.Length));
    if (!key) return opensslFailure();
    return {std::move(key)};
  });
}

errors::Result<std::string> MakeCSR(std::string_view commonName, EVP_PKEY* key) {
  return errors::Recover("crypto.MakeCSR()", [&]() -> errors::Result<std::string> {
    CommonLogger().Println("Creating new CSR request");
    if (key == nullptr) return errors::Error{"no private key to sign the request with", -1};
    X509ReqPtr req(X509_REQ_new());
    if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) return opensslFailure();
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());  // owned by the request
    const std::string cn(commonName);
    if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                   static_cast<int>(cn.size()), -1, 0) != 1 ||
        X509_REQ_set_pubkey(req.get(), key) != 1 || X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
      return opensslFailure();
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) return opensslFailure();
    return bioText(bio.get());
  });
}

SystemRootPlaces KnownSystemRootPlaces(const std::string& root) {
  // Debian and Ubuntu; RHEL and Fedora (two); SuSE (two); Alpine and Arch; Arch.
  static const char* const bundles[] = {
      "/etc/ssl/certs/ca-certificates.crt",
      "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
      "/etc/ssl/ca-bundle.pem",
      "/var/lib/ca-certificates/ca-bundle.pem",
      "/etc/ssl/cert.pem",
      "/etc/ca-certificates/extracted/tls-ca-bundle.pem",
  };
  // Debian, Ubuntu, Alpine, Arch and SuSE; RHEL 9 and Fedora; SuSE. On RHEL 8 /etc/ssl/certs is
  // there but holds no hashed names: its bundle serves every lookup.
  static const char* const directories[] = {
      "/etc/ssl/certs",
      "/etc/pki/ca-trust/extracted/pem/directory-hash",
      "/var/lib/ca-certificates/openssl",
  };
  SystemRootPlaces places;
  for (const char* bundle : bundles) places.Bundles.push_back(root + bundle);
  for (const char* directory : directories) places.Directories.push_back(root + directory);
  return places;
}

errors::Result<std::shared_ptr<const CertPool>> LoadCACertFromFile(const std::string& rootCaPath,
                                                                   const std::string& dsRootCaPath,
                                                                   const SystemRootPlaces& places) {
  CommonLogger().Println("Entered crypto.LoadCACertFromFile()");
  auto pool = std::make_shared<CertPool>();
  pool->Store.reset(X509_STORE_new());
  if (!pool->Store) throw std::runtime_error(detail::OpenSslError());
  if (!addSystemRoots(pool->Store.get(), places)) {
    CommonLogger().Println("Error in reading System Root CA's :", detail::OpenSslError());
    pool->Store.reset(X509_STORE_new());
    if (!pool->Store) throw std::runtime_error(detail::OpenSslError());
  }
  struct Source {
    const std::string& path;
    const char* failureLine;
  };
  for (const Source& source : {Source{rootCaPath, "Error in Reading Server Root CA :"},
                               Source{dsRootCaPath, "Error in Reading DS Server Root CA :"}}) {
    std::string failure;
    std::string pem = readWhole(source.path, failure);
    if (!failure.empty()) {
      CommonLogger().Println(source.failureLine, failure);
      continue;
    }
    addCertificates(pool->Store.get(), pem);
  }
  CommonLogger().Println("Exiting crypto.LoadCACertFromFile()");
  return std::shared_ptr<const CertPool>(std::move(pool));
}

}  // namespace qvutils::crypto
