// Owned OpenSSL handles: each C object of the crypto and certificate code lives in a unique_ptr
// that frees it with OpenSSL's own function (BIGNUM with BN_clear_free, so secrets are wiped).
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace qvutils::crypto {

// One deleter type per free function; the aliases below name the pairs.
template <class T, void (*Free)(T*)>
struct OpenSslFree {
  void operator()(T* p) const { Free(p); }
};

namespace detail {
// BIO_free returns int; BIO_free_all and BN_clear_free are already void.
inline void bioFree(BIO* b) { BIO_free_all(b); }
}  // namespace detail

using EvpPkey = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using EvpPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using EvpCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX, EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509, X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, OpenSslFree<X509_REQ, X509_REQ_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, OpenSslFree<X509_NAME, X509_NAME_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSslFree<X509_STORE, X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpenSslFree<X509_STORE_CTX, X509_STORE_CTX_free>>;
// A BIO chain: freeing the head frees the whole chain.
using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO, detail::bioFree>>;
using BigNum = std::unique_ptr<BIGNUM, OpenSslFree<BIGNUM, BN_clear_free>>;

}  // namespace qvutils::crypto
