// TEd25519Key: an Ed25519 key pair, or a public key alone, from OpenSSL 3
// (EVP). It signs and verifies byte strings; nothing of the algorithm is done
// here.
//
// Forms:
// - the private key as PEM text (PKCS #8, "-----BEGIN PRIVATE KEY-----"), the
//   form a publisher keeps in a key file;
// - the public key as its 32 raw bytes, the form a catalogue carries (base64),
//   or as PEM text ("-----BEGIN PUBLIC KEY-----").
//
// Contract:
// - Generate, FromPrivatePem, FromPublicPem and FromPublicRaw raise ECryptoError with a
//   message on failure (PEM that holds no Ed25519 private key, a public key
//   that is not 32 bytes). An encrypted private key is refused, never
//   prompted for.
// - Sign needs a private key (ECryptoError otherwise) and returns the 64-byte
//   signature of the bytes.
// - Verify never raises for bad input: a signature of the wrong length, a
//   public key of the wrong length or a mismatch all give false.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/sha256_hasher.h"

struct evp_pkey_st;

namespace quillon {

class TEd25519Key {
 public:
  static constexpr size_t kPublicKeySize = 32;
  static constexpr size_t kSignatureSize = 64;

  ~TEd25519Key();
  TEd25519Key(TEd25519Key&& other) noexcept;
  TEd25519Key& operator=(TEd25519Key&& other) noexcept;
  TEd25519Key(const TEd25519Key&) = delete;
  TEd25519Key& operator=(const TEd25519Key&) = delete;

  // A new key pair from the system's random source.
  static TEd25519Key Generate();
  static TEd25519Key FromPrivatePem(std::string_view pem);
  static TEd25519Key FromPublicPem(std::string_view pem);
  static TEd25519Key FromPublicRaw(std::string_view raw);

  bool HasPrivate() const { return has_private_; }
  // PKCS #8 PEM of the private key (ECryptoError without one).
  std::string PrivatePem() const;
  // The 32 bytes of the public key.
  std::string PublicRaw() const;

  std::string Sign(std::string_view message) const;
  bool Verify(std::string_view message, std::string_view signature) const;
  // Verification against a raw public key; false for a malformed key.
  static bool Verify(std::string_view public_raw, std::string_view message, std::string_view signature);

 private:
  TEd25519Key(evp_pkey_st* key, bool has_private) : key_(key), has_private_(has_private) {}

  evp_pkey_st* key_ = nullptr;
  bool has_private_ = false;
};

}  // namespace quillon
