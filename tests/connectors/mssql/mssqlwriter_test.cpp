// The stream writers of a SQL Server backup: a 64 MiB stream cut into volumes by 1, 4 and 15
// compression processors, each volume a zlib stream that python3 inflates on its own, the volumes
// together the stream; the cases without processors; and a failing block that ends the stream
// without hanging Finish.
#include "connectors/mssql/mssqlwriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/item_session.h"
#include "support/mixed_data.h"

namespace {

using custrel_test::ItemSession;

constexpr size_t kStreamSize = 64u << 20;
constexpr unsigned kVolumeSize = 4u << 20;
constexpr unsigned kCommandSize = 65536;

class StreamWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session.locked);
    session.storage.volumeSize = kVolumeSize;
    item.Init(&session.set, u"sales");
    item.FileType = 3;
    item.ArchiveName = u"sales.bak";
  }
  void TearDown() override { CMSSQLMultiThreadBackupWriter::BlockWriteCheck = nullptr; }

  // Hands the stream over in device-sized commands; the number of commands taken.
  static size_t Feed(CMSSQLBackupWriter &writer, const std::string &stream) {
    size_t taken = 0;
    for (size_t at = 0; at < stream.size(); at += kCommandSize) {
      const size_t n = std::min<size_t>(kCommandSize, stream.size() - at);
      if (writer.Write(stream.data() + at, static_cast<unsigned>(n)) == 0) break;
      ++taken;
    }
    return taken;
  }
  // python3 inflates every volume with a fresh decompressobj and compares their concatenation.
  std::string Judge(const std::string &stream, int volumes) {
    session.queue.WaitForSendThreadFinish(0);
    custrel_test::WriteBytes(session.dir.File("stream"), stream);
    std::string script = session.dir.File("judge.py");
    custrel_test::WriteBytes(
        script,
        "import sys, zlib\n"
        "out = b''\n"
        "for p in sys.argv[2:]:\n"
        "    d = zlib.decompressobj()\n"
        "    out += d.decompress(open(p, 'rb').read())\n"
        "print('same' if out == open(sys.argv[1], 'rb').read() else 'differs %d' % len(out))\n");
    std::string line = "python3 '" + script + "' '" + session.dir.File("stream") + "'";
    for (int i = 0; i < volumes; ++i)
      line += " '" + session.dir.File("remote/sales.bak." + std::to_string(i)) + "'";
    std::string out = custrel_test::RunShellLine(line + " 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  ItemSession session{"custrel_mssqlwriter", {}};
  COracleBackupFileInfo item;
};

TEST_F(StreamWriter, ProcessorsCutTheStreamIntoVolumesThatInflateEachOnTheirOwn) {
  const std::string stream = custrel_test::MixedBytes(kStreamSize, 43);
  for (unsigned processors : {1u, 4u, 15u}) {
    SCOPED_TRACE(processors);
    item.InitVolumeCount();
    ASSERT_EQ(item.OpenStorageFile(CDravonelVolume::PLAIN_STREAM), 1);
    {
      CMSSQLMultiThreadBackupWriter writer(&item, stream.size(), processors);
      // One processor means no compression threads: the item's own compressing writer.
      EXPECT_EQ(writer.GetProcessorCount(), processors == 1 ? 0u : processors);
      EXPECT_EQ(Feed(writer, stream), stream.size() / kCommandSize);
      writer.Finish();
      EXPECT_EQ(writer.IsOK(), 1);
    }
    ASSERT_EQ(item.CloseStorageFile(), 1);
    // With processors every volume holds one block of the stream.
    if (processors > 1) {
      EXPECT_EQ(item.GetVolumeCount(), static_cast<int>(kStreamSize / kVolumeSize));
    }
    EXPECT_EQ(Judge(stream, item.GetVolumeCount()), "same");
  }
}

TEST_F(StreamWriter, WritesWithoutProcessorsWhereTheSetOrDestinationSaySo) {
  const struct {
    const char *what;
    int level;
    uint64_t volumeSize;
  } cases[] = {{"level 0", 0, kVolumeSize},
               {"volumes of 136,314,880 bytes", 6, 0x8200000},
               {"a destination that does not split", 6, 0},
               {"volumes just below the bound", 6, 0x8200000 - 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    session.set.CompressLevel = c.level;
    session.storage.volumeSize = c.volumeSize;
    CMSSQLMultiThreadBackupWriter writer(&item, 0, 4);
    EXPECT_EQ(writer.GetProcessorCount(), c.volumeSize == 0x8200000 - 1 ? 4u : 0u);
  }
  CMSSQLOneThreadBackupWriter one(&item);
  EXPECT_EQ(one.IsOK(), 1);
  EXPECT_EQ(one.Write("abc", 3), 1);
}

std::atomic<int> g_failing{-1};
int FailOneBlock(int number) { return number == g_failing.load() ? 0 : 1; }

TEST_F(StreamWriter, AFailingBlockEndsTheStreamAndFinishDoesNotWaitForTheBlocksBehindIt) {
  const std::string stream = custrel_test::MixedBytes(kStreamSize / 2, 7);
  for (int failing : {0, 3}) {
    SCOPED_TRACE(failing);
    g_failing = failing;
    CMSSQLMultiThreadBackupWriter::BlockWriteCheck = &FailOneBlock;
    item.InitVolumeCount();
    ASSERT_EQ(item.OpenStorageFile(CDravonelVolume::PLAIN_STREAM), 1);
    {
      CMSSQLMultiThreadBackupWriter writer(&item, stream.size(), 4);
      ASSERT_EQ(writer.GetProcessorCount(), 4u);
      // The device loop stops at the first refused command.
      EXPECT_LT(Feed(writer, stream), stream.size() / kCommandSize);
      writer.Finish();
      EXPECT_EQ(writer.IsOK(), 0);
      EXPECT_EQ(writer.Write("x", 1), 0);
    }  // the destructor does not wait for dropped blocks either
    // Only the blocks before the failed one were written.
    EXPECT_EQ(item.GetVolumeCount(), failing);
    item.CloseAndRemove();
  }
}

}  // namespace
