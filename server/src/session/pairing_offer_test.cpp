#include "server/src/session/pairing_offer.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/text.h"
#include "tests/support/process.h"

namespace vemor::session {
namespace {

TEST(PairingOfferFile, OnlyAnOfferWithoutExpiryIsKept) {
  testing::TempDir dir;
  auto path = pairing_offer_path(dir.path());
  PairingOffer offer{{'a', 'b', 'c'}, 0, "vmpair:1:xyz"};
  write_pairing_offer(dir.path(), offer);
  auto text = fs::read_file(path).value();
  EXPECT_EQ(text,
            "{\n  \"token\": [\n    97,\n    98,\n    99\n  ],\n  \"expires_unix\": 0,\n"
            "  \"code\": \"vmpair:1:xyz\"\n}");
  // n + 6 lines for a token of n bytes.
  EXPECT_EQ(text::split(text, '\n').size(), 3u + 6u);
  EXPECT_EQ(fs::file_mode(path).value(), 0600u);
  auto back = load_pairing_offer(dir.path()).value();
  EXPECT_EQ(back.token, offer.token);
  EXPECT_EQ(back.code, offer.code);

  // An offer with an expiry removes the file; so does no offer.
  write_pairing_offer(dir.path(), PairingOffer{{'x'}, unix_now() + 600, "c"});
  EXPECT_FALSE(fs::exists(path));
  write_pairing_offer(dir.path(), offer);
  write_pairing_offer(dir.path(), std::nullopt);
  EXPECT_FALSE(fs::exists(path));
  write_pairing_offer(dir.path(), std::nullopt);
  EXPECT_FALSE(load_pairing_offer(dir.path()));

  // A file that does not read is no offer; an unwritable place is no error.
  ASSERT_TRUE(fs::write_file(path, "{\"token\": [256]}").has_value());
  EXPECT_FALSE(load_pairing_offer(dir.path()));
  write_pairing_offer(dir / "missing", offer);
}

TEST(PairingOfferFile, ClockAndDiskSpace) {
  EXPECT_GT(unix_now(), 1'700'000'000u);
  testing::TempDir dir;
  EXPECT_TRUE(free_disk_space(dir.path()).has_value());
  EXPECT_FALSE(free_disk_space("/no/such/volume/anywhere").has_value());
}

}  // namespace
}  // namespace vemor::session
