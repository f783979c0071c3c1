// bcrypt hashing and checking: the stored form, published vectors in both version prefixes,
// the 72-byte limit (refused, never cut short) and hashes of other schemes.
#include "api/auth/password.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qv::api {
namespace {

TEST(ApiLoginPasswordTest, HashIsBcryptCost10WithFreshSalt) {
  auto a = HashPassword("correct horse");
  auto b = HashPassword("correct horse");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // The prefix names version 2a and cost 10. Its 7 characters, 22 of salt and 31 of digest make up
  // the 60 checked next.
  EXPECT_EQ(a->substr(0, 7), "$2a$10$");
  EXPECT_EQ(a->size(), 60u);
  EXPECT_NE(*a, *b) << "each hash draws its own salt";
  EXPECT_TRUE(CheckPassword("correct horse", *a));
  EXPECT_TRUE(CheckPassword("correct horse", *b));
  EXPECT_FALSE(CheckPassword("correct horsE", *a));
  EXPECT_FALSE(CheckPassword("correct hors", *a));
}

// The last two rows repeat the salt and digest of the first under "$2b$" and "$2y$", so they
// differ only in how the prefix is treated.
TEST(ApiLoginPasswordTest, PublishedVectorsVerifyInEveryPrefix) {
  struct Row {
    std::string hash;
    std::string password;
  };
  const std::vector<Row> rows = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"},
      {"$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U"},
      {"$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.hash);
    EXPECT_TRUE(CheckPassword(row.password, row.hash));
    // The added "x" shows that a match covers the whole password and not just its beginning.
    EXPECT_FALSE(CheckPassword(row.password + "x", row.hash));
  }
}

TEST(ApiLoginPasswordTest, PasswordsOver72BytesAreRefusedNotTruncated) {
  const std::string p72(72, 'a');
  // Cost 4 is the lowest that bcrypt allows and keeps the test quick. Exactly 72 bytes must still
  // be accepted; the limit starts at 73.
  auto h72 = HashPassword(p72, 4);
  ASSERT_TRUE(h72.has_value());
  EXPECT_TRUE(CheckPassword(p72, *h72));
  // bcrypt itself would read only the first 72 bytes, so this longer password would match.
  EXPECT_FALSE(CheckPassword(p72 + "b", *h72));

  auto h73 = HashPassword(p72 + "b", 4);
  ASSERT_FALSE(h73.has_value());
  EXPECT_EQ(h73.error(), PasswordHashError::kTooLong);
}

TEST(ApiLoginPasswordTest, NulByteIsRefusedNotCutAt) {
  // The explicit length of 13 (8 + the NUL + 4) is needed, because a std::string built from the
  // literal alone would end at the NUL.
  const std::string with_nul("secret12\0tail", 13);
  auto h = HashPassword(with_nul, 4);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error(), PasswordHashError::kNulByte);

  // This is the hash of the part before the NUL. A C-string function would stop there and report a
  // match for the longer password.
  auto prefix_hash = HashPassword("secret12", 4);
  ASSERT_TRUE(prefix_hash.has_value());
  EXPECT_FALSE(CheckPassword(with_nul, *prefix_hash)) << "must not compare only up to the NUL";
}

TEST(ApiLoginPasswordTest, OtherSchemesAndMalformedHashesNeverMatch) {
  // crypt_data is a large struct, so it is kept on the heap. crypt_r returns a pointer into it,
  // and each result is copied to a string before the next call overwrites the buffer.
  auto data = std::make_unique<crypt_data>();
  const std::string des = crypt_r("hello", "ab", data.get());
  const std::string sha512 = crypt_r("hello", "$6$saltsalt$", data.get());
  const std::string good = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  struct Row {
    std::string name;
    std::string password;
    std::string hash;
  };
  // The first two rows use the right password for their hash, so only the scheme can cause the
  // refusal. The bcrypt rows each damage one valid hash: 59 or 61 characters instead of 60,
  // another version after cutting "$2a$", or another cost after cutting "$2a$05$".
  const std::vector<Row> rows = {
      {"DES crypt", "hello", des},
      {"SHA-512 crypt", "hello", sha512},
      {"empty hash", "", ""},
      {"truncated bcrypt", "U*U", good.substr(0, 59)},
      {"bcrypt with a trailing byte", "U*U", good + "x"},
      {"unknown bcrypt version", "U*U", "$2x$" + good.substr(4)},
      {"cost out of range", "U*U", "$2a$99$" + good.substr(7)},
      {"failure token", "U*U", "*0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(CheckPassword(row.password, row.hash));
  }
}

TEST(ApiLoginPasswordTest, CostOutsideBcryptRangeIsRefused) {
  // bcrypt costs run from 4 to 31, so these are the nearest values outside on either side.
  for (int cost : {3, 32}) {
    SCOPED_TRACE(cost);
    auto h = HashPassword("password", cost);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error(), PasswordHashError::kBadCost);
  }
}

}  // namespace
}  // namespace qv::api
