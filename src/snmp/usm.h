// The cryptography of the user-based security model: key localisation (RFC 3414 A.2 with the
// SHA-2 hashes of RFC 7860), HMAC-SHA-2 message digests and AES-CFB-128 privacy (RFC 3826).
//
// UsmKeys holds one user's localised keys for one authoritative engine together with the
// OpenSSL contexts it reuses for every message, so the 1 MB password expansion runs once per
// session and engine, not per request. One instance per session; not for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "snmp/session.h"

namespace snmp {

// Ku = H(pass repeated to 1 MB); Kul = H(Ku | engineID | Ku). Empty for AuthProtocol::kNone.
// PasswordToKey gives Ku, LocalizeMasterKey turns Ku into Kul: an authoritative side serving many
// engines with one user runs the costly expansion once and localises per engine.
std::vector<uint8_t> PasswordToKey(AuthProtocol proto, std::string_view pass);
std::vector<uint8_t> LocalizeMasterKey(AuthProtocol proto, std::span<const uint8_t> ku,
                                       std::span<const uint8_t> engine_id);
std::vector<uint8_t> LocalizeKey(AuthProtocol proto, std::string_view pass,
                                 std::span<const uint8_t> engine_id);
// Octets of msgAuthenticationParameters: 24, 32 or 48 (0 for kNone).
size_t DigestLength(AuthProtocol proto);
// Key length of the privacy protocol in octets: 16, 24 or 32 (0 for kNone).
size_t PrivKeyLength(PrivProtocol proto);

class UsmKeys {
 public:
  // Localises the pass phrases of `v3` to `engine_id`. Fails when the protocols and the
  // security level do not fit together or OpenSSL cannot set up the contexts.
  static base::Result<std::unique_ptr<UsmKeys>> New(const V3Params& v3, std::span<const uint8_t> engine_id);
  // One user's keys before localisation (Ku of the auth and priv pass phrases); wiped when destroyed.
  struct MasterKeys {
    std::vector<uint8_t> auth, priv;
    ~MasterKeys();
  };
  // New() from keys PasswordToKey made once: only the cheap localisation runs here; the pass
  // phrases in `v3` are not used.
  static base::Result<std::unique_ptr<UsmKeys>> FromMasterKeys(const V3Params& v3, const MasterKeys& master,
                                                               std::span<const uint8_t> engine_id);
  ~UsmKeys();
  UsmKeys(const UsmKeys&) = delete;
  UsmKeys& operator=(const UsmKeys&) = delete;

  size_t digestLength() const { return digest_len_; }

  // Writes the digest of `msg` (whose digest field at `offset` holds zeros) into that field.
  base::Error Sign(std::span<uint8_t> msg, size_t offset);
  // Checks the digest at `offset`; zeroes the field in place to compute the expected value.
  bool Verify(std::span<uint8_t> msg, size_t offset);

  // AES-CFB with IV = boots | time | salt (RFC 3826 section 3.1.2.1). CFB needs no padding.
  base::Error Encrypt(int32_t boots, int32_t time, std::span<const uint8_t, 8> salt,
                      std::span<const uint8_t> plain, std::vector<uint8_t>& out);
  base::Error Decrypt(int32_t boots, int32_t time, std::span<const uint8_t> salt,
                      std::span<const uint8_t> cipher, std::vector<uint8_t>& out);

 private:
  struct Ctx;
  UsmKeys();
  base::Error crypt(bool encrypt, int32_t boots, int32_t time, std::span<const uint8_t> salt,
                    std::span<const uint8_t> in, std::vector<uint8_t>& out);
  std::unique_ptr<Ctx> ctx_;
  size_t digest_len_ = 0;
};

}  // namespace snmp
