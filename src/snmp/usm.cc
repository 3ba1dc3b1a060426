/*
 * Derives the keys of one SNMPv3 user and uses them to sign, verify, encrypt and decrypt messages
 * through OpenSSL. A pass phrase is first stretched into a master key that does not depend on the
 * agent, then bound to one engine id. UsmKeys::New runs both steps, while FromMasterKeys starts
 * from master keys made earlier; either way the contexts are keyed before the object is returned.
 * Sign and Verify share one HMAC context and crypt reuses one cipher context per direction, so
 * calls on one object must not overlap.
 */
#include "snmp/usm.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

namespace snmp {

namespace {

const EVP_MD* digestOf(AuthProtocol proto) {
  switch (proto) {
    case AuthProtocol::kSha256:
      return EVP_sha256();
    case AuthProtocol::kSha384:
      return EVP_sha384();
    case AuthProtocol::kSha512:
      return EVP_sha512();
    case AuthProtocol::kNone:
      break;
  }
  return nullptr;
}

// The same choice as digestOf, as a name, because the HMAC takes its digest as a string parameter.
// The two switches must agree, or keys would be localised with one hash and messages signed with
// another.
const char* digestName(AuthProtocol proto) {
  switch (proto) {
    case AuthProtocol::kSha256:
      return "SHA256";
    case AuthProtocol::kSha384:
      return "SHA384";
    case AuthProtocol::kSha512:
      return "SHA512";
    case AuthProtocol::kNone:
      break;
  }
  return nullptr;
}

const EVP_CIPHER* cipherOf(PrivProtocol proto) {
  switch (proto) {
    case PrivProtocol::kAes128:
      return EVP_aes_128_cfb128();
    case PrivProtocol::kAes192:
      return EVP_aes_192_cfb128();
    case PrivProtocol::kAes256:
      return EVP_aes_256_cfb128();
    case PrivProtocol::kNone:
      break;
  }
  return nullptr;
}

// Most significant octet first, as the IV needs it: 258 becomes 00 00 01 02. The cast to unsigned
// keeps the shifts free of sign extension.
void putBE32(uint8_t* p, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u >> 24);
  p[1] = static_cast<uint8_t>(u >> 16);
  p[2] = static_cast<uint8_t>(u >> 8);
  p[3] = static_cast<uint8_t>(u);
}

}  // namespace

// Octets of the HMAC that travel in the message, fewer than the hash yields: 24 of 32 for SHA-256,
// 32 of 48 for SHA-384 and 48 of 64 for SHA-512. 0 means no authentication.
size_t DigestLength(AuthProtocol proto) {
  switch (proto) {
    case AuthProtocol::kSha256:
      return 24;
    case AuthProtocol::kSha384:
      return 32;
    case AuthProtocol::kSha512:
      return 48;
    case AuthProtocol::kNone:
      break;
  }
  return 0;
}

size_t PrivKeyLength(PrivProtocol proto) {
  switch (proto) {
    case PrivProtocol::kAes128:
      return 16;
    case PrivProtocol::kAes192:
      return 24;
    case PrivProtocol::kAes256:
      return 32;
    case PrivProtocol::kNone:
      break;
  }
  return 0;
}

// Hashes a megabyte for each call, which makes this the slow step of key setup. The result
// involves no engine id, so one master key can serve many agents through LocalizeMasterKey. It is
// empty when there is no auth protocol or no pass phrase.
std::vector<uint8_t> PasswordToKey(AuthProtocol proto, std::string_view pass) {
  const EVP_MD* md = digestOf(proto);
  if (md == nullptr || pass.empty()) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::vector<uint8_t> ku(EVP_MD_get_size(md));
  unsigned int kuLen = 0;
  // Feed the pass phrase repeated to exactly 1 MB, in 64-octet blocks.
  constexpr size_t kExpansion = 1 << 20;
  uint8_t block[64];
  size_t at = 0;
  EVP_DigestInit_ex(ctx.get(), md, nullptr);
  // 1 MB is 16384 whole blocks, so no partial block is left over at the end.
  for (size_t done = 0; done < kExpansion; done += sizeof block) {
    for (uint8_t& b : block) {
      b = static_cast<uint8_t>(pass[at]);
      // The position carries over from block to block. With the pass phrase "abc" the first block
      // ends on "a", as 64 = 21 * 3 + 1, and the second starts with "b".
      at = at + 1 == pass.size() ? 0 : at + 1;
    }
    EVP_DigestUpdate(ctx.get(), block, sizeof block);
  }
  EVP_DigestFinal_ex(ctx.get(), ku.data(), &kuLen);
  OPENSSL_cleanse(block, sizeof block);
  return ku;
}

// Hashes the master key, the engine id and the master key again, so the same pass phrase gives a
// different key on each engine. An empty master key yields an empty result, which lets LocalizeKey
// pass on a failed PasswordToKey unchecked.
std::vector<uint8_t> LocalizeMasterKey(AuthProtocol proto, std::span<const uint8_t> ku,
                                       std::span<const uint8_t> engine_id) {
  const EVP_MD* md = digestOf(proto);
  if (md == nullptr || ku.empty()) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::vector<uint8_t> kul(EVP_MD_get_size(md));
  unsigned int kulLen = 0;
  EVP_DigestInit_ex(ctx.get(), md, nullptr);
  EVP_DigestUpdate(ctx.get(), ku.data(), ku.size());
  EVP_DigestUpdate(ctx.get(), engine_id.data(), engine_id.size());
  EVP_DigestUpdate(ctx.get(), ku.data(), ku.size());
  EVP_DigestFinal_ex(ctx.get(), kul.data(), &kulLen);
  return kul;
}

std::vector<uint8_t> LocalizeKey(AuthProtocol proto, std::string_view pass,
                                 std::span<const uint8_t> engine_id) {
  std::vector<uint8_t> ku = PasswordToKey(proto, pass);
  std::vector<uint8_t> kul = LocalizeMasterKey(proto, ku, engine_id);
  if (!ku.empty()) OPENSSL_cleanse(ku.data(), ku.size());
  return kul;
}

// The HMAC context keeps its key across messages; the two cipher contexts (one per direction)
// are keyed once, so a message only sets its IV and the AES key schedule is never rebuilt.
struct UsmKeys::Ctx {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* hmac = nullptr;
  EVP_CIPHER_CTX* encrypt = nullptr;
  EVP_CIPHER_CTX* decrypt = nullptr;

  // The OpenSSL free functions accept null, so this also releases a Ctx whose setup stopped
  // halfway.
  ~Ctx() {
    EVP_MAC_CTX_free(hmac);
    EVP_MAC_free(mac);
    EVP_CIPHER_CTX_free(encrypt);
    EVP_CIPHER_CTX_free(decrypt);
  }
};

namespace {

// Sets the key and direction but no IV; crypt supplies that for each message. Returns null on
// failure, and otherwise the caller owns the context.
EVP_CIPHER_CTX* keyedCipher(const EVP_CIPHER* type, const std::vector<uint8_t>& key, bool encrypt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (c != nullptr && EVP_CipherInit_ex(c, type, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(c);
    return nullptr;
  }
  return c;
}

}  // namespace

UsmKeys::UsmKeys() : ctx_(std::make_unique<Ctx>()) {}
UsmKeys::~UsmKeys() = default;

// Checks the settings the level calls for before any hashing, so a missing protocol or pass phrase
// gets its own message.
base::Result<std::unique_ptr<UsmKeys>> UsmKeys::New(const V3Params& v3, std::span<const uint8_t> engine_id) {
  if (v3.level != SecurityLevel::kNoAuthNoPriv) {
    if (digestOf(v3.auth) == nullptr) return base::Errorf("snmp: authentication requires an auth protocol");
    if (v3.auth_pass.empty()) return base::Errorf("snmp: authentication requires an auth pass phrase");
  }
  if (v3.level == SecurityLevel::kAuthPriv) {
    if (cipherOf(v3.priv) == nullptr) return base::Errorf("snmp: privacy requires a priv protocol");
    if (v3.priv_pass.empty()) return base::Errorf("snmp: privacy requires a priv pass phrase");
  }
  MasterKeys master;
  if (v3.level != SecurityLevel::kNoAuthNoPriv) master.auth = PasswordToKey(v3.auth, v3.auth_pass);
  // The privacy pass phrase is stretched with the auth protocol's hash, as the cipher brings none
  // of its own. That is why privacy cannot be had without authentication.
  if (v3.level == SecurityLevel::kAuthPriv) master.priv = PasswordToKey(v3.auth, v3.priv_pass);
  return FromMasterKeys(v3, master, engine_id);
}

UsmKeys::MasterKeys::~MasterKeys() {
  if (!auth.empty()) OPENSSL_cleanse(auth.data(), auth.size());
  if (!priv.empty()) OPENSSL_cleanse(priv.data(), priv.size());
}

base::Result<std::unique_ptr<UsmKeys>> UsmKeys::FromMasterKeys(const V3Params& v3, const MasterKeys& master,
                                                               std::span<const uint8_t> engine_id) {
  std::unique_ptr<UsmKeys> keys(new UsmKeys());
  // Without security no context is created; crypt then answers with its "no privacy key" error.
  if (v3.level == SecurityLevel::kNoAuthNoPriv) return keys;
  // Checked here as well as in New, because callers can come straight in with master keys of their
  // own.
  if (digestOf(v3.auth) == nullptr || master.auth.empty())
    return base::Errorf("snmp: authentication requires an auth protocol and key");
  if (v3.level == SecurityLevel::kAuthPriv && (cipherOf(v3.priv) == nullptr || master.priv.empty()))
    return base::Errorf("snmp: privacy requires a priv protocol and key");
  Ctx& c = *keys->ctx_;
  std::vector<uint8_t> authKey = LocalizeMasterKey(v3.auth, master.auth, engine_id);
  c.mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  c.hmac = c.mac ? EVP_MAC_CTX_new(c.mac) : nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName(v3.auth)), 0),
      OSSL_PARAM_construct_end()};
  // A failed fetch or allocation leaves c.hmac null and ends up in the same error. The HMAC
  // context holds its own copy of the key, so authKey can be wiped right after, whether or not
  // this worked.
  bool ok = c.hmac && EVP_MAC_init(c.hmac, authKey.data(), authKey.size(), params) == 1;
  OPENSSL_cleanse(authKey.data(), authKey.size());
  if (!ok) return base::Errorf("snmp: cannot set up HMAC for the auth protocol");
  keys->digest_len_ = DigestLength(v3.auth);

  if (v3.level == SecurityLevel::kAuthPriv) {
    // The localised key of every SHA-2 hash is at least 32 octets, so the AES key is its
    // leading octets for all three key sizes; no key extension is needed.
    std::vector<uint8_t> privKey = LocalizeMasterKey(v3.auth, master.priv, engine_id);
    // Keeps the leading octets only: with SHA-256 and AES-128, the first 16 of 32.
    privKey.resize(PrivKeyLength(v3.priv));
    c.encrypt = keyedCipher(cipherOf(v3.priv), privKey, true);
    c.decrypt = keyedCipher(cipherOf(v3.priv), privKey, false);
    OPENSSL_cleanse(privKey.data(), privKey.size());
    if (c.encrypt == nullptr || c.decrypt == nullptr)
      return base::Errorf("snmp: cannot set up the priv cipher");
  }
  return keys;
}

// Computes the HMAC over the whole message as it stands, then writes its first digest_len_ octets
// at offset. The field must hold zeros beforehand, as Verify zeroes it before recomputing, and any
// later change to the message invalidates the digest.
base::Error UsmKeys::Sign(std::span<uint8_t> msg, size_t offset) {
  if (offset + digest_len_ > msg.size()) return base::Errorf("snmp: digest field outside the message");
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t outLen = 0;
  // Re-initialising with no key keeps the key set at creation.
  if (EVP_MAC_init(ctx_->hmac, nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(ctx_->hmac, msg.data(), msg.size()) != 1 ||
      EVP_MAC_final(ctx_->hmac, out, &outLen, sizeof out) != 1 || outLen < digest_len_) {
    return base::Errorf("snmp: HMAC computation failed");
  }
  std::memcpy(msg.data() + offset, out, digest_len_);
  return {};
}

// Works in place: saves the received digest, zeroes the field, lets Sign fill it again and
// compares the two. After a match the message is as it arrived; after a mismatch the field holds
// the computed digest instead of the received one.
bool UsmKeys::Verify(std::span<uint8_t> msg, size_t offset) {
  if (digest_len_ == 0 || offset + digest_len_ > msg.size()) return false;
  uint8_t got[EVP_MAX_MD_SIZE];
  std::memcpy(got, msg.data() + offset, digest_len_);
  std::memset(msg.data() + offset, 0, digest_len_);
  if (!Sign(msg, offset).ok()) return false;
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not show
  // how much of a digest was right.
  return CRYPTO_memcmp(got, msg.data() + offset, digest_len_) == 0;
}

base::Error UsmKeys::crypt(bool encrypt, int32_t boots, int32_t time, std::span<const uint8_t> salt,
                           std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  EVP_CIPHER_CTX* cipher = encrypt ? ctx_->encrypt : ctx_->decrypt;
  if (cipher == nullptr) return base::Errorf("snmp: no privacy key");
  // Decrypt passes a salt of any length, so it is checked before the fixed copy of 8 octets into
  // the IV.
  if (salt.size() != 8) return base::Errorf("snmp: privacy parameters are not 8 octets");
  uint8_t iv[16];
  // The IV is boots, time and salt in that order, 4 + 4 + 8 octets. Boots 1 and time 258 give 00
  // 00 00 01 00 00 01 02, then the salt. Both sides must use the same three values, or the text
  // decrypts to garbage without an error.
  putBE32(iv, boots);
  putBE32(iv + 4, time);
  std::memcpy(iv + 8, salt.data(), 8);
  // CFB works like a stream cipher: the output is as long as the input and there is no padding.
  out.resize(in.size());
  int n = 0, tail = 0;
  // No cipher and no key: keep both, take the new IV (which also restarts the CFB stream).
  if (EVP_CipherInit_ex(cipher, nullptr, nullptr, nullptr, iv, -1) != 1 ||
      EVP_CipherUpdate(cipher, out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(cipher, out.data() + n, &tail) != 1) {
    return base::Errorf("snmp: AES-CFB failed");
  }
  out.resize(static_cast<size_t>(n) + static_cast<size_t>(tail));
  return {};
}

// The salt must differ for each message sent with the same boots and time, since a repeated IV
// under one key shows where two messages start alike. Nothing here checks that.
base::Error UsmKeys::Encrypt(int32_t boots, int32_t time, std::span<const uint8_t, 8> salt,
                             std::span<const uint8_t> plain, std::vector<uint8_t>& out) {
  return crypt(true, boots, time, salt, plain, out);
}

// Success says nothing about the key or the data being right, as CFB carries no integrity check;
// that is what Verify is for.
base::Error UsmKeys::Decrypt(int32_t boots, int32_t time, std::span<const uint8_t> salt,
                             std::span<const uint8_t> cipher, std::vector<uint8_t>& out) {
  return crypt(false, boots, time, salt, cipher, out);
}

}  // namespace snmp
