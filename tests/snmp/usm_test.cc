// USM cryptography: key localisation against a plain re-computation, digests and AES-CFB.
#include "snmp/usm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

namespace snmp {
namespace {

// Checks key derivation, message signing and AES-CFB encryption against independent calculations
// made directly with OpenSSL. This helper recomputes a localized key the slow way, holding the
// full one-megabyte expansion in memory, and oneShotCfb does the same service for the cipher. The
// remaining tests build their keys from params() and vary one input at a time. The pass phrase
// given here must not be empty, or the expansion loop would never end.
std::vector<uint8_t> naiveLocalize(const EVP_MD* md, const std::string& pass, const std::string& engine) {
  std::string expanded;
  while (expanded.size() < (1u << 20)) expanded += pass;
  // Cuts the last repetition to land on exactly 1048576 octets: "maplesyrup" is appended 104858
  // times, giving 1048580, and the final 4 are dropped.
  expanded.resize(1u << 20);
  unsigned char ku[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(expanded.data(), expanded.size(), ku, &n, md, nullptr);
  // The length is passed explicitly because a digest may contain zero octets.
  std::string second(reinterpret_cast<char*>(ku), n);
  // The right side is built before the assignment, so both copies are the first digest, with the
  // engine ID between them.
  second = second + engine + second;
  std::vector<uint8_t> kul(EVP_MD_get_size(md));
  EVP_Digest(second.data(), second.size(), kul.data(), &n, md, nullptr);
  return kul;
}

// The span does not own its octets. One taken from a temporary, as in bytesOf("engine"), is valid
// only until the end of the full expression it appears in.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(UsmTest, LocalizeKeyIsTheOneMegabyteExpansionOfEachHash) {
  // The explicit length 12 is needed because the second octet is zero and would otherwise end the
  // string.
  const std::string engine("\x80\x00\x1f\x88\x80\x11\x22\x33\x44\x55\x66\x77", 12);
  struct Case {
    AuthProtocol proto;
    const EVP_MD* md;
    // Octets of the digest carried in a message, shorter than the hash output: 24 of 32, 32 of 48
    // and 48 of 64. The localized key keeps the full output.
    size_t digest;
  } cases[] = {{AuthProtocol::kSha256, EVP_sha256(), 24},
               {AuthProtocol::kSha384, EVP_sha384(), 32},
               {AuthProtocol::kSha512, EVP_sha512(), 48}};
  for (const Case& c : cases) {
    // A pass phrase whose length does not divide the 64-octet blocks catches wrap-around faults.
    for (const std::string pass : {"maplesyrup", "a-much-longer-pass-phrase-of-odd-length-x"}) {
      SCOPED_TRACE(pass);
      EXPECT_EQ(LocalizeKey(c.proto, pass, bytesOf(engine)), naiveLocalize(c.md, pass, engine));
    }
    EXPECT_EQ(DigestLength(c.proto), c.digest);
  }
  EXPECT_NE(LocalizeKey(AuthProtocol::kSha256, "maplesyrup", bytesOf(engine)),
            LocalizeKey(AuthProtocol::kSha256, "maplesyrup", bytesOf(std::string("other"))));
}

V3Params params(SecurityLevel level, PrivProtocol priv = PrivProtocol::kNone) {
  V3Params p;
  p.user = "u";
  p.level = level;
  // SHA-384 yields a 48-octet localized key, enough for the 32 octets AES-256 needs, so one choice
  // serves every cipher here.
  p.auth = AuthProtocol::kSha384;
  p.auth_pass = "auth-pass-phrase";
  p.priv = priv;
  p.priv_pass = "priv-pass-phrase";
  return p;
}

TEST(UsmTest, SignedMessagesVerifyAndAnyChangeBreaksThem) {
  auto keys = UsmKeys::New(params(SecurityLevel::kAuthNoPriv), bytesOf("engine"));
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  std::vector<uint8_t> msg(100, 0x42);
  const size_t offset = 40;
  // Clears the 32-octet digest field, octets 40 to 71, before signing; 32 is the digest length for
  // SHA-384.
  std::fill(msg.begin() + offset, msg.begin() + offset + 32, 0);
  ASSERT_TRUE((*keys)->Sign(msg, offset).ok());
  std::vector<uint8_t> copy = msg;
  EXPECT_TRUE((*keys)->Verify(copy, offset));
  copy = msg;
  // Octet 99 lies outside the digest field, so this alters the signed content; the next change
  // alters the digest itself.
  copy[99] ^= 1;
  EXPECT_FALSE((*keys)->Verify(copy, offset));
  copy = msg;
  copy[offset] ^= 1;
  EXPECT_FALSE((*keys)->Verify(copy, offset));
  EXPECT_FALSE((*keys)->Verify(copy, 90));  // the field would run past the end

  // Same pass phrase but another engine ID, so the localized key differs and the untouched message
  // must fail.
  auto other = UsmKeys::New(params(SecurityLevel::kAuthNoPriv), bytesOf("another-engine"));
  copy = msg;
  EXPECT_FALSE((*other)->Verify(copy, offset));
}

TEST(UsmTest, AesCfbRoundTripsForEveryKeySize) {
  const uint8_t salt[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  // 37 octets are two 16-octet blocks and 5 more.
  std::vector<uint8_t> plain(37);  // not a multiple of the block size: CFB needs no padding
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i);
  for (PrivProtocol priv : {PrivProtocol::kAes128, PrivProtocol::kAes192, PrivProtocol::kAes256}) {
    auto keys = UsmKeys::New(params(SecurityLevel::kAuthPriv, priv), bytesOf("engine"));
    ASSERT_TRUE(keys.ok()) << keys.error().message();
    std::vector<uint8_t> cipher, back;
    ASSERT_TRUE((*keys)->Encrypt(5, 1000, salt, plain, cipher).ok());
    EXPECT_EQ(cipher.size(), plain.size());
    EXPECT_NE(cipher, plain);
    ASSERT_TRUE((*keys)->Decrypt(5, 1000, salt, cipher, back).ok());
    EXPECT_EQ(back, plain);
    // Decryption still reports success with the wrong time, because CFB has no integrity check;
    // only the resulting octets differ.
    ASSERT_TRUE((*keys)->Decrypt(5, 1001, salt, cipher, back).ok());  // another IV
    EXPECT_NE(back, plain);
    EXPECT_FALSE((*keys)->Decrypt(5, 1000, std::span<const uint8_t>(salt, 7), cipher, back).ok());
  }
}

// AES-CFB of one message with a cipher context set up for it alone.
std::vector<uint8_t> oneShotCfb(const EVP_CIPHER* type, const std::vector<uint8_t>& key, const uint8_t iv[16],
                                const std::vector<uint8_t>& in, bool encrypt) {
  // CFB output is as long as its input, and the update call delivers all of it, so no final call
  // is needed.
  std::vector<uint8_t> out(in.size());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EXPECT_EQ(EVP_CipherInit_ex(c, type, nullptr, key.data(), iv, encrypt ? 1 : 0), 1);
  EXPECT_EQ(EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EVP_CIPHER_CTX_free(c);
  return out;
}

TEST(UsmTest, EveryMessageOfASessionMatchesACipherSetUpForItAlone) {
  // The keys' cipher contexts live as long as the session: each message must start from its own
  // IV, whatever the previous one (of either direction, ending mid-block) left behind.
  struct Case {
    PrivProtocol priv;
    const EVP_CIPHER* type;
  } cases[] = {{PrivProtocol::kAes128, EVP_aes_128_cfb128()},
               {PrivProtocol::kAes192, EVP_aes_192_cfb128()},
               {PrivProtocol::kAes256, EVP_aes_256_cfb128()}};
  const std::string engine = "engine";
  for (const Case& c : cases) {
    V3Params p = params(SecurityLevel::kAuthPriv, c.priv);
    auto keys = UsmKeys::New(p, bytesOf(engine));
    ASSERT_TRUE(keys.ok()) << keys.error().message();
    std::vector<uint8_t> key = LocalizeKey(p.auth, p.priv_pass, bytesOf(engine));
    // Cuts the 48-octet localized key down to its leading octets, for example 16 for AES-128.
    key.resize(PrivKeyLength(c.priv));
    for (int msg = 0; msg < 6; ++msg) {
      SCOPED_TRACE(msg);
      // Messages 2 and 5 are decrypted and the others encrypted, so the direction changes both
      // ways within a session.
      const bool encrypt = msg % 3 != 2;
      const uint8_t salt[8] = {0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(msg)};
      // The IV is the two numbers passed to the call, each as four big-endian octets, then the
      // salt: 7 becomes 0 0 0 7, and 0x1000 + msg becomes 0 0 0x10 msg.
      uint8_t iv[16] = {0, 0, 0, 7, 0, 0, 0x10, static_cast<uint8_t>(msg)};
      std::memcpy(iv + 8, salt, 8);
      // Lengths run 1, 14, 27, 40, 53, 66; none is a multiple of 16, so each message ends inside a
      // block.
      std::vector<uint8_t> in(static_cast<size_t>(1 + 13 * msg), static_cast<uint8_t>(0x30 + msg)), out;
      base::Error err = encrypt ? (*keys)->Encrypt(7, 0x1000 + msg, salt, in, out)
                                : (*keys)->Decrypt(7, 0x1000 + msg, salt, in, out);
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(out, oneShotCfb(c.type, key, iv, in, encrypt));
    }
  }
}

TEST(UsmTest, IncompleteCredentialsAreRefused) {
  V3Params noAuth = params(SecurityLevel::kAuthNoPriv);
  // The level still asks for authentication, so the missing protocol must make New fail.
  noAuth.auth = AuthProtocol::kNone;
  V3Params noPrivPass = params(SecurityLevel::kAuthPriv, PrivProtocol::kAes128);
  noPrivPass.priv_pass.clear();
  EXPECT_FALSE(UsmKeys::New(noAuth, bytesOf("e")).ok());
  EXPECT_FALSE(UsmKeys::New(noPrivPass, bytesOf("e")).ok());
  EXPECT_TRUE(UsmKeys::New(params(SecurityLevel::kNoAuthNoPriv), bytesOf("e")).ok());
}

}  // namespace
}  // namespace snmp
