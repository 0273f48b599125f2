// SHA-256 of a byte string, from the host's own cryptography (OpenSSL's libcrypto on Linux,
// CNG on Windows): the image's fingerprint in the memory map and the run record.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

using Sha256Digest = std::array<uint8_t, 32>;

// SHA-256 of `size` bytes at `data` (data may be null when size is 0). False when the host
// library failed, which leaves `digest` zero.
bool sha256(const uint8_t* data, size_t size, Sha256Digest& digest);
// The digest as 64 lower-case hexadecimal digits, as sha256sum prints it.
std::string sha256Hex(const Sha256Digest& digest);
