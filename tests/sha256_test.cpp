// The host's SHA-256 against the published test vectors, and its hexadecimal form.
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Vector {
  std::string input;
  const char* digest;
};

TEST(Sha256, PublishedVectors) {
  // The lengths take different padding paths. The 56-byte input leaves no room in its 64-byte
  // block for the padding bit and the 8-byte length, so a second block is hashed. The million
  // bytes fill 15,625 blocks exactly, which leaves the padding a block of its own.
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Vector& v : vectors) {
    Sha256Digest digest{};
    ASSERT_TRUE(sha256(reinterpret_cast<const uint8_t*>(v.input.data()), v.input.size(), digest));
    EXPECT_EQ(sha256Hex(digest), v.digest) << "input of " << v.input.size() << " bytes";
  }
}

TEST(Sha256, NullDataOfNoBytes) {
  Sha256Digest digest{};
  // No bytes at all may come with a null pointer; the call must still succeed and give the digest
  // of the empty string.
  ASSERT_TRUE(sha256(nullptr, 0, digest));
  EXPECT_EQ(sha256Hex(digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
