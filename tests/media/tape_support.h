// What the tape tests share: an independent reader of a cartridge's dump, written in python3
// from the tape format's tables (not from the engine's code), and a cartridge registered under a
// name of its own for one test.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/platform/tape.h"
#include "support/text_tools.h"

namespace tape_test {

// Reads the dump file (argv[1]: per block a 32-bit little-endian length, 0xFFFFFFFF for a file
// mark, then the bytes) and prints one line per tape file:
//   LABEL <text> <identifier in hex>      the label file
//   EMPTY                                 a file of no records
//   FILE <description>|<name>|<size>|<time>|<sha256 of the archive's bytes>
//   OTHER <byte count>                    a file without a header
// It exits with 1 and a line "BAD ..." when a record breaks the format's rules: a data record
// larger than 102,400 bytes or not a multiple of 512, padding that is not zero, an archive whose
// records are not the padded form of its size.
inline const char kTapeReaderScript[] = R"PY(
import hashlib, struct, sys

FILE_MAGIC = 0xE4739F12A4B8C561
LABEL_MAGIC = 0xA8C4F2B1E9D4E769

def text(field):
    return field.split(b'\0', 1)[0].decode('cp1252')

def fail(why):
    print('BAD ' + why)
    sys.exit(1)

data = open(sys.argv[1], 'rb').read()
files, current, at = [], [], 0
while at < len(data):
    (length,) = struct.unpack_from('<I', data, at)
    at += 4
    if length == 0xFFFFFFFF:
        files.append(current)
        current = []
        continue
    current.append(data[at:at + length])
    at += length
if current:
    files.append(current)

for index, records in enumerate(files):
    if not records:
        print('EMPTY')
        continue
    first = records[0]
    if index == 0 and len(first) == 1024 and struct.unpack_from('<Q', first, 0)[0] == LABEL_MAGIC:
        if len(records) != 1:
            fail('label file of more than one record')
        if any(first[8 + len(first[8:1016].split(b'\0', 1)[0]):1016]):
            fail('label text not followed by zeros')
        print('LABEL %s %016x' % (text(first[8:1016]), struct.unpack_from('<Q', first, 1016)[0]))
        continue
    if len(first) == 1536 and struct.unpack_from('<Q', first, 0)[0] == FILE_MAGIC \
            and struct.unpack_from('<Q', first, 24)[0] == FILE_MAGIC:
        size, when = struct.unpack_from('<Qq', first, 8)
        if first[511] != 0:
            fail('byte 511 of a header is not 0')
        body = b''
        for record in records[1:]:
            if len(record) > 102400 or len(record) % 512:
                fail('data record of %d bytes' % len(record))
            body += record
        if len(body) != (size + 511) // 512 * 512:
            fail('archive of %d bytes in %d bytes of records' % (size, len(body)))
        if any(body[size:]):
            fail('padding is not zero')
        print('FILE %s|%s|%d|%d|%s' % (text(first[32:512]), text(first[512:1536]), size, when,
                                       hashlib.sha256(body[:size]).hexdigest()))
        continue
    print('OTHER %d' % sum(len(r) for r in records))
)PY";

// A cartridge under a name that no other test in the process uses, removed at the end.
class NamedCartridge {
 public:
  explicit NamedCartridge(uint64_t capacity = 64ull << 20)
      : m_Cartridge(std::make_shared<custrel::platform::VirtualTapeCartridge>(capacity)) {
    static std::atomic<int> counter{0};
    m_Name = u"TestTape" + ToUtf16(std::to_string(counter++));
    custrel::platform::RegisterVirtualTape(m_Name, m_Cartridge);
  }
  ~NamedCartridge() { custrel::platform::RegisterVirtualTape(m_Name, nullptr); }
  NamedCartridge(const NamedCartridge &) = delete;
  NamedCartridge &operator=(const NamedCartridge &) = delete;

  const std::u16string &Name() const { return m_Name; }
  custrel::platform::VirtualTapeCartridge &Cartridge() { return *m_Cartridge; }

 private:
  static std::u16string ToUtf16(const std::string &ascii) {
    return std::u16string(ascii.begin(), ascii.end());
  }

  std::u16string m_Name;
  std::shared_ptr<custrel::platform::VirtualTapeCartridge> m_Cartridge;
};

// The SHA-256 of the bytes in hex, by the system's sha256sum.
inline std::string Sha256Of(const custrel_test::TextTempFolder &dir, const std::string &bytes) {
  const std::string path = dir.File("archive.bin");
  EXPECT_TRUE(custrel_test::WriteBytes(path, bytes));
  return custrel_test::RunShellLine("sha256sum '" + path + "' | cut -c1-64 | tr -d '\\n'");
}

// What the independent reader makes of the cartridge; rc takes its exit code.
inline std::string ReadWithIndependentReader(const custrel_test::TextTempFolder &dir,
                                             const custrel::platform::VirtualTapeCartridge &tape,
                                             int *rc) {
  const auto dump = tape.Dump();
  const std::string dumpPath = dir.File("tape.dump");
  EXPECT_TRUE(custrel_test::WriteBytes(dumpPath, std::string(dump.begin(), dump.end())));
  return custrel_test::RunPythonScript(dir, kTapeReaderScript, {dumpPath}, rc);
}

}  // namespace tape_test
