// Direct ISO burning onto a real target: tgt's DVD LUN (a blank DVD+R backing file) on
// loopback, reached through the transport's iSCSI adapter. The burned session is read back by
// xorriso from the backing file.
#include <gtest/gtest.h>

#include <string>

#include "foundation/platform/scsi.h"
#include "media/cdrecorderex.h"
#include "media/isofileapi.h"
#include "tests/media/iso_support.h"
#include "tests/support/text_tools.h"
#include "tests/support/tgt_server.h"

namespace {

namespace pf = custrel::platform;
using namespace custrel_test;

TEST(CDRecorderOnTgt, ABurnOfTheDvdPlusRIsReadByXorrisoFromTheBackingFile) {
  NEED_TOOLS("xorriso");
  TextTempFolder dir("custrel_cdtgt");
  TgtServer tgt(dir);
  if (!tgt.ready()) GTEST_SKIP() << "no tgt target: " << tgt.reason();
  pf::SetIscsiTargets({tgt.url()});
  struct Reset {
    ~Reset() { pf::SetIscsiTargets({}); }
  } reset;

  CCDRecorderEx burner;
  ASSERT_EQ(1, burner.Init());
  for (auto *unit = burner.GetFirstUnit(); unit != nullptr; unit = burner.GetNextUnit())
    if (unit->m_nDeviceType == 5) break;
  ASSERT_NE(nullptr, burner.GetActiveUnit());
  EXPECT_TRUE(burner.IsRecordableCDDrive());
  EXPECT_TRUE(burner.IsBlankMedium());

  SourceTree tree;
  tree.File("report.txt", "burned through tgt\n");
  tree.File("data/numbers.bin", std::string(100000, '7'));
  CISOFileAPI iso(u"TGTBURN", u"CUSTREL TESTS", 0, 0);
  const std::u16string root = tree.WinRoot();
  ASSERT_TRUE(burner.BurnNewSession(std::string(root.begin(), root.end()).c_str(), iso))
      << LastText(iso.errorTexts);

  int rc = -1;
  auto listing = XorrisoListing(dir.File("tgt/dvd.img"), &rc);
  EXPECT_EQ(0, rc);
  EXPECT_EQ("19", listing["REPORT.TXT"]);
  EXPECT_EQ("100000", listing["DATA/NUMBERS.BIN"]);
}

}  // namespace
