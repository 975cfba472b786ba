// Database volumes, plain and framed, judged by python3's zlib as an independent reader and
// writer of the stored bytes.
#include "engine/dravonelvolume.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/memory_fs.h"
#include "support/mixed_data.h"
#include "support/text_tools.h"
#include "tests/support/text_tools.h"

using custrel_test::Wide;

namespace {

using custrel_test::ReadBytes;
using custrel_test::RunPythonScript;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

// Mixed content with long runs of one byte.
std::string MixedData(size_t size, unsigned seed) {
  return custrel_test::MixedBytes(size, seed, custrel_test::MixedShape{100, 3000, 50, 1500});
}

std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

const std::string kMagicBytes = Le32(0x45AF49E3);
const std::string kMarkerBytes = Le32(0x93AD51C7);

std::string Frame(const std::string &data) {
  return kMarkerBytes + Le32(static_cast<uint32_t>(data.size())) + data;
}

std::string ZlibCompress(const std::string &data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef *>(out.data()), &size,
           reinterpret_cast<const Bytef *>(data.data()), static_cast<uLong>(data.size()));
  out.resize(size);
  return out;
}

// Reads the whole volume with the inflate flag in pieces of the given size; the result of the
// last call (0 at the end, -1 on an error) goes to last.
std::string ReadAll(CDravonelVolume &volume, unsigned piece, int *last, int inflateFlag = 1) {
  std::string out;
  std::vector<char> buffer(piece);
  for (;;) {
    const int n = volume.Read(buffer.data(), piece, inflateFlag);
    if (n <= 0) {
      *last = n;
      return out;
    }
    EXPECT_LE(static_cast<unsigned>(n), piece);
    out.append(buffer.data(), static_cast<size_t>(n));
  }
}

std::string ReadVolume(const std::string &path, unsigned piece, int *last) {
  CDravonelVolume volume;
  if (!volume.Open(Wide(path).c_str())) {
    *last = -2;
    return std::string();
  }
  return ReadAll(volume, piece, last);
}

// The blocks of a database copy: sizes around the 128 KiB piece, a tiny one and a large one.
std::vector<std::string> Blocks() {
  std::vector<std::string> blocks;
  unsigned seed = 1;
  for (size_t size : {131072u, 1u, 70000u, 131072u, 0u, 400000u, 12u}) {
    blocks.push_back(MixedData(size, seed++));
  }
  blocks.push_back(std::string(300000, '\0'));  // long matches, far beyond one output piece
  return blocks;
}

std::string Joined(const std::vector<std::string> &blocks) {
  std::string all;
  for (const std::string &b : blocks) all += b;
  return all;
}

TEST(DravonelVolume, PlainStreamIsOneUnfinishedZlibStreamOfAllBlocks) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::vector<std::string> blocks = Blocks();
  const std::string all = Joined(blocks);
  for (int level : {1, 6, 9}) {
    SCOPED_TRACE(level);
    const std::string path = dir.File("plain" + std::to_string(level) + ".vol");
    {
      CDravonelVolume volume;
      ASSERT_TRUE(volume.Create(Wide(path).c_str(), level, CDravonelVolume::PLAIN_STREAM));
      EXPECT_TRUE(volume.IsOpened());
      for (const std::string &b : blocks) {
        ASSERT_TRUE(volume.Write(b.data(), static_cast<unsigned>(b.size()), 1));
        // The bound needs no wait; the position waits for the blocks in flight.
        const int64_t bound = volume.GetPositionBound();
        const int64_t position = volume.GetPosition();
        EXPECT_GE(bound, position);
        EXPECT_EQ(position, static_cast<int64_t>(ReadBytes(path).size()));
      }
      char probe[16];
      EXPECT_EQ(volume.Read(probe, sizeof probe, 1), -1);  // a volume being written
      EXPECT_EQ(volume.Close(), 1);
      EXPECT_FALSE(volume.IsOpened());
    }
    // python3: a valid zlib stream holding every block, never finished, ending on a sync flush.
    int rc = 0;
    const std::string out =
        RunPythonScript(dir,
                        "import sys, zlib\n"
                        "raw = open(sys.argv[1], 'rb').read()\n"
                        "d = zlib.decompressobj()\n"
                        "data = d.decompress(raw)\n"
                        "open(sys.argv[2], 'wb').write(data)\n"
                        "print(int(d.eof), len(d.unconsumed_tail), raw[-4:].hex())\n",
                        {path, path + ".py"}, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(out, "0 0 0000ffff\n");
    EXPECT_TRUE(ReadBytes(path + ".py") == all);

    for (unsigned piece : {1u, 4093u, 262144u, 2000000u}) {
      SCOPED_TRACE(piece);
      int last = 0;
      const std::string back = ReadVolume(path, piece, &last);
      EXPECT_EQ(last, 0);
      EXPECT_TRUE(back == all);
    }
  }
}

TEST(DravonelVolume, FramedVolumeStoresEachBlockAsCompleteStreamUnderItsStoredLength) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::vector<std::string> blocks = Blocks();
  const std::string all = Joined(blocks);
  const std::string path = dir.File("framed.vol");
  {
    CDravonelVolume volume;
    ASSERT_TRUE(volume.Create(Wide(path).c_str(), 6, CDravonelVolume::FRAMED_BLOCKS));
    EXPECT_EQ(volume.GetPosition(), 4);
    for (const std::string &b : blocks) {
      ASSERT_TRUE(volume.Write(b.data(), static_cast<unsigned>(b.size()), 1));
    }
    // A block that is already a zlib stream, as the driver's writers hand it over.
    const std::string ready = ZlibCompress("handed over whole");
    ASSERT_TRUE(volume.Write(ready.data(), static_cast<unsigned>(ready.size()), 0));
    volume.Close();
  }
  // python3 walks the frames: each a complete zlib stream with nothing after it.
  int rc = 0;
  const std::string out =
      RunPythonScript(dir,
                      "import sys, zlib, struct\n"
                      "raw = open(sys.argv[1], 'rb').read()\n"
                      "assert struct.unpack_from('<I', raw, 0)[0] == 0x45AF49E3\n"
                      "pos, data, frames = 4, b'', 0\n"
                      "while pos < len(raw):\n"
                      "    marker, n = struct.unpack_from('<II', raw, pos)\n"
                      "    assert marker == 0x93AD51C7 and n > 0\n"
                      "    d = zlib.decompressobj()\n"
                      "    data += d.decompress(raw[pos + 8:pos + 8 + n])\n"
                      "    assert d.eof and not d.unused_data and pos + 8 + n <= len(raw)\n"
                      "    pos, frames = pos + 8 + n, frames + 1\n"
                      "open(sys.argv[2], 'wb').write(data)\n"
                      "print(frames)\n",
                      {path, path + ".py"}, &rc);
  ASSERT_EQ(rc, 0);
  // The empty block wrote no frame.
  EXPECT_EQ(out, std::to_string(blocks.size()) + "\n");
  EXPECT_TRUE(ReadBytes(path + ".py") == all + "handed over whole");

  CDravonelVolume volume;
  ASSERT_TRUE(volume.Open(Wide(path).c_str()));
  EXPECT_EQ(volume.GetPosition(), 4);
  for (unsigned piece : {1u, 1000u, 131072u, 5000000u}) {
    SCOPED_TRACE(piece);
    int last = 0;
    EXPECT_TRUE(ReadAll(volume, piece, &last) == all + "handed over whole");
    EXPECT_EQ(last, 0);
    char probe[10];
    EXPECT_EQ(volume.Read(probe, sizeof probe, 1), 0);  // stays at the end
    ASSERT_TRUE(volume.Rewind());
  }
}

// Volumes go through the file layer: on any of its file systems a volume reads back as it was
// written, and a short write or a full disk fails the write that met it.
TEST(DravonelVolume, WritesThatDoNotGoInFailTheVolume) {
  auto &disk = custrel_test::RegisteredFileSystem<custrel_test::FaultyFileSystem>();
  const std::vector<std::string> blocks = Blocks();
  const std::string all = Joined(blocks);
  const std::u16string path = disk.Path(u"db.vol");
  struct Case {
    const char *fault;
    unsigned maxWrite;
    int64_t capacity;
  } cases[] = {
      {"none", 0, -1},
      {"writes of 1000 bytes", 1000, -1},
      {"a disk full after 20 KB", 0, 20000},
      {"a disk without room", 0, 0},
  };
  for (auto type : {CDravonelVolume::PLAIN_STREAM, CDravonelVolume::FRAMED_BLOCKS}) {
    for (const Case &c : cases) {
      for (unsigned threads : {1u, 15u}) {
        SCOPED_TRACE(std::string(c.fault) +
                     (type == CDravonelVolume::PLAIN_STREAM ? ", plain, " : ", framed, ") +
                     std::to_string(threads) + " threads");
        disk.Clear();
        disk.maxWrite = c.maxWrite;
        disk.capacity = c.capacity;
        bool written = false;
        {
          CDravonelVolume volume;
          const bool created = volume.Create(path.c_str(), 6, type, threads) != 0;
          written = created;
          for (size_t i = 0; written && i < blocks.size(); ++i) {
            const std::string &b = blocks[i];
            written = volume.Write(b.data(), static_cast<unsigned>(b.size()), 1) != 0;
          }
          // Blocks still in flight meet the fault in Close, which then fails too.
          const int closed = volume.Close();
          if (created && !written) {
            EXPECT_EQ(closed, 0);
          }
          written = written && closed == 1;
          EXPECT_EQ(volume.Close(), 1);
        }
        const bool faulty = c.maxWrite != 0 || c.capacity >= 0;
        EXPECT_EQ(written, !faulty);
        if (c.capacity >= 0) {
          EXPECT_LE(static_cast<int64_t>(disk.files[path].size()), c.capacity);
        }
        if (!faulty) {
          CDravonelVolume volume;
          ASSERT_TRUE(volume.Open(path.c_str()));
          int last = -2;
          EXPECT_TRUE(ReadAll(volume, 65536, &last) == all);
          EXPECT_EQ(last, 0);
        }
      }
    }
  }
  disk.Clear();
}

TEST(DravonelVolume, ReadsVolumesThatPythonWrote) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string data = MixedData(600000, 9);
  const std::string source = dir.File("source.bin");
  ASSERT_TRUE(WriteBytes(source, data));
  int rc = 0;
  RunPythonScript(
      dir,
      "import sys, zlib, struct\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "pieces = [data[i:i + 131072] for i in range(0, len(data), 131072)]\n"
      "c = zlib.compressobj(3)\n"
      "open(sys.argv[2], 'wb').write(b''.join(c.compress(p) + c.flush(zlib.Z_SYNC_FLUSH)"
      " for p in pieces))\n"
      "open(sys.argv[3], 'wb').write(zlib.compress(data))\n"
      "f = struct.pack('<I', 0x45AF49E3)\n"
      "for p in pieces:\n"
      "    z = zlib.compress(p, 9)\n"
      "    f += struct.pack('<II', 0x93AD51C7, len(z)) + z\n"
      "open(sys.argv[4], 'wb').write(f)\n",
      {source, dir.File("sync.vol"), dir.File("finished.vol"), dir.File("framed.vol")}, &rc);
  ASSERT_EQ(rc, 0);
  for (const char *name : {"sync.vol", "finished.vol", "framed.vol"}) {
    SCOPED_TRACE(name);
    int last = 0;
    EXPECT_TRUE(ReadVolume(dir.File(name), 65536, &last) == data);
    EXPECT_EQ(last, 0);
  }
}

TEST(DravonelVolume, LayoutEdges) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  // Short files and files without the magic are plain streams read from offset 0.
  for (const std::string &content :
       {std::string(), std::string("\xE3\x49\xAF"), std::string("\xE3\x49\xAF\x46 raw bytes")}) {
    SCOPED_TRACE(content.size());
    const std::string path = dir.File("raw.vol");
    ASSERT_TRUE(WriteBytes(path, content));
    CDravonelVolume volume;
    ASSERT_TRUE(volume.Open(Wide(path).c_str()));
    EXPECT_EQ(volume.GetPosition(), 0);
    int last = 0;
    EXPECT_EQ(ReadAll(volume, 5, &last, 0), content);
    EXPECT_EQ(last, 0);
  }

  // Blocks written without compression are the raw bytes one after the other.
  const std::string raw = dir.File("stored.vol");
  {
    CDravonelVolume volume;
    ASSERT_TRUE(volume.Create(Wide(raw).c_str(), 6, CDravonelVolume::PLAIN_STREAM));
    ASSERT_TRUE(volume.Write("first ", 6, 0));
    ASSERT_TRUE(volume.Write("", 0, 0));
    ASSERT_TRUE(volume.Write("second", 6, 0));
  }  // the destructor closes
  EXPECT_EQ(ReadBytes(raw), "first second");

  // A framed volume with no frame reads as empty at once; a 0-byte write adds no frame.
  const std::string empty = dir.File("empty.vol");
  {
    CDravonelVolume volume;
    ASSERT_TRUE(volume.Create(Wide(empty).c_str(), 1, CDravonelVolume::FRAMED_BLOCKS));
    ASSERT_TRUE(volume.Write("x", 0, 1));
    ASSERT_TRUE(volume.Write("x", 0, 0));
    EXPECT_EQ(volume.GetPosition(), 4);
  }
  EXPECT_EQ(ReadBytes(empty), kMagicBytes);
  int last = 0;
  EXPECT_EQ(ReadVolume(empty, 100, &last), "");
  EXPECT_EQ(last, 0);

  // Wrong calls and missing files.
  CDravonelVolume idle;
  char probe[4];
  EXPECT_EQ(idle.Read(probe, 4, 1), -1);
  EXPECT_EQ(idle.Write("x", 1, 1), 0);
  EXPECT_EQ(idle.Rewind(), 0);
  EXPECT_EQ(idle.GetPosition(), -1);
  EXPECT_EQ(idle.Close(), 1);
  EXPECT_FALSE(idle.Open(Wide(dir.File("missing.vol")).c_str()));
  EXPECT_FALSE(idle.Create(Wide(dir.File("bad.vol")).c_str(), 42, CDravonelVolume::PLAIN_STREAM));
  EXPECT_FALSE(idle.IsOpened());

  // A copy starts closed; an assignment leaves the target's own file as it was.
  CDravonelVolume reader;
  ASSERT_TRUE(reader.Open(Wide(raw).c_str()));
  CDravonelVolume copy(reader);
  EXPECT_FALSE(copy.IsOpened());
  copy = reader;
  EXPECT_FALSE(copy.IsOpened());
  reader = idle;
  EXPECT_TRUE(reader.IsOpened());
  EXPECT_EQ(ReadAll(reader, 100, &last, 0), "first second");
}

TEST(DravonelVolume, DamagedVolumesFailTheRead) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string good = ZlibCompress(MixedData(50000, 3));
  const std::string first = ZlibCompress("intact first frame");
  std::string flipped = good;
  for (size_t i = 100; i < 140; ++i) flipped[i] = static_cast<char>(~flipped[i]);
  struct Case {
    const char *name;
    std::string after;  // what follows the magic and an intact first frame
  } cases[] = {
      {"short header", kMarkerBytes + "\x10"},
      {"wrong marker", Le32(0x93AD51C6) + Le32(static_cast<uint32_t>(good.size())) + good},
      {"length above the limit", kMarkerBytes + Le32(104857601) + good},
      {"empty frame", kMarkerBytes + Le32(0)},
      {"truncated frame data", Frame(good).substr(0, 8 + good.size() / 2)},
      {"stream cut inside the frame", Frame(good.substr(0, good.size() / 2))},
      {"damaged deflate data", Frame(flipped)},
      {"not a zlib stream", Frame("plain text, not compressed")},
      {"a header whose check fails", Frame("\x78\x9d" + good.substr(2))},
      {"a stream that wants a preset dictionary",
       Frame(std::string("\x78\xbb\x01\x02\x03\x04", 6) + good.substr(2))},
      {"a wrong Adler-32 trailer",
       Frame(good.substr(0, good.size() - 1) + static_cast<char>(good.back() ^ 1))},
      {"a frame of one byte", Frame("\x78")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("damaged.vol");
    ASSERT_TRUE(WriteBytes(path, kMagicBytes + Frame(first) + c.after));
    int last = 0;
    const std::string back = ReadVolume(path, 4096, &last);
    EXPECT_EQ(last, -1);
    EXPECT_EQ(back.substr(0, 18), std::string("intact first frame").substr(0, back.size()));
  }

  // Plain streams: damaged data fails; a stream cut short reads as far as it goes.
  const std::string data = MixedData(200000, 5);
  const std::string stream = ZlibCompress(data);
  std::string damaged = stream;
  for (size_t i = 50; i < 90; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
  const std::string path = dir.File("plain.vol");
  ASSERT_TRUE(WriteBytes(path, damaged));
  int last = 0;
  ReadVolume(path, 65536, &last);
  EXPECT_EQ(last, -1);
  ASSERT_TRUE(WriteBytes(path, stream.substr(0, stream.size() / 2)));
  const std::string part = ReadVolume(path, 65536, &last);
  EXPECT_EQ(last, 0);
  EXPECT_GT(part.size(), 0u);
  EXPECT_TRUE(data.compare(0, part.size(), part) == 0);
}

TEST(DravonelVolume, FrameLengthLimit) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  // A frame of exactly the limit: a zlib stream followed by bytes that are not part of it.
  std::string frame = ZlibCompress("within the limit");
  frame.resize(CDravonelVolume::kMaxFrameLength, '\x55');
  const std::string path = dir.File("limit.vol");
  ASSERT_TRUE(WriteBytes(path, kMagicBytes + Frame(frame) + Frame(ZlibCompress("!"))));
  frame = std::string();
  int last = 0;
  EXPECT_EQ(ReadVolume(path, 4096, &last), "within the limit!");
  EXPECT_EQ(last, 0);

  // The writer refuses a frame that no reader would accept, and writes nothing of it.
  const std::vector<char> big(CDravonelVolume::kMaxFrameLength + 1, 'b');
  CDravonelVolume volume;
  ASSERT_TRUE(volume.Create(Wide(path).c_str(), 1, CDravonelVolume::FRAMED_BLOCKS));
  EXPECT_FALSE(volume.Write(big.data(), static_cast<unsigned>(big.size()), 0));
  EXPECT_EQ(volume.GetPosition(), 4);
  EXPECT_TRUE(volume.Write(big.data(), static_cast<unsigned>(big.size()), 1));  // compresses
  volume.Close();
  EXPECT_EQ(ReadVolume(path, 1 << 20, &last).size(), big.size());
  EXPECT_EQ(last, 0);
}

// The blocks of one volume: their sizes in the order written.
struct WriteCase {
  const char *name;
  std::vector<size_t> writes;
};

const WriteCase kWriteCases[] = {
    {"empty", {}},
    {"one byte", {1}},
    // Dictionaries stitched together from several earlier blocks.
    {"small writes", std::vector<size_t>(30, 3000)},
    {"around the 128 KiB piece", {131071, 131072, 131073, 0, 12}},
    {"one write cut into pieces", {600000}},
};

std::string WriteVolumeFile(const std::string &path, const std::string &data,
                            const std::vector<size_t> &writes, int level,
                            CDravonelVolume::Type type, unsigned threads) {
  CDravonelVolume volume;
  if (!volume.Create(Wide(path).c_str(), level, type, threads)) return "create failed";
  size_t at = 0;
  for (size_t n : writes) {
    if (!volume.Write(data.data() + at, static_cast<unsigned>(n), 1)) return "write failed";
    at += n;
  }
  if (volume.Close() != 1) return "close failed";
  return ReadBytes(path);
}

// Judges plain volumes (one unfinished zlib stream with the level's header, ending on a sync
// flush) and framed ones (a complete stream per non-empty write) against their sources.
const char kJudgeVolumes[] =
    "import sys, zlib, struct\n"
    "level = int(sys.argv[1])\n"
    "c = zlib.compressobj(level)\n"
    "head = (c.compress(b'') + c.flush(zlib.Z_SYNC_FLUSH))[:2]\n"
    "args = sys.argv[2:]\n"
    "for i in range(0, len(args), 4):\n"
    "    kind, vol, src, frames = args[i], args[i + 1], args[i + 2], int(args[i + 3])\n"
    "    raw, want = open(vol, 'rb').read(), open(src, 'rb').read()\n"
    "    if kind == 'plain':\n"
    "        d = zlib.decompressobj()\n"
    "        out = d.decompress(raw)\n"
    "        ok = out == want and not d.eof and not d.unconsumed_tail\n"
    "        ok = ok and (raw == b'' if not want else raw[:2] == head and raw[-4:] == "
    "b'\\0\\0\\xff\\xff')\n"
    "    else:\n"
    "        ok, pos, out, n = struct.unpack_from('<I', raw, 0)[0] == 0x45AF49E3, 4, b'', 0\n"
    "        while ok and pos < len(raw):\n"
    "            marker, size = struct.unpack_from('<II', raw, pos)\n"
    "            d = zlib.decompressobj()\n"
    "            out += d.decompress(raw[pos + 8:pos + 8 + size])\n"
    "            ok = marker == 0x93AD51C7 and d.eof and not d.unused_data\n"
    "            pos, n = pos + 8 + size, n + 1\n"
    "        ok = ok and out == want and n == frames\n"
    "    print(vol.rsplit('/', 1)[-1], 'ok' if ok else 'BAD')\n";

// The volumes python3 is to judge, and the verdicts expected of it.
class VolumeJudge {
 public:
  explicit VolumeJudge(int level) : m_Args{std::to_string(level)} {}
  void Add(bool plain, const std::string &volume, const std::string &source, size_t frames) {
    m_Args.insert(m_Args.end(),
                  {plain ? "plain" : "framed", volume, source, std::to_string(frames)});
    m_Expected += volume.substr(volume.rfind('/') + 1) + " ok\n";
  }
  void Check(const TextTempFolder &dir) const {
    int rc = 0;
    EXPECT_EQ(RunPythonScript(dir, kJudgeVolumes, m_Args, &rc), m_Expected);
    EXPECT_EQ(rc, 0);
  }

 private:
  std::vector<std::string> m_Args;
  std::string m_Expected;
};

// Each block is deflated on a worker with the stream's previous 32 KiB as its dictionary: the
// file must come out the same whether one thread, two or fifteen compress it.
TEST(DravonelVolume, BytesDoNotDependOnTheThreadCount) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  for (int level = 0; level <= 9; ++level) {
    SCOPED_TRACE(level);
    VolumeJudge judge(level);
    unsigned seed = 40;
    for (const WriteCase &c : kWriteCases) {
      size_t total = 0, frames = 0;
      for (size_t n : c.writes) {
        total += n;
        frames += n != 0 ? 1 : 0;
      }
      const std::string data = MixedData(total, seed++);
      const std::string stem = dir.File(std::to_string(level) + "-" + std::to_string(seed));
      ASSERT_TRUE(WriteBytes(stem + ".src", data));
      for (auto type : {CDravonelVolume::PLAIN_STREAM, CDravonelVolume::FRAMED_BLOCKS}) {
        const bool plain = type == CDravonelVolume::PLAIN_STREAM;
        SCOPED_TRACE(std::string(c.name) + (plain ? ", plain" : ", framed"));
        std::string first;
        for (unsigned threads : {1u, 2u, 15u}) {
          SCOPED_TRACE(threads);
          const std::string path = stem + (plain ? ".plain" : ".framed") + std::to_string(threads);
          const std::string bytes = WriteVolumeFile(path, data, c.writes, level, type, threads);
          if (threads == 1) {
            first = bytes;
          } else {
            EXPECT_TRUE(bytes == first);
          }
        }
        const std::string path = stem + (plain ? ".plain" : ".framed") + "15";
        int last = 1;
        EXPECT_TRUE(ReadVolume(path, 65536, &last) == data);
        EXPECT_EQ(last, 0);
        judge.Add(plain, path, stem + ".src", frames);
      }
    }
    judge.Check(dir);
  }
}

// A copy that stops half-way (the session was cancelled) closes its volume: what was handed
// over is in it, whole and readable, also when the destructor does the closing.
TEST(DravonelVolume, AVolumeStoppedHalfWayHoldsWhatWasHandedOver) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string data = MixedData(3000000, 77);
  const size_t half = 24 * 65536;
  ASSERT_TRUE(WriteBytes(dir.File("half.src"), data.substr(0, half)));
  VolumeJudge judge(6);
  for (auto type : {CDravonelVolume::PLAIN_STREAM, CDravonelVolume::FRAMED_BLOCKS}) {
    const bool plain = type == CDravonelVolume::PLAIN_STREAM;
    SCOPED_TRACE(plain ? "plain" : "framed");
    const std::string closed = dir.File(plain ? "closed.plain" : "closed.framed");
    const std::string dropped = dir.File(plain ? "dropped.plain" : "dropped.framed");
    for (const std::string &path : {closed, dropped}) {
      auto volume = std::make_unique<CDravonelVolume>();
      ASSERT_TRUE(volume->Create(Wide(path).c_str(), 6, type, 15));
      for (size_t at = 0; at < half; at += 65536) {
        ASSERT_TRUE(volume->Write(data.data() + at, 65536, 1));
      }
      if (path == closed) {
        EXPECT_EQ(volume->Close(), 1);
      }
      volume.reset();
    }
    EXPECT_TRUE(ReadBytes(closed) == ReadBytes(dropped));
    judge.Add(plain, closed, dir.File("half.src"), 24);
  }
  judge.Check(dir);
}

TEST(DravonelVolume, CompressBlockChecksZlibAndReportsTheProducedLength) {
  CMemoryBuffer output;
  z_stream idle{};
  EXPECT_EQ(CDravonelVolume::CompressBlock("abc", 3, idle, output), 0);  // no deflate state

  z_stream stream{};
  ASSERT_EQ(deflateInit(&stream, 6), Z_OK);
  const std::string block = MixedData(100000, 8);
  ASSERT_EQ(CDravonelVolume::CompressBlock(block.data(), static_cast<unsigned>(block.size()),
                                           stream, output),
            1);
  const std::string packed(reinterpret_cast<const char *>(output.GetData()), stream.total_out);
  ASSERT_EQ(CDravonelVolume::CompressBlock("tail", 4, stream, output), 1);
  EXPECT_LT(stream.total_out, 20u);  // counted from 0 again
  const std::string tail(reinterpret_cast<const char *>(output.GetData()), stream.total_out);
  deflateEnd(&stream);

  z_stream inflater{};
  ASSERT_EQ(inflateInit(&inflater), Z_OK);
  const std::string joined = packed + tail;
  std::string back(block.size() + 4, '\0');
  inflater.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(joined.data()));
  inflater.avail_in = static_cast<uInt>(joined.size());
  inflater.next_out = reinterpret_cast<Bytef *>(back.data());
  inflater.avail_out = static_cast<uInt>(back.size());
  EXPECT_EQ(inflate(&inflater, Z_SYNC_FLUSH), Z_OK);
  EXPECT_EQ(inflater.avail_out, 0u);
  inflateEnd(&inflater);
  EXPECT_TRUE(back == block + "tail");
}

}  // namespace
