/*
 * Checks the padding, salt, key derivation and AES-256-CBC code of qvutils::crypto, and the URL
 * encoding of decrypted tokens, against results obtained independently: OpenSSL's library and
 * command line, corpus files and tables of expected values. The tests climb from pkcs7Pad and
 * generateSalt through key derivation and AESEncryptor to EncryptWithSalt and DecryptAuthToken,
 * which combine them. Passwords travel as a ProtectedBuffer at no access, filled by Password and
 * opened briefly by ReadBuffer. The fixture CryptoTest installs a master key table before its
 * tests, because FetchMasterKey reads the key's recipe from that file. The string-level functions
 * report failure as an empty result plus a log line, so many tests check both.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qvutils/crypto/crypto.h"
#include "qvutils/crypto/internal/detail.h"
#include "qvutils/store/run.h"
#include "qvutils/testing/crypto_test_support.h"
#include "qvutils/testing/test_support.h"
#include "qvutils/urlparser/urlparser.h"

namespace qvutils::crypto {
namespace {

using qvutils::testing::FileText;
using qvutils::testing::LogCapture;
using qvutils::testing::TempDir;
using qvutils::testing::WriteFile;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using Bytes = std::vector<unsigned char>;

Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string Hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The high four bits go out first: 0xA5 becomes "a5". The inner += returns out itself, which is
  // why the second digit can be appended in the same expression.
  for (unsigned char b : bytes) (out += kDigits[b >> 4]) += kDigits[b & 15];
  return out;
}

Bytes Unhex(std::string_view hex) {
  Bytes out;
  // The bound i + 1 leaves a trailing odd digit out instead of reading past the end. A pair
  // without a hex digit makes std::stoi throw, so this helper is meant for text already known to
  // be hex.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A password buffer as the callers hand one over: protected, at no access.
ProtectedBuffer Password(std::string_view bytes) {
  errors::Result<ProtectedBuffer> a = Alloc(bytes.size());
  // EXPECT is used because the ASSERT macros return without a value and so can't stand in a
  // function that returns a buffer.
  EXPECT_TRUE(a.Ok());
  std::memcpy(a->data(), bytes.data(), bytes.size());
  // This has to follow the copy: at no access the memory can't be written.
  EXPECT_TRUE(Protect(*a, NoAccess).Ok());
  return std::move(*a);
}

// Opens the buffer for reading, copies it out and closes it again, so the caller's buffer ends at
// no access and a later read has to go through here too. The copy is built with an explicit
// length, so zero bytes inside a key or password are kept.
std::string ReadBuffer(ProtectedBuffer& b) {
  EXPECT_TRUE(Protect(b, ReadOnly).Ok());
  std::string out(reinterpret_cast<const char*>(b.data()), b.size());
  EXPECT_TRUE(Protect(b, NoAccess).Ok());
  return out;
}

// OpenSSL's own derivation: AES-256-CBC, MD5, 2000 rounds.
struct Reference {
  // Sized for AES-256-CBC, a 32-byte key and a 16-byte block. EVP_BytesToKey writes through bare
  // pointers with no length arguments, so these vectors must have their full size before the call.
  Bytes Key = Bytes(32), Iv = Bytes(16);
};
// The salt is either null, for a derivation without salt, or points to exactly 8 bytes, since
// OpenSSL takes no length for it. The return value is the key length, hence the check for 32.
Reference OpenSslBytesToKey(std::string_view password, const unsigned char* salt8) {
  Reference r;
  int n = ::EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), salt8, reinterpret_cast<const unsigned char*>(password.data()),
                           static_cast<int>(password.size()), 2000, r.Key.data(), r.Iv.data());
  EXPECT_EQ(n, 32);
  return r;
}

errors::Result<CommandOutput> Openssl(const std::vector<std::string>& args) { return RunCommandExtn("openssl", args); }

// GoogleTest builds a fresh fixture for each test, so a test may spoil or replace the table
// without affecting the next one. TearDown runs before m_agent is destroyed, so the table path is
// changed while the directory object still exists.
class CryptoTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::InstallMasterKeyTable(m_agent.Path()); }
  void TearDown() override { SetMasterKeyTablePathForTesting(""); }
  TempDir m_agent;
};

TEST(Pkcs7, PadAndUnpad) {
  // For a failing case want stays empty, because the loops turn a failed result into an empty
  // vector with value_or. The status is therefore what tells a failure from data that really
  // unpads to nothing.
  struct Case {
    const char* label;
    Bytes data;
    int block;
    Bytes want;
    errors::Error status;
  };
  // The pad length is block - size % block, and each added byte holds that length: 15 bytes in
  // blocks of 16 get one 1, while 16 bytes get sixteen 16s, so that unpadding can rely on a last
  // pad byte being there. With block size 1 the remainder is 0 for every length, so one byte of 1
  // is added.
  const Case pads[] = {
      {"15 bytes get one byte of 1", Bytes(15, 'a'), 16,
       [] {
         Bytes b(15, 'a');
         b.push_back(1);
         return b;
       }(),
       errors::NoError},
      {"16 bytes get a whole block of 16", Bytes(16, 'a'), 16,
       [] {
         Bytes b(16, 'a');
         // The first 16 is the number of bytes, the second their value.
         b.insert(b.end(), 16, 16);
         return b;
       }(),
       errors::NoError},
      {"block size 1", B("xy"), 1, B("xy\x01"), errors::NoError},
      {"empty data", {}, 16, {}, errors::InvalidPkcs7Data},
      {"block size 0", B("x"), 0, {}, errors::InvalidBlockSize},
      {"negative block size", B("x"), -4, {}, errors::InvalidBlockSize},
  };
  for (const Case& c : pads) {
    SCOPED_TRACE(c.label);
    errors::Result<std::vector<unsigned char>> got = pkcs7Pad(c.data, c.block);
    EXPECT_EQ(got.Status(), c.status);
    EXPECT_EQ(got.value_or(Bytes{}), c.want);
  }
  // The last byte is measured against the length of the data, not against the block size: 32 bytes
  // of 32 in blocks of 16 unpad to nothing without an error, whereas a 5 at the end of 4 bytes
  // fails. The other pad bytes must match it too: "ab", 1, 2 claims two pad bytes, but the first
  // of them is 1.
  const Case unpads[] = {
      {"one byte of 1", B("abc\x01"), 4, B("abc"), errors::NoError},
      {"32 bytes of 32 (more than a block)", Bytes(32, 32), 16, {}, errors::NoError},
      {"whole block of 4", B("abcd\x04\x04\x04\x04"), 4, B("abcd"), errors::NoError},
      {"empty", {}, 16, {}, errors::InvalidPkcs7Data},
      {"block size 0", B("x"), 0, {}, errors::InvalidBlockSize},
      {"not a whole number of blocks", B("abcde\x01"), 4, {}, errors::InvalidPadding},
      {"last byte zero", B("abc\x00"), 4, {}, errors::InvalidPadding},
      {"last byte larger than the data", B("abc\x05"), 4, {}, errors::InvalidPadding},
      {"padding bytes differ", B("ab\x01\x02"), 4, {}, errors::InvalidPadding},
  };
  for (const Case& c : unpads) {
    SCOPED_TRACE(c.label);
    errors::Result<std::vector<unsigned char>> got = pkcs7Unpad(c.data, c.block);
    EXPECT_EQ(got.Status(), c.status);
    EXPECT_EQ(got.value_or(Bytes{}), c.want);
  }
}

TEST(GenerateSalt, Table) {
  // Expected letters from a separate model of the arithmetic (arbitrary-precision integers,
  // explicit 32-bit wrapping), not from this code.
  struct Case {
    const char* key;
    const char* want;
    const char* logged;  // a line the call must log, or ""
  };
  // A salt has 20 letters; 7 gives twenty H, the letter at index 7 when A is 0. Text that isn't a
  // number is logged and then treated as 0, so "abc" and "12abc" share the salt of "0". A number
  // beyond 32 bits is logged and clamped to the nearer limit, so 99999999999 shares the salt of
  // 2147483647.
  const Case cases[] = {
      {"", "", "Empty saltkey. Returning empty salt"},
      {"0", "AAAAAAAAAAAAAAAAAAAA", ""},
      {"7", "HHHHHHHHHHHHHHHHHHHH", ""},
      {"+42", "quyEJPVcjrBLWivKarLg", ""},
      {"abc", "AAAAAAAAAAAAAAAAAAAA", "Error in string to int conversion: parsing \"abc\": invalid syntax"},
      {"12abc", "AAAAAAAAAAAAAAAAAAAA", "Error in string to int conversion: parsing \"12abc\": invalid syntax"},
      {"1700000000", "RiRirlVMilVmqehuPasM", ""},
      // The largest value: the second step wraps to a negative value.
      {"2147483647", "ZlkyOfXjsXjCwBWTUMhA", ""},
      {"99999999999", "ZlkyOfXjsXjCwBWTUMhA",
       "Error in string to int conversion: parsing \"99999999999\": value out of range"},
      {"-2147483648", "aOPBlUbPGbPvAuZbZgKq", ""},
      {"-99999999999", "aOPBlUbPGbPvAuZbZgKq",
       "Error in string to int conversion: parsing \"-99999999999\": value out of range"},
      // The last negative value whose moved value wraps to a positive one, and the first that does not.
      {"-1754601069", "ZNecPbJtyULHxYpimMDn", ""},
      {"-1754601068", "", "In crypto.generateSalt() => Recovered from Panic :"},
      {"-1", "", "In crypto.generateSalt() => Recovered from Panic :"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    LogCapture log;
    EXPECT_EQ(generateSalt(c.key), c.want);
    // An empty logged means that the call must log nothing whatever, which is stricter than not
    // looking at the log.
    if (*c.logged) {
      EXPECT_THAT(log.Text(), HasSubstr(c.logged));
    } else {
      EXPECT_THAT(log.Lines(), ::testing::IsEmpty());
    }
  }
}

TEST(FoldSalt, Table) {
  const std::string twenty = "ABCDEFGHIJKLMNOPQRST";
  // Returns unsigned char, but ^ promotes its operands to int. That is why the expected bytes
  // below are cast back: a brace initializer refuses the narrowing of a value not known at compile
  // time.
  auto at = [&](size_t i) { return static_cast<unsigned char>(twenty[i]); };
  struct Case {
    std::string salt;
    std::array<unsigned char, 8> want;
  };
  // Letter i is XORed into byte i % 8, and a salt shorter than 8 letters is repeated until the 8
  // bytes are full, so "abc" gives "abcabcab". For the 20 letters, byte 0 is 'A' ^ 'I' ^ 'Q', that
  // is 0x41 ^ 0x49 ^ 0x51 = 0x59.
  const Case cases[] = {
      {"abc", {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b'}},
      {"abcdefgh", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}},
      {"abcdefghi", {'a' ^ 'i', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}},
      // Letters 0, 8, 16 into byte 0; 3, 11, 19 into byte 3; 4 and 12 into byte 4.
      {twenty,
       {static_cast<unsigned char>(at(0) ^ at(8) ^ at(16)), static_cast<unsigned char>(at(1) ^ at(9) ^ at(17)),
        static_cast<unsigned char>(at(2) ^ at(10) ^ at(18)), static_cast<unsigned char>(at(3) ^ at(11) ^ at(19)),
        static_cast<unsigned char>(at(4) ^ at(12)), static_cast<unsigned char>(at(5) ^ at(13)),
        static_cast<unsigned char>(at(6) ^ at(14)), static_cast<unsigned char>(at(7) ^ at(15))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.salt);
    EXPECT_EQ(detail::FoldSalt(c.salt), c.want);
  }
}

TEST(EvpBytesToKey, EqualsOpenSslsOwn) {
  // The salt and the passwords contain zero bytes and bytes above 0x7F, so code that stopped at a
  // zero or sign-extended a char would give a different key. The 100-byte password is also longer
  // than MD5's 64-byte block.
  const unsigned char salt[8] = {0x01, 0xFE, 'x', 0x00, 0x7F, 0x80, 'A', 'z'};
  const std::string passwords[] = {"k", std::string("25-byte\0master key value", 25), std::string(100, '\xC3')};
  for (const std::string& password : passwords) {
    for (bool withSalt : {false, true}) {
      SCOPED_TRACE(std::to_string(password.size()) + (withSalt ? " with salt" : " without salt"));
      ProtectedBuffer pw = Password(password);
      // An empty span on our side corresponds to the null salt pointer on OpenSSL's side.
      DerivedKey got = EVP_BytesToKey(
          32, 16, withSalt ? std::span<const unsigned char>(salt) : std::span<const unsigned char>(), pw, 2000);
      Reference want = OpenSslBytesToKey(password, withSalt ? salt : nullptr);
      ASSERT_EQ(got.Key.size(), 32u);
      EXPECT_EQ(B(ReadBuffer(got.Key)), want.Key);
      EXPECT_EQ(got.Iv, want.Iv);
      EXPECT_EQ(B(ReadBuffer(pw)), B(password));  // the password is left in place, at no access
    }
  }
}

TEST(EvpBytesToKey, EmptyPasswordDerivesNothing) {
  ProtectedBuffer none;
  DerivedKey got = EVP_BytesToKey(32, 16, {}, none, 2000);
  EXPECT_EQ(B(ReadBuffer(got.Key)), Bytes(32, 0));
  EXPECT_EQ(got.Iv, Bytes(16, 0));
}

// A derivation repeated with the same inputs gives the same key and IV as the first (and as
// OpenSSL's own), whatever came between; inputs that differ in the salt, in one byte or in the
// length of the password give their own. More inputs than are kept in memory, twice over.
TEST(DeriveAesKey, SameInputsSameKeyOtherInputsTheirOwn) {
  const std::array<unsigned char, 8> saltA = detail::FoldSalt("RiRirlVMilVmqehuPasM");
  const std::array<unsigned char, 8> saltB = detail::FoldSalt("AAAAAAAAAAAAAAAAAAAA");
  struct Case {
    std::string password;
    const unsigned char* salt;  // null: no salt
  };
  // The visible text has 24 bytes, counting the inner zero; the explicit length 25 takes in the
  // literal's terminating zero as well. The cases below use this: substr(0, 24) drops just that
  // last zero and + '\0' adds a second one, so a lookup that compared passwords as C strings would
  // confuse them.
  const std::string master("25-byte\0master key value", 25);
  std::vector<Case> cases = {{master, nullptr},
                             {master, saltA.data()},
                             {master, saltB.data()},
                             {master.substr(0, 24), saltA.data()},
                             {master + '\0', saltA.data()},
                             {"25-byte\0master key valuf", saltA.data()},
                             {"Dyn@mic key-Ω", nullptr}};
  // Brings the list to twelve inputs. The second pass runs through them in the same order, so
  // inputs dropped from memory in between have to be derived again and still give the same key.
  for (int i = 0; i < 5; ++i) cases.push_back({"filler " + std::to_string(i), saltB.data()});
  std::vector<Bytes> firstKeys;
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE("pass " + std::to_string(pass) + ", case " + std::to_string(i));
      ProtectedBuffer pw = Password(c.password);
      const std::span<const unsigned char> salt =
          c.salt ? std::span<const unsigned char>(c.salt, 8) : std::span<const unsigned char>();
      DerivedKey got = detail::DeriveAesKey(salt, pw);
      const Reference want = OpenSslBytesToKey(c.password, c.salt);
      ASSERT_EQ(got.Key.size(), 32u);
      const Bytes key = B(ReadBuffer(got.Key));
      EXPECT_EQ(key, want.Key);
      EXPECT_EQ(got.Iv, want.Iv);
      EXPECT_EQ(B(ReadBuffer(pw)), B(c.password));  // the password is left in place, at no access
      if (pass == 0) {
        // The first pass requires a key that differs from those of the earlier cases, then stores
        // it at index i for the second pass. A failed ASSERT above leaves the test before the
        // push, so the indexes of firstKeys and cases can't drift apart.
        for (const Bytes& earlier : firstKeys) EXPECT_NE(key, earlier);
        firstKeys.push_back(key);
      } else {
        EXPECT_EQ(key, firstKeys[i]);
      }
    }
  }
}

// Our ciphertext decrypted by the openssl command line with OpenSSL's own key and IV, and the
// command line's ciphertext decrypted by us; the salt goes through the folding on our side.
TEST(AESEncryptor, AgreesWithTheOpensslCommandLine) {
  TempDir dir;
  const std::string password = "Dyn@mic key-Ω";
  const std::string saltText = "RiRirlVMilVmqehuPasM";
  const std::array<unsigned char, 8> folded = detail::FoldSalt(saltText);
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The lengths 1, 15, 16, 17 and 768 lie on both sides of a block boundary, and the last text
  // holds each byte value three times, zero included.
  const std::string plaintexts[] = {"x", std::string(15, 'p'), std::string(16, 'q'), "seventeen bytes!!",
                                    all + all + all};
  for (bool withSalt : {false, true}) {
    const std::string salt = withSalt ? saltText : "";
    const Reference ref = OpenSslBytesToKey(password, withSalt ? folded.data() : nullptr);
    // One encryptor serves all the plaintexts of a round. Since each ciphertext must equal what
    // the command line makes from ref.Iv, Encrypt has to start from the derived IV on every call
    // and not carry the chain over from the previous one.
    AESEncryptor aes;
    aes.Initialize(Password(password), salt);
    for (const std::string& plain : plaintexts) {
      SCOPED_TRACE(std::to_string(plain.size()) + (withSalt ? " with salt" : " without salt"));
      const std::string hex = aes.Encrypt(plain);
      ASSERT_FALSE(hex.empty());
      // Padding adds at least one byte, so a full last block brings one more block. 15 bytes give
      // 32 digits, 16 bytes give 64, and 768 bytes give 49 blocks or 1568 digits.
      EXPECT_EQ(hex.size(), 2 * (plain.size() / 16 + 1) * 16);
      EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
      const Bytes cipher = Unhex(hex);
      WriteFile(dir / "ours.bin", std::string(cipher.begin(), cipher.end()));
      // With -K and -iv the tool skips its own password derivation and reads or writes bare
      // ciphertext without a salt header, so the files can be compared byte for byte.
      const auto dec = Openssl({"enc", "-d", "-aes-256-cbc", "-K", Hex(ref.Key), "-iv", Hex(ref.Iv), "-in",
                                dir / "ours.bin", "-out", dir / "ours.txt"});
      ASSERT_TRUE(dec.Ok()) << dec.error().Message;
      EXPECT_EQ(FileText(dir / "ours.txt"), plain);

      WriteFile(dir / "plain.txt", plain);
      const auto enc = Openssl({"enc", "-aes-256-cbc", "-K", Hex(ref.Key), "-iv", Hex(ref.Iv), "-in", dir / "plain.txt",
                                "-out", dir / "theirs.bin"});
      ASSERT_TRUE(enc.Ok()) << enc.error().Message;
      const std::string theirs = FileText(dir / "theirs.bin");
      EXPECT_EQ(theirs, std::string(cipher.begin(), cipher.end()));
      std::string upper = Hex(B(theirs));
      // Encrypt writes lower-case digits; turning them into upper case shows that Decrypt accepts
      // both. The inner cast is needed because std::toupper is undefined for negative values.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(aes.Decrypt(upper).view(), plain);
    }
  }
}

TEST(AESEncryptor, WithoutAKeyNothingIsEncrypted) {
  LogCapture log;
  AESEncryptor aes;
  aes.Initialize(ProtectedBuffer{}, "salt");
  EXPECT_EQ(aes.Encrypt("secret"), "");
  // 32 digits are one whole block, so the empty result can't come from the form of the ciphertext.
  EXPECT_TRUE(aes.Decrypt("00112233445566778899aabbccddeeff").empty());
  AESEncryptor never;
  EXPECT_EQ(never.Encrypt("secret"), "");
}

TEST_F(CryptoTest, EncryptWithSaltRoundTripsAndFailsToEmpty) {
  // 15 bytes in UTF-8, so with its one pad byte it fills a single block and hex has 32 digits. The
  // cases below count on this: dropping one digit leaves 31, an odd number, and the first 30
  // digits decode to 15 bytes, not a whole block.
  const std::string secret = "proxy-pässword";
  const std::string hex = EncryptWithSalt(secret, "1700000000");
  ASSERT_FALSE(hex.empty());
  EXPECT_EQ(hex, EncryptWithSalt(secret, "1700000000"));  // the same key and IV every time
  EXPECT_EQ(DecryptWithSalt(hex, "1700000000").view(), secret);
  EXPECT_NE(hex, EncryptWithSalt(secret, "1700000001"));
  EXPECT_NE(hex, EncryptWithSalt(secret, ""));
  EXPECT_EQ(DecryptWithSalt(EncryptWithSalt(secret, ""), "").view(), secret);

  struct Case {
    const char* label;
    std::string hex;
    std::string saltKey;
    const char* logged;
  };
  std::string tampered = hex;
  // Picks a digit that is sure to differ from the present one. As there is one block, the change
  // scrambles the whole decrypted text, its pad byte included.
  tampered[tampered.size() - 1] = tampered.back() == '0' ? '1' : '0';
  // Padding is no checksum: about one wrong block in 256 happens to end in a valid pad. The last
  // two cases give the same outcome on each run because secret, salt key and table are fixed;
  // after a change to one of these they may need other inputs.
  const Case cases[] = {
      {"odd length", hex.substr(1), "1700000000", "Error in Decoding odd length hex string"},
      {"not hex", "zz" + hex.substr(2), "1700000000", "Error in Decoding invalid byte"},
      {"not whole blocks", hex.substr(0, 30), "1700000000",
       "In crypto.DecryptWithSalt() => Recovered from Panic : ciphertext is not a whole number of blocks"},
      {"empty", "", "1700000000", "Error in padding Invalid PKCS7 data - empty or not padded"},
      {"last byte changed", tampered, "1700000000", "Error in padding Invalid padding in input"},
      {"another salt key", hex, "1700000001", "Error in padding Invalid padding in input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    EXPECT_TRUE(DecryptWithSalt(c.hex, c.saltKey).empty());
    EXPECT_THAT(log.Text(), HasSubstr(c.logged));
    EXPECT_THAT(log.Text(), Not(HasSubstr(secret)));
  }
  LogCapture log;
  // The padding step refuses empty data, so an empty text can't be encrypted, and the caller sees
  // the same empty result as for a failure.
  EXPECT_EQ(EncryptWithSalt("", "1700000000"), "");
  EXPECT_THAT(log.Lines(), Contains("Error in padding Invalid PKCS7 data - empty or not padded"));
}

// The seeds of the decryption fuzz target were made outside this code: the shipped setting's key
// assembled by a separate model, key and IV by a separate MD5 derivation, AES by the openssl
// command line. Each must decrypt here to the text it was made from.
TEST_F(CryptoTest, DecryptsCiphertextsMadeElsewhere) {
  const std::string corpus = QV_DECRYPT_CORPUS;
  struct Case {
    const char* file;
    const char* saltKey;
    const char* want;
  };
  const Case cases[] = {
      {"salted_0", "", "proxy password 0"},
      {"salted_1", "1700000000", "proxy password 1"},
      {"salted_2", "-2147483648", "proxy password 2"},
      {"salted_3", "abc", "proxy password 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The first byte of a seed is not part of the hex text and is cut off before decrypting; the
    // size check makes sure that something is left after it.
    const std::string seed = FileText(corpus + "/" + c.file);
    ASSERT_GT(seed.size(), 1u);
    EXPECT_EQ(DecryptWithSalt(seed.substr(1), c.saltKey).view(), c.want);
  }
  const std::string token = FileText(corpus + "/token");
  ASSERT_GT(token.size(), 1u);
  // DecryptData returns the text as it was encrypted, with the slash and the blanks intact. The
  // URL encoding comes in with DecryptAuthToken.
  EXPECT_EQ(DecryptData(Password("dyn-key-1"), "", token.substr(1)).view(), "the token/with blanks");
}

// A recipe whose key is known: computed from the same table and sequence by a separate model.
std::string KnownSetting() {
  // Builds a table of 49 values, 7 by 7, as quoted decimal strings. The products wrap modulo 2^64,
  // which is well defined for uint64_t, and value 0 is the added constant itself,
  // 81985529216486895. The spoiling cases below search for that number and for pieces of the
  // sequence, and the expected key depends on all of it, so an edit here has to be carried through
  // to those tests.
  std::string table;
  for (uint64_t i = 0; i < 49; ++i) {
    if (i) table += ", ";
    table += "\"" + std::to_string(i * 0x9E3779B97F4A7C15ull + 0x0123456789ABCDEFull) + "\"";
  }
  return R"({"table": [)" + table + R"(], "mirrors": [{"op": "column", "index": 1}, {"op": "row", "index": 2},
    {"op": "antiDiagonal"}, {"op": "column", "index": 5}, {"op": "mainDiagonal"}, {"op": "row", "index": 0},
    {"op": "column", "index": 3}, {"op": "row", "index": 6}]})";
}

TEST_F(CryptoTest, FetchMasterKeyAssemblesTheKeyOfTheSetting) {
  testing::InstallMasterKeyTable(m_agent.Path(), KnownSetting());
  ProtectedBuffer key = FetchMasterKey();
  ASSERT_EQ(key.size(), 25u);
  std::string access;
  {
    // Looks up the mapping that contains the key to see the access the kernel really applies. This
    // must come before ReadBuffer, which changes the protection itself and would hide the state
    // FetchMasterKey left.
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
      unsigned long long from = 0, to = 0;
      char bits[5] = {};
      const auto at = reinterpret_cast<uintptr_t>(key.data());
      // The end address of a mapping is exclusive, hence at < to. %4s takes the four permission
      // letters and bits has a fifth place for the terminator. If no line matches, access stays
      // empty and the check below fails.
      if (std::sscanf(line.c_str(), "%llx-%llx %4s", &from, &to, bits) == 3 && at >= from && at < to) access = bits;
    }
  }
  EXPECT_EQ(access, "---p");
  EXPECT_EQ(Hex(B(ReadBuffer(key))), "a512e4ce864a3141a5553916cc367f0650a861e6c5757b9ebf");
}

TEST_F(CryptoTest, AnUnusableSettingDisablesEncryptionAndIsLoggedOnce) {
  const std::string goodHex = EncryptWithSalt("secret", "1700000000");
  ASSERT_FALSE(goodHex.empty());
  const std::string shipped = testing::ShippedMasterKeyTable();
  std::string fortyEight = KnownSetting();
  // 21 characters are the 17 digits, their two quotes, the comma and the blank, so the rest is
  // still valid JSON and the count of values is the one thing wrong.
  fortyEight.replace(fortyEight.find("\"81985529216486895\", "), 21, "");
  // Replaces the first match. If the text isn't found, find returns npos and replace throws
  // std::out_of_range, so a case can't silently run on an unspoiled table.
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  struct Case {
    const char* label;
    std::function<void(const std::string& path)> spoil;
    const char* reason;
  };
  // The contents are spoiled in files of mode 0600, so that the permission check passes and the
  // reason comes from the contents. Group write access alone, as in 0620, is enough for refusal.
  // Changing the owner needs root's rights, so the test must run with them; a failed ASSERT there
  // leaves just the lambda, not the test.
  const Case cases[] = {
      {"missing", [](const std::string& p) { std::filesystem::remove(p); }, "No such file or directory"},
      {"readable by others", [](const std::string& p) { chmod(p.c_str(), 0644); }, "readable by group or others"},
      {"writable by group", [](const std::string& p) { chmod(p.c_str(), 0620); }, "readable by group or others"},
      // Another user could have put their own recipe there.
      {"owned by another user", [](const std::string& p) { ASSERT_EQ(chown(p.c_str(), 4242, 4242), 0); },
       "not owned by root"},
      {"a directory",
       [](const std::string& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       },
       "Is a directory"},
      {"not JSON", [](const std::string& p) { WriteFile(p, "{\"table\": [", 0600); }, "not valid JSON"},
      {"48 values", [&](const std::string& p) { WriteFile(p, fortyEight, 0600); }, "is not a list of 49 values"},
      {"a value as a number",
       [&](const std::string& p) {
         WriteFile(p, replaced(KnownSetting(), "\"81985529216486895\"", "81985529216486895"), 0600);
       },
       "value 0 is not"},
      {"a negative value",
       [&](const std::string& p) { WriteFile(p, replaced(KnownSetting(), "\"81985529216486895\"", "\"-1\""), 0600); },
       "value 0 is not"},
      {"a value over 64 bits",
       [&](const std::string& p) {
         // This is 2^64, one more than the largest 64-bit value.
         WriteFile(p, replaced(KnownSetting(), "\"81985529216486895\"", "\"18446744073709551616\""), 0600);
       },
       "value 0 is not"},
      {"no sequence",
       [&](const std::string& p) { WriteFile(p, replaced(KnownSetting(), "\"mirrors\"", "\"mirror\""), 0600); },
       "\"mirrors\" is not"},
      {"a row twice",
       [&](const std::string& p) { WriteFile(p, replaced(KnownSetting(), "\"index\": 6", "\"index\": 2"), 0600); },
       "\"mirrors\" is not"},
      {"a column out of the matrix",
       [&](const std::string& p) { WriteFile(p, replaced(KnownSetting(), "\"index\": 5", "\"index\": 7"), 0600); },
       "\"mirrors\" is not"},
      {"an unknown operation",
       [&](const std::string& p) { WriteFile(p, replaced(KnownSetting(), "mainDiagonal", "transpose"), 0600); },
       "\"mirrors\" is not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = testing::InstallMasterKeyTable(m_agent.Path());
    c.spoil(path);
    // Created after the spoiling, so that the count below covers just the four calls that follow.
    // Together they may log the setting line once, yet the next case must log it again, even where
    // its reason is the same.
    LogCapture log;
    EXPECT_TRUE(FetchMasterKey().empty());
    const errors::Error check = CheckMasterKey();
    EXPECT_FALSE(check.Ok());
    EXPECT_THAT(check.Message, HasSubstr(c.reason));
    EXPECT_EQ(EncryptWithSalt("secret", "1700000000"), "");
    // goodHex decrypts under an intact setting, so the empty result comes from the setting. A
    // derivation still in memory from the earlier encryption must not be used to get round it.
    EXPECT_TRUE(DecryptWithSalt(goodHex, "1700000000").empty());
    std::vector<std::string> lines = log.Lines();
    const auto isSettingLine = [](const std::string& l) { return l.starts_with("Master key setting unusable"); };
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), isSettingLine), 1);
    EXPECT_THAT(log.Text(), HasSubstr(path));
    EXPECT_THAT(log.Text(), HasSubstr(c.reason));
    EXPECT_THAT(log.Text(), Not(HasSubstr("81985529216486895")));
    // The directory case leaves a directory where the next installation needs to write a file.
    if (std::filesystem::is_directory(path)) std::filesystem::remove(path);
  }
  // Once the setting is whole again, the same ciphertext decrypts.
  testing::InstallMasterKeyTable(m_agent.Path(), shipped);
  EXPECT_TRUE(CheckMasterKey().Ok());
  EXPECT_EQ(DecryptWithSalt(goodHex, "1700000000").view(), "secret");
}

// The derivation kept in memory belongs to the master key it came from: a changed setting is
// used at once, and the old key's ciphertext no longer decrypts.
TEST_F(CryptoTest, AChangedMasterKeyIsUsedAtOnce) {
  const std::string underShipped = EncryptWithSalt("secret", "1700000000");
  ASSERT_FALSE(underShipped.empty());
  EXPECT_EQ(DecryptWithSalt(underShipped, "1700000000").view(), "secret");
  testing::InstallMasterKeyTable(m_agent.Path(), KnownSetting());
  const std::string underKnown = EncryptWithSalt("secret", "1700000000");
  ASSERT_FALSE(underKnown.empty());
  EXPECT_NE(underKnown, underShipped);
  EXPECT_EQ(DecryptWithSalt(underKnown, "1700000000").view(), "secret");
  LogCapture log;  // the wrong key's padding failures
  // Compared with the text rather than with empty, because a wrong key can by chance produce valid
  // padding and so a result of random bytes.
  EXPECT_NE(DecryptWithSalt(underShipped, "1700000000").view(), "secret");
  // Going back to the first table must switch the key just as promptly, and now it is the other
  // ciphertext that fails.
  testing::InstallMasterKeyTable(m_agent.Path());
  EXPECT_EQ(DecryptWithSalt(underShipped, "1700000000").view(), "secret");
  EXPECT_NE(DecryptWithSalt(underKnown, "1700000000").view(), "secret");
}

TEST_F(CryptoTest, DecryptAuthToken) {
  // value2: the dynamic key under the master key; value1: the token under the dynamic key, as
  // the key's bytes are laid into the buffer (one byte per character, the rest zero).
  struct Case {
    const char* label;
    std::string dynamicKey;
    std::string keyBytes;
    std::string token;
    std::string want;
  };
  // A character goes to the offset where its UTF-8 sequence starts. In the third key é takes bytes
  // 1 and 2, so 0xE9 lands at offset 1, offset 2 stays zero and y keeps offset 3. An invalid byte
  // is read as U+FFFD, of which the low byte 0xFD remains.
  const Case cases[] = {
      {"slash kept, blank as plus", "dyn-key-1", "dyn-key-1", "ab/cd ef+g", "ab/cd+ef%2Bg"},
      {"reserved characters escaped", "k", "k", "a=b&c~d_e.f-g", "a%3Db%26c~d_e.f-g"},
      {"a character beyond ASCII in the key", "k\xC3\xA9y", std::string("k\xE9\0y", 4), "tok/en", "tok/en"},
      {"an invalid byte in the key", "k\xFFy", "k\xFDy", "tk1", "tk1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AESEncryptor master, dynamic;
    // The key is fetched anew for each use instead of being shared, since the buffer is handed
    // over to the function that receives it.
    master.Initialize(FetchMasterKey(), "");
    dynamic.Initialize(Password(c.keyBytes), "");
    const std::string value2 = master.Encrypt(c.dynamicKey);
    const std::string value1 = dynamic.Encrypt(c.token);
    LogCapture log;
    EXPECT_EQ(DecryptAuthToken(FetchMasterKey(), value1, value2, "").view(), c.want);
    EXPECT_THAT(log.Text(), Not(HasSubstr(c.token)));
  }
  AESEncryptor master;
  master.Initialize(FetchMasterKey(), "");
  const std::string value2 = master.Encrypt("dyn-key-1");
  {
    LogCapture log;
    // "0011" is two bytes, not a whole block, so already the dynamic key can't be decrypted.
    EXPECT_TRUE(DecryptAuthToken(FetchMasterKey(), "00", "0011", "").empty());
    EXPECT_THAT(log.Lines(), Contains("Error decrypting dynamic key."));
  }
  {
    LogCapture log;
    // Here value2 is good and the first step succeeds. The token was encrypted under the master
    // key instead of the dynamic one, so it is the second step that fails.
    EXPECT_TRUE(DecryptAuthToken(FetchMasterKey(), master.Encrypt("not under the dynamic key"), value2, "").empty());
    EXPECT_THAT(log.Lines(), Contains("Error decrypting auth token."));
  }
}

TEST(EncodeUrlParamAndReplace, Table) {
  struct Case {
    std::string text, old, replacement, want;
  };
  // The text is encoded first and the replacement is made in the result. That is why "%2F" can be
  // turned back into a slash, and why the replacement "%252F" appears unchanged, not encoded once
  // more. Both slashes of "//" are replaced, and an empty search text replaces nothing. Letters,
  // digits and -_.~ stay, a blank becomes +, and other bytes become % with two upper-case digits.
  const Case cases[] = {
      {"AZaz09-_.~", "%2F", "/", "AZaz09-_.~"},
      {"a b/c", "%2F", "/", "a+b/c"},
      {"a b/c", "", "x", "a+b%2Fc"},
      {"+&=?#%", "%2F", "/", "%2B%26%3D%3F%23%25"},
      {std::string("\0\x7F\xFF\xC3\xA9", 5), "%2F", "/", "%00%7F%FF%C3%A9"},
      {"//", "%2F", "/", "//"},
      {"a/b", "%2F", "%252F", "a%252Fb"},
      {"", "%2F", "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(urlparser::EncodeUrlParamAndReplace(c.text, c.old, c.replacement), c.want);
  }
}

}  // namespace
}  // namespace qvutils::crypto
