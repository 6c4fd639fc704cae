#include "qvutils/crypto/handles.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <string>
#include <utility>

namespace qvutils::crypto {
namespace {

// Each handle is made, handed on and dropped without leaking (the ASan build checks the frees).
TEST(OpenSslHandles, MakeMoveAndReset) {
  EvpPkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(key);
  EvpPkey moved = std::move(key);
  EXPECT_FALSE(key);
  EXPECT_EQ(EVP_PKEY_get_bits(moved.get()), 256);

  EvpPkeyCtx keyCtx(EVP_PKEY_CTX_new(moved.get(), nullptr));
  ASSERT_TRUE(keyCtx);

  X509ReqPtr request(X509_REQ_new());
  ASSERT_TRUE(request);
  ASSERT_EQ(X509_REQ_set_pubkey(request.get(), moved.get()), 1);
  ASSERT_GT(X509_REQ_sign(request.get(), moved.get(), EVP_sha256()), 0);

  BioPtr pem(BIO_new(BIO_s_mem()));
  ASSERT_TRUE(pem);
  ASSERT_EQ(PEM_write_bio_X509_REQ(pem.get(), request.get()), 1);
  char* text = nullptr;
  const long size = BIO_get_mem_data(pem.get(), &text);
  EXPECT_EQ(std::string(text, static_cast<size_t>(size)).rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
  pem.reset(BIO_new(BIO_s_mem()));  // frees the first BIO
  EXPECT_TRUE(pem);

  X509Ptr cert(X509_new());
  ASSERT_TRUE(cert);
  X509StorePtr store(X509_STORE_new());
  ASSERT_TRUE(store);
  ASSERT_EQ(X509_STORE_add_cert(store.get(), cert.get()), 1);  // the store takes its own reference
  cert.reset();
  X509StoreCtxPtr storeCtx(X509_STORE_CTX_new());
  EXPECT_TRUE(storeCtx);
  X509NamePtr name(X509_NAME_new());
  EXPECT_TRUE(name);

  EvpCipherCtx cipher(EVP_CIPHER_CTX_new());
  ASSERT_TRUE(cipher);
  const unsigned char keyBytes[32] = {}, iv[16] = {};
  EXPECT_EQ(EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_cbc(), nullptr, keyBytes, iv), 1);
  EvpMdCtx digest(EVP_MD_CTX_new());
  ASSERT_TRUE(digest);
  EXPECT_EQ(EVP_DigestInit_ex(digest.get(), EVP_md5(), nullptr), 1);

  BigNum number(BN_new());
  ASSERT_TRUE(number);
  ASSERT_EQ(BN_set_word(number.get(), 65537), 1);
  BigNum other = std::move(number);
  EXPECT_FALSE(number);
  EXPECT_TRUE(BN_is_word(other.get(), 65537));
}

}  // namespace
}  // namespace qvutils::crypto
