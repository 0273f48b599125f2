// SHA-256 through Windows CNG (bcrypt.dll, part of every Windows since Vista).
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include "platform/sha256.h"

#ifndef NT_SUCCESS
#define NT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)
#endif

bool sha256(const uint8_t* data, size_t size, Sha256Digest& digest) {
  digest.fill(0);
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!NT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    return false;
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = NT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  // BCryptHashData takes a ULONG count: feed large inputs in pieces.
  const size_t kPiece = 1u << 30;
  size_t done = 0;
  while (ok && done < size) {
    const size_t piece = size - done < kPiece ? size - done : kPiece;
    ok = NT_SUCCESS(
        BCryptHashData(hash, const_cast<PUCHAR>(data + done), static_cast<ULONG>(piece), 0));
    done += piece;
  }
  if (ok) {
    ok = NT_SUCCESS(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  }
  if (hash != nullptr) {
    BCryptDestroyHash(hash);
  }
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) {
    digest.fill(0);
  }
  return ok;
}
