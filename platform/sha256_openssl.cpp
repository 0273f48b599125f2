// SHA-256 through OpenSSL's libcrypto (Linux).
#include <openssl/evp.h>

#include "platform/sha256.h"

bool sha256(const uint8_t* data, size_t size, Sha256Digest& digest) {
  digest.fill(0);
  // Gives EVP_Digest a valid address when data is null; with size 0 this byte does not enter the
  // digest.
  static const uint8_t kNothing = 0;
  unsigned int length = 0;
  if (EVP_Digest(data != nullptr ? data : &kNothing, size, digest.data(), &length, EVP_sha256(),
                 nullptr) != 1 ||
      length != digest.size()) {
    digest.fill(0);
    return false;
  }
  return true;
}
