/*
 * Checks how CRegistryFile turns registry text files into a tree of keys and values and writes
 * those values to a registry store. Text goes to a file in a temporary folder, is loaded through
 * its drive path, and the tree is then queried with FindKey and the FindValue helper. One test
 * compares the ANSI and UTF-16 forms of text exported by hivexregedit; the others use small
 * handwritten inputs. Walking keys and values moves a position kept in the parent key, so a
 * first-item call has to come before the next-item calls.
 */
#include "connectors/registryfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "foundation/platform/stores/registry.h"
#include "support/drive_path.h"
#include "support/test_stores.h"
#include "support/text_tools.h"
#include "support/tool_scripts.h"

namespace pf = custrel::platform;
using custrel_test::DefaultDrivePath;
using custrel_test::HexBytes;
using custrel_test::RunCommand;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

using custrel_test::ToolPath;

namespace {

std::string Ascii(const char16_t *s) { return custrel_test::AsciiText(s); }

// Gives the raw data bytes as lower-case hex without separators, so the bytes 00 01 02 read
// "000102". A value read from "dword:" has no data bytes and gives an empty text; its content is
// in GetNumber().
std::string DataHex(const CRegistryFile::CValue &v) {
  return HexBytes(v.GetData(), v.GetDataSize());
}

// Returns the first value whose title matches exactly, or null. A null key is accepted, so the
// result of a failed FindKey can be passed straight in. The search moves the key's own position,
// so calling it inside a GetNextValue loop over the same key would disturb that loop.
CRegistryFile::CValue *FindValue(CRegistryFile::CKey *key, const char *name) {
  if (key == nullptr) return nullptr;
  for (CRegistryFile::CValue *v = key->GetFirstValue(); v != nullptr; v = key->GetNextValue())
    if (Ascii(v->GetTitle()) == name) return v;
  return nullptr;
}

class RegistryFileTest : public ::testing::Test {
 protected:
  // Overwrites the same f.reg on each call and loads it into the shared file_, returning the
  // result of the load: 1 when read, 0 when refused. The write is checked with EXPECT because
  // ASSERT can't be used in a function that returns a value.
  int Load(const std::string &bytes) {
    const std::string path = tmp_.File("f.reg");
    EXPECT_TRUE(WriteBytes(path, bytes));
    return file_.Load(DefaultDrivePath(path).c_str(), nullptr, nullptr);
  }

  TextTempFolder tmp_{"custrel_regfile"};
  CRegistryFile file_;
};

// Files written by hivex's own editor from a hive that hivex filled: its text as it stands with
// the "REGEDIT4" header in place of its own, and its text turned into UTF-16 behind a byte-order
// mark by iconv.
TEST_F(RegistryFileTest, ReadsFilesThatHivexWrote) {
  const std::string hive = tmp_.File("hive"), input = tmp_.File("in.reg"), v5 = tmp_.File("v5.reg"),
                    v4 = tmp_.File("v4.reg");
  // "Path" is "%A%" and "List" is "a", "b" and the closing empty text, both spelled out as
  // UTF-16LE bytes with their terminators.
  ASSERT_TRUE(WriteBytes(input,
                         "Windows Registry Editor Version 5.00\n\n"
                         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brunvik]\n"
                         "\"Count\"=dword:0000002a\n"
                         "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,"
                         "14,15,16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29\n"
                         "\"Path\"=hex(2):25,00,41,00,25,00,00,00\n"
                         "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
                         "\"Big\"=hex(b):01,02,03,04,05,06,07,08\n"
                         "\"Name\"=\"text\"\n\n"
                         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brunvik\\Sub]\n"
                         "\"Zero\"=dword:00000000\n"));
  int rc = 0;
  // The prefix stands for the root of the hive, so the Brunvik key lands directly below that root.
  // The && makes rc report a failure of either command.
  RunCommand("python3 '" + ToolPath("make_hive.py") + "' '" + hive + "' && hivexregedit --merge '" +
                 hive + "' --prefix 'HKEY_LOCAL_MACHINE\\SOFTWARE' '" + input + "'",
             &rc);
  ASSERT_EQ(rc, 0) << "hivexregedit (Debian libwin-hivex-perl) must be installed";
  // The same prefix puts HKEY_LOCAL_MACHINE\SOFTWARE back in front of the exported paths, which
  // the FindKey calls below rely on.
  const std::string text = RunCommand(
      "hivexregedit --export --prefix 'HKEY_LOCAL_MACHINE\\SOFTWARE' '" + hive + "' '\\'", &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(WriteBytes(tmp_.File("text"), text));
  RunCommand("{ printf '\\377\\376'; iconv -t UTF-16LE '" + tmp_.File("text") + "'; } > '" + v5 +
                 "' && sed '1s/.*/REGEDIT4/' '" + tmp_.File("text") + "' > '" + v4 + "'",
             &rc);
  ASSERT_EQ(rc, 0);

  struct Form {
    std::string path;
    CRegistryFile::CFileType type;
  };
  for (const Form &form :
       {Form{v5, CRegistryFile::TYPE_VERSION5}, Form{v4, CRegistryFile::TYPE_REGEDIT4}}) {
    SCOPED_TRACE(form.path);
    CRegistryFile file;
    ASSERT_EQ(file.Load(DefaultDrivePath(form.path).c_str(), nullptr, nullptr), 1);
    EXPECT_EQ(file.GetType(), form.type);
    CRegistryFile::CKey *key = file.FindKey(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Brunvik");
    ASSERT_NE(key, nullptr);
    struct Expected {
      const char *name;
      DWORD type;
      DWORD number;
      std::string hex;
    };
    // Only the dword fills the number, 0x2a being 42, and it leaves the data empty. The other
    // types leave the number 0 and keep their bytes, even the eight-byte REG_QWORD.
    const Expected expected[] = {
        {"Count", REG_DWORD, 42, ""},
        {"Blob", REG_BINARY, 0,
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728"
         "29"},
        {"Path", REG_EXPAND_SZ, 0,
         "250041002500"
         "0000"},
        {"List", REG_MULTI_SZ, 0, "61000000620000000000"},
        {"Big", REG_QWORD, 0, "0102030405060708"},
    };
    for (const Expected &e : expected) {
      CRegistryFile::CValue *v = FindValue(key, e.name);
      ASSERT_NE(v, nullptr) << e.name;
      EXPECT_EQ(v->GetType(), e.type) << e.name;
      EXPECT_EQ(v->GetNumber(), e.number) << e.name;
      EXPECT_EQ(DataHex(*v), e.hex) << e.name;
    }
    // hivex writes text values as "hex(1):" or "str(1):", forms that are not read.
    EXPECT_EQ(FindValue(key, "Name"), nullptr);
    CRegistryFile::CKey *sub = file.FindKey(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Brunvik\\Sub");
    ASSERT_NE(sub, nullptr);
    ASSERT_NE(FindValue(sub, "Zero"), nullptr);
    // Five values from the table, "Zero" and "Name" make seven: the file's count includes "Name"
    // although no value of that title can be found.
    EXPECT_EQ(file.GetValueCount(), 7u);
  }
}

// The edge cases of the format, one file each (ANSI form unless the text has its own header).
TEST_F(RegistryFileTest, EdgeCases) {
  using Check = std::function<void(CRegistryFile &)>;
  struct Case {
    const char *what;
    std::string text;
    int loaded;
    Check check;
  };
  const Case cases[] = {
      {"a key path and a dword",
       "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\A]\r\n\"x\"=dword:0000000a\r\n", 1,
       [](CRegistryFile &f) {
         // Each part of the path is a key of its own: HKEY_CURRENT_USER, Software and A. The
         // unnamed root above them is not counted.
         EXPECT_EQ(f.GetKeyCount(), 3u);
         EXPECT_EQ(f.GetValueCount(), 1u);
         CRegistryFile::CValue *v = FindValue(f.FindKey(u"HKEY_CURRENT_USER\\Software\\A"), "x");
         ASSERT_NE(v, nullptr);
         EXPECT_EQ(v->GetType(), REG_DWORD);
         EXPECT_EQ(v->GetNumber(), 10u);
         EXPECT_EQ(f.GetRootKey().GetFirstChild()->DecodeRoot(), HKEY_CURRENT_USER);
       }},
      {"the same key twice",
       "REGEDIT4\n[HKEY_USERS\\K]\n\"a\"=dword:1\n[HKEY_USERS\\X]\n[HKEY_USERS\\K]\n\"b\"=dword:"
       "2\n",
       1,
       [](CRegistryFile &f) {
         // HKEY_USERS, K and X. The second [K] section adds to the existing key, which therefore
         // ends up with both "a" and "b".
         EXPECT_EQ(f.GetKeyCount(), 3u);
         CRegistryFile::CKey *k = f.FindKey(u"HKEY_USERS\\K");
         ASSERT_NE(k, nullptr);
         EXPECT_EQ(k->GetValueCount(), 2u);
       }},
      {"a continued byte list", "REGEDIT4\n[HKEY_USERS\\K]\n\"h\"=hex:00,01,\\\n  02\n", 1,
       [](CRegistryFile &f) {
         CRegistryFile::CValue *v = FindValue(f.FindKey(u"HKEY_USERS\\K"), "h");
         ASSERT_NE(v, nullptr);
         // The backslash at the line end joins the next line and the blanks in front of "02" are
         // ignored, so three bytes form one value.
         EXPECT_EQ(DataHex(*v), "000102");
         EXPECT_EQ(f.GetValueCount(), 1u);
       }},
      {"escapes and an unclosed text",
       "REGEDIT4\n[HKEY_USERS\\K]\n\"p\"=\"C:\\\\x \\\"q\\\"\"\n\"bad\"=\"open\n", 1,
       [](CRegistryFile &f) {
         CRegistryFile::CKey *k = f.FindKey(u"HKEY_USERS\\K");
         CRegistryFile::CValue *v = FindValue(k, "p");
         ASSERT_NE(v, nullptr);
         // The text is stored as UTF-16LE with its terminator. The explicit length 9 is the eight
         // characters of C:\x "q" plus that zero, which a plain literal would drop from the
         // comparison.
         EXPECT_EQ(custrel_test::FromUtf16LeBytes(
                       std::string(reinterpret_cast<const char *>(v->GetData()), v->GetDataSize())),
                   std::u16string(u"C:\\x \"q\"\0", 9));
         EXPECT_EQ(FindValue(k, "bad"), nullptr);
         // The unclosed "bad" is counted here although the key doesn't hold it.
         EXPECT_EQ(f.GetValueCount(), 2u);
       }},
      {"neither header", "REGEDIT5\n[HKEY_USERS\\K]\n", 0,
       [](CRegistryFile &f) { EXPECT_EQ(f.GetType(), CRegistryFile::TYPE_NONE); }},
      {"an empty file", "", 0, nullptr},
      {"a value before any key", "REGEDIT4\n\"x\"=dword:1\n[HKEY_USERS\\K]\n", 0, nullptr},
      {"a dword above 32 bits",
       "REGEDIT4\n[HKEY_USERS\\K]\n\"big\"=dword:100000000\n\"ok\"=dword:0000000ffffffff\n", 1,
       [](CRegistryFile &f) {
         CRegistryFile::CKey *k = f.FindKey(u"HKEY_USERS\\K");
         // 100000000 is 2^32, one more than a DWORD holds, so the value is left out while the load
         // still succeeds. "ok" has 15 digits but is only 0xFFFFFFFF: the size of the number
         // decides, not its length.
         EXPECT_EQ(FindValue(k, "big"), nullptr);
         ASSERT_NE(FindValue(k, "ok"), nullptr);
         EXPECT_EQ(FindValue(k, "ok")->GetNumber(), 0xFFFFFFFFu);
       }},
      {"the forms of the types",
       "REGEDIT4\n[HKEY_USERS\\K]\n\"n\"=hex(0):\n\"a\"=hex(a):0A\n\"one\"=hex(1):00\n\"four\"=hex("
       "4):01,00,00,00\n\"case\"=HEX:00\n\"odd\"=hex:0\n",
       1,
       [](CRegistryFile &f) {
         // The number in the brackets is hexadecimal, so hex(a) is type 10, and an empty list is a
         // valid value of size 0. Skipped are types 1 and 4 in hex form, the upper-case HEX and a
         // byte with a single digit.
         CRegistryFile::CKey *k = f.FindKey(u"HKEY_USERS\\K");
         ASSERT_NE(FindValue(k, "n"), nullptr);
         EXPECT_EQ(FindValue(k, "n")->GetType(), REG_NONE);
         EXPECT_EQ(FindValue(k, "n")->GetDataSize(), 0u);
         ASSERT_NE(FindValue(k, "a"), nullptr);
         EXPECT_EQ(FindValue(k, "a")->GetType(), REG_RESOURCE_REQUIREMENTS_LIST);
         for (const char *skipped : {"one", "four", "case", "odd"})
           EXPECT_EQ(FindValue(k, skipped), nullptr) << skipped;
       }},
      {"a last line without its line end", "REGEDIT4\n[HKEY_USERS\\K]\n\"last\"=dword:5", 1,
       [](CRegistryFile &f) {
         EXPECT_NE(FindValue(f.FindKey(u"HKEY_USERS\\K"), "last"), nullptr);
       }},
      {"lookups are exact in case", "REGEDIT4\n[HKEY_CURRENT_USER\\Software]\n", 1,
       [](CRegistryFile &f) {
         EXPECT_NE(f.FindKey(u"HKEY_CURRENT_USER\\Software"), nullptr);
         EXPECT_EQ(f.FindKey(u"hkey_current_user\\Software"), nullptr);
         EXPECT_EQ(f.FindKey(u"HKEY_CURRENT_USER\\Software\\Missing"), nullptr);
         // Still the two keys of the file: a failed lookup creates nothing.
         EXPECT_EQ(f.GetKeyCount(), 2u);
       }},
      {"sorting without regard to case",
       "REGEDIT4\n[HKEY_USERS\\C]\n[HKEY_USERS\\b]\n\"z\"=dword:1\n\"Y\"=dword:1\n[HKEY_USERS\\A]"
       "\n",
       1,
       [](CRegistryFile &f) {
         // One call on the root sorts the whole tree, both the subkeys of HKEY_USERS and the
         // values of "b". By character code the keys would come out as A, C, b.
         f.GetRootKey().Sort();
         CRegistryFile::CKey *users = f.FindKey(u"HKEY_USERS");
         std::string order;
         for (CRegistryFile::CKey *k = users->GetFirstChild(); k != nullptr;
              k = users->GetNextChild())
           order += Ascii(k->GetTitle());
         EXPECT_EQ(order, "AbC");
         CRegistryFile::CKey *b = f.FindKey(u"HKEY_USERS\\b");
         EXPECT_EQ(Ascii(b->GetFirstValue()->GetTitle()), "Y");
       }},
      {"display texts", "REGEDIT4\n[HKEY_USERS\\K]\n@=\"x\"\n\"d\"=dword:0000ff00\n\"b\"=hex:01\n",
       1,
       [](CRegistryFile &f) {
         CRegistryFile::CKey *k = f.FindKey(u"HKEY_USERS\\K");
         CRegistryFile::CValue *v = k->GetFirstValue();
         // The argument is shown in place of a name for the "@" value. A dword appears in hex and
         // decimal, and binary data only by its type.
         EXPECT_EQ(Ascii(v->GetDisplayText(u"(Default)")), "(Default) = REG_SZ: x");
         v = k->GetNextValue();
         EXPECT_EQ(Ascii(v->GetDisplayText(u"(Default)")), "d = REG_DWORD: 0x0000FF00 (65280)");
         v = k->GetNextValue();
         EXPECT_EQ(Ascii(v->GetDisplayText(u"(Default)")), "b = REG_BINARY");
       }},
      {"the ANSI code page", std::string("REGEDIT4\n[HKEY_USERS\\Caf\xe9]\n"), 1,
       [](CRegistryFile &f) { EXPECT_NE(f.FindKey(u"HKEY_USERS\\Caf\u00e9"), nullptr); }},
      {"a UTF-16 file",
       std::string("\xff\xfe") +
           custrel_test::Utf16LeBytes(u"Windows Registry Editor Version "
                                      u"5.00\r\n[HKEY_USERS\\\u0416]\r\n\"v\"=\"\u0416\"\r\n"),
       1,
       [](CRegistryFile &f) {
         EXPECT_EQ(f.GetType(), CRegistryFile::TYPE_VERSION5);
         CRegistryFile::CValue *v = FindValue(f.FindKey(u"HKEY_USERS\\\u0416"), "v");
         ASSERT_NE(v, nullptr);
         // U+0416 is stored low byte first as 16 04, followed by the two-byte terminator.
         EXPECT_EQ(DataHex(*v), "16040000");
       }},
      // Inputs that fuzzing found.
      {"a lone continuation before an empty line", "REGEDIT4\n[HKEY_USERS\\K]\n\\\n\n", 1,
       [](CRegistryFile &f) {
         // The backslash joins an empty line, so what remains is empty and gives no value, while
         // the key itself stays.
         ASSERT_NE(f.FindKey(u"HKEY_USERS\\K"), nullptr);
         EXPECT_EQ(f.FindKey(u"HKEY_USERS\\K")->GetValueCount(), 0u);
       }},
      {"a key after an odd-length binary value",
       "REGEDIT4\n[R]\n@=hex:00\n[]\n\"v\"=hex:01,02,03\n[S]\n", 1,
       [](CRegistryFile &f) {
         std::string titles;
         CRegistryFile::CKey &root = f.GetRootKey();
         for (CRegistryFile::CKey *k = root.GetFirstChild(); k != nullptr;
              k = root.GetNextChild()) {
           // Binary data of one and three bytes comes before later keys in the file. Their titles
           // must still start at an even address to be read as char16_t.
           EXPECT_EQ(reinterpret_cast<uintptr_t>(k->GetTitle()) % alignof(char16_t), 0u);
           titles += "[" + Ascii(k->GetTitle()) + "]";
         }
         EXPECT_EQ(titles, "[R][][S]");
         // "[]" makes a key with an empty title, and the empty path finds that key rather than the
         // root.
         ASSERT_NE(f.FindKey(u""), nullptr);
         ASSERT_NE(FindValue(f.FindKey(u""), "v"), nullptr);
         EXPECT_EQ(DataHex(*FindValue(f.FindKey(u""), "v")), "010203");
         EXPECT_EQ(DataHex(*f.FindKey(u"R")->GetFirstValue()), "00");
         f.GetRootKey().Sort();
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // All cases load into the same file_, and the exact key and value counts hold only if each
    // load first drops the tree of the case before.
    EXPECT_EQ(Load(c.text), c.loaded);
    // A failed ASSERT inside a check leaves only that lambda, so the remaining cases still run.
    if (c.check) c.check(file_);
  }
}

// The progress callback sees the reading and can stop it; the result is then still 1.
TEST_F(RegistryFileTest, ProgressCanStopTheReading) {
  std::string text = "REGEDIT4\n[HKEY_USERS\\K]\n";
  // Enough lines that the reading is still under way at the third callback.
  for (int i = 0; i < 1000; ++i) text += "\"v" + std::to_string(i) + "\"=dword:1\n";
  struct Seen {
    int calls = 0;
    int64_t size = 0;
  } seen;
  ASSERT_TRUE(WriteBytes(tmp_.File("p.reg"), text));
  // The lambda captures nothing, so its state comes in through the context pointer. It returns 1
  // to go on for the first two calls and 0 to stop on the third.
  auto callback = [](void *context, const char16_t *, const char16_t *text, int64_t size, int64_t) {
    Seen *s = static_cast<Seen *>(context);
    s->size = size;
    EXPECT_EQ(text, nullptr);
    return ++s->calls < 3 ? 1 : 0;
  };
  EXPECT_EQ(file_.Load(DefaultDrivePath(tmp_.File("p.reg")).c_str(), callback, &seen), 1);
  // Exactly three calls: once the callback has returned 0 it isn't called again.
  EXPECT_EQ(seen.calls, 3);
  EXPECT_EQ(seen.size, static_cast<int64_t>(text.size()));
  EXPECT_LT(file_.GetValueCount(), 1000u);
}

// Values go back into the registry store and are deleted there.
TEST_F(RegistryFileTest, SavesAndDeletesValuesInTheStore) {
  // Has to come before the first registry call, so that the keys below are created in a store
  // inside the temporary folder.
  custrel_test::UseOwnStores("regfile", tmp_.File("registry"));
  ASSERT_EQ(Load("REGEDIT4\n[HKEY_CURRENT_USER\\K]\n\"d\"=dword:00000007\n\"s\"=\"hi\"\n\"m\"=hex("
                 "7):61,00,00,00,00,00\n"),
            1);
  HKEY key = nullptr;
  ASSERT_EQ(pf::RegCreateKeyExW(HKEY_CURRENT_USER, u"Target", 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key, nullptr),
            0);
  CRegistryFile::CKey *k = file_.FindKey(u"HKEY_CURRENT_USER\\K");
  // Save reports success as 1, unlike Delete further down, which returns 0 when it succeeds.
  for (CRegistryFile::CValue *v = k->GetFirstValue(); v != nullptr; v = k->GetNextValue())
    EXPECT_EQ(v->Save(key), 1);
  struct Expect {
    const char16_t *name;
    DWORD type;
    std::string hex;
  };
  // The dword 7, held only as a number until now, is stored as four bytes with the lowest first.
  // "hi" gains its UTF-16 terminator, and the REG_MULTI_SZ bytes pass through unchanged.
  for (const Expect &e : {Expect{u"d", REG_DWORD, "07000000"}, Expect{u"s", REG_SZ, "680069000000"},
                          Expect{u"m", REG_MULTI_SZ, "610000000000"}}) {
    BYTE data[32];
    // The query takes the buffer size in and hands the data size back in the same variable, so it
    // is set anew for each value.
    DWORD size = sizeof data, type = 0;
    ASSERT_EQ(pf::RegQueryValueExW(key, e.name, nullptr, &type, data, &size), 0);
    EXPECT_EQ(type, e.type);
    EXPECT_EQ(HexBytes(data, size), e.hex);
  }
  // Starts again at the first value in file order, which is "d". Deleting it from the store leaves
  // the object in the tree, so a second Delete can be tried on it.
  CRegistryFile::CValue *d = k->GetFirstValue();
  EXPECT_EQ(d->Delete(key), 0);
  EXPECT_NE(d->Delete(key), 0);  // gone already
  DWORD size = 0;
  EXPECT_NE(pf::RegQueryValueExW(key, u"d", nullptr, nullptr, nullptr, &size), 0);
  pf::RegCloseKey(key);
  custrel_test::ReleaseOwnStores();
}

}  // namespace
