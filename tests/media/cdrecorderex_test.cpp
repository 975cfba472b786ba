// Direct ISO burning on a simulated writer whose disc is an image file, read back by xorriso:
// a first session on a blank CD, a merged second session, a rewritable DVD that grows instead
// of being wiped, and the failures that still close and eject.
#include <gtest/gtest.h>

#include <string>

#include "media/cdrecorderex.h"
#include "media/isofileapi.h"
#include "tests/media/disc_support.h"
#include "tests/media/iso_support.h"

namespace {

using custrel_test::SourceTree;
using custrel_test::XorrisoListing;
using disc_test::DiscBus;
using disc_test::Medium;

struct Burner : CCDRecorderEx {
  Burner() {
    Init();
    SelectUnitBySCSI(0, 2, 0);
  }
};

std::string Ansi(const std::u16string &text) { return std::string(text.begin(), text.end()); }

bool Burn(Burner &burner, const SourceTree &tree, CISOFileAPI &iso) {
  return burner.BurnNewSession(Ansi(tree.WinRoot()).c_str(), iso) != 0;
}

TEST(DirectBurn, ABlankCdGetsItsFirstSessionAndAMergedSecond) {
  NEED_TOOLS("xorriso");
  DiscBus sim(Medium::CdR);
  SourceTree first;
  first.File("a.txt", "first session\n");
  Burner burner;
  CISOFileAPI iso(u"FIRST", u"CUSTREL TESTS", 0, 0);
  ASSERT_TRUE(Burn(burner, first, iso)) << custrel_test::LastText(iso.errorTexts);
  EXPECT_FALSE(sim.disc->Present());  // ejected
  auto tracks = sim.disc->Tracks();
  ASSERT_EQ(2u, tracks.size());  // the closed track and the next session's
  EXPECT_TRUE(tracks[0].closed);
  EXPECT_EQ(0u, tracks[0].start);
  EXPECT_EQ(2, tracks[1].session);
  int rc = -1;
  auto listing = XorrisoListing(sim.disc->ImagePath(), &rc);
  EXPECT_EQ(0, rc);
  EXPECT_EQ("14", listing["A.TXT"]);

  // The second session reads the first through the disc and keeps its file.
  SourceTree second;
  second.File("b.txt", "second\n");
  CISOFileAPI more(u"SECOND", u"CUSTREL TESTS", 0, 0);
  sim.disc->ClearReceived();
  ASSERT_TRUE(Burn(burner, second, more)) << custrel_test::LastText(more.errorTexts);
  tracks = sim.disc->Tracks();
  ASSERT_EQ(3u, tracks.size());
  EXPECT_TRUE(tracks[1].closed);
  EXPECT_GT(tracks[1].start, tracks[0].size);
  // Every write went to the new track, none to the first session.
  for (const auto &cdb : sim.Commands(0x2A)) EXPECT_GE(DiscBus::Be32(cdb, 2), tracks[1].start);
  listing = XorrisoListing(sim.disc->ImagePath(), &rc,
                           "-load sbsector " + std::to_string(tracks[1].start));
  EXPECT_EQ(0, rc);
  EXPECT_EQ("14", listing["A.TXT"]);
  EXPECT_EQ("7", listing["B.TXT"]);
}

TEST(DirectBurn, ADvdPlusRwHoldingASessionGrowsAndIsNotWiped) {
  NEED_TOOLS("xorriso");
  DiscBus sim(Medium::DvdPlusRw);
  SourceTree first;
  first.File("a.txt", "kept data\n");
  Burner burner;
  CISOFileAPI iso(u"FIRST", u"CUSTREL TESTS", 0, 0);
  sim.disc->ClearReceived();
  ASSERT_TRUE(Burn(burner, first, iso)) << custrel_test::LastText(iso.errorTexts);
  EXPECT_EQ(1, sim.disc->LastFormat().count);  // the blank disc was formatted first
  // No track is closed on a rewritable DVD, only the session.
  auto closes = sim.Commands(0x5B);
  ASSERT_EQ(1u, closes.size());
  EXPECT_EQ(2, closes[0][2]);

  sim.disc->ClearReceived();
  SourceTree second;
  second.File("b.txt", "added\n");
  CISOFileAPI more(u"SECOND", u"CUSTREL TESTS", 0, 0);
  ASSERT_TRUE(Burn(burner, second, more)) << custrel_test::LastText(more.errorTexts);
  EXPECT_EQ(1, sim.disc->LastFormat().count);  // not formatted again
  int rc = -1;
  auto listing = XorrisoListing(sim.disc->ImagePath(), &rc);
  EXPECT_EQ(0, rc);
  EXPECT_EQ("10", listing["A.TXT"]);
  EXPECT_EQ("6", listing["B.TXT"]);
}

TEST(DirectBurn, AnUnreadableDiscFailsAndIsEjected) {
  DiscBus sim(Medium::CdR);
  sim.disc->RefuseCommand(0x51, true);
  SourceTree tree;
  tree.File("a.txt", "x");
  Burner burner;
  CISOFileAPI iso(u"X", u"CUSTREL TESTS", 0, 0);
  EXPECT_FALSE(Burn(burner, tree, iso));
  EXPECT_EQ("Cannot get disk information", custrel_test::LastText(iso.errorTexts));
  EXPECT_FALSE(sim.disc->Present());
  EXPECT_TRUE(sim.Commands(0x2A).empty());
}

TEST(DirectBurn, AnImageTooBigForTheTrackStops) {
  DiscBus sim(Medium::CdR, 40);
  SourceTree tree;
  tree.File("big.bin", std::string(200 * 2048, 'x'));
  Burner burner;
  CISOFileAPI iso(u"X", u"CUSTREL TESTS", 0, 0);
  EXPECT_FALSE(Burn(burner, tree, iso));
  EXPECT_EQ("Track too big to fit into the medium", custrel_test::LastText(iso.errorTexts));
  EXPECT_FALSE(sim.disc->Present());
}

}  // namespace
