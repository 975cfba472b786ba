// The registry editor's parser of ".reg" files: whole files become their changes, and damaged
// files (among them inputs that fuzzing found) are refused with a reason before anything of
// them could be applied.
#include "plugins/regedit/regfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/text_tools.h"

namespace {

struct Case {
  const char *what;
  std::string text;
  bool parsed;
  size_t changes;
};

TEST(RegFileParser, WholeFilesParseAndDamagedOnesAreRefused) {
  const std::string head = "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\K]\r\n";
  const Case cases[] = {
      {"a key and a value", head + "\"v\"=dword:00000001\r\n", true, 2},
      {"a continued byte list", head + "\"h\"=hex:00,01,\\\r\n  02\r\n", true, 2},
      {"a UTF-16 file",
       std::string("\xff\xfe") +
           custrel_test::Utf16LeBytes(
               u"Windows Registry Editor Version 5.00\r\n[HKEY_USERS\\K]\r\n@=\"x\"\r\n"),
       true, 2},
      {"a lone continuation before an empty line", head + "\\\n\n", false, 0},
      {"a lone continuation at the end", head + "\\", false, 0},
      {"continuations into nothing", head + "\\\r\n\\\r\n\r\n", false, 0},
      {"a key line without its bracket", head + "[HKEY_USERS\\K\r\n", false, 0},
      {"a value before any key", "REGEDIT4\r\n\"v\"=dword:1\r\n", false, 0},
      {"neither header", "REGEDIT5\r\n", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<regedit::Change> changes;
    std::string error;
    EXPECT_EQ(regedit::ParseRegFile(c.text, changes, error), c.parsed) << error;
    if (c.parsed) {
      EXPECT_EQ(changes.size(), c.changes);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

}  // namespace
