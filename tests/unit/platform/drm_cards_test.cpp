// Listing DRM cards and their PCI identity.
#include "platform/drm_cards.h"

#include <gtest/gtest.h>

#include "fixture_roots.h"

namespace qv::platform {
namespace {

// Directory names and id texts are parsed strictly, then the reader combines both into a list of
// cards. A name must be "card" plus digits and nothing more, which keeps connectors such as
// card0-HDMI-A-1 out.
TEST(PlatformDrmCardsTest, NameAndIdTables) {
  EXPECT_EQ(CardNumber("card0"), 0);
  EXPECT_EQ(CardNumber("card12"), 12);
  for (const char* name : {"card", "card0-HDMI-A-1", "renderD128", "version", "cardx"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CardNumber(name), std::nullopt);
  }
  EXPECT_EQ(ParsePciId("0x10de\n"), 0x10de);
  EXPECT_EQ(ParsePciId("0xFFFF"), 0xffff);
  // The 0x prefix is required, and 0x10000 is one past the 16-bit range.
  for (const char* text : {"10de", "0x", "0x10000", "0xzz", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParsePciId(text), std::nullopt);
  }
}

TEST(PlatformDrmCardsTest, ReaderListsCardsInNumericOrder) {
  auto cards = DrmCardsReader(testing::FixtureRoots()).Cards();
  ASSERT_TRUE(cards);
  ASSERT_EQ(cards->size(), 4u);
  EXPECT_EQ((*cards)[0], (DrmCard{0, "card0", 0x10de, 0x2204}));
  // A card without ids stays in the list.
  EXPECT_EQ((*cards)[1], (DrmCard{1, "card1", std::nullopt, std::nullopt}));
  EXPECT_EQ((*cards)[2], (DrmCard{2, "card2", 0x1234, 0x5678}));
  // Sorted as text, card10 would come before card2.
  EXPECT_EQ((*cards)[3].name, "card10");
  EXPECT_EQ(DrmCardsReader(testing::MissingRoots()).Cards(), std::nullopt);
}

}  // namespace
}  // namespace qv::platform
