// The removable-storage session: the missing library's answers, the calls handed to a table that
// stands for the library, closing once, and the service's database folders from the registry
// value or the default, with the environment expanded.
#include "media/removablestorage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/platform/removablestorage.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/regtypes.h"
#include "support/test_stores.h"
#include "support/text_tools.h"

namespace {

namespace pf = custrel::platform;
using custrel_test::AsciiText;

// What the table's functions were called with.
std::vector<std::string> g_Calls;
// An arbitrary non-null value: the fakes compare it but never dereference it, so it need not point
// at anything.
HANDLE const kSession = reinterpret_cast<HANDLE>(uintptr_t{0x5e55});

// The lambdas capture nothing, so they convert to plain function pointers and record their calls
// in the global g_Calls. The braces zero the table first; functions not set here, such as the
// import, stay null and play the part of ones the library lacks.
pf::RemovableStorageTable FakeTable() {
  pf::RemovableStorageTable table{};
  table.OpenNtmsSessionW = [](const char16_t *, const char16_t *app, DWORD options) {
    g_Calls.push_back("open " + AsciiText(app) + " " + std::to_string(options));
    return kSession;
  };
  // A handle other than kSession adds " other" to the record, so closing the wrong session spoils
  // the expected list.
  table.CloseNtmsSession = [](HANDLE session) -> DWORD {
    g_Calls.push_back(std::string("close") + (session == kSession ? "" : " other"));
    return 0;
  };
  table.EnumerateNtmsObject = [](HANDLE, const GUID *, GUID *, DWORD *count, DWORD type,
                                 DWORD) -> DWORD {
    g_Calls.push_back("enumerate " + std::to_string(type));
    *count = 3;
    return 0;
  };
  // The test passes a zeroed record, so the size and type logged here must have been filled in by
  // GetObjectInformation before the call.
  table.GetNtmsObjectInformationW = [](HANDLE, const GUID *, void *information) -> DWORD {
    const auto *record = static_cast<const NTMS_OBJECTINFORMATIONW *>(information);
    g_Calls.push_back("information " + std::to_string(record->dwSize) + " " +
                      std::to_string(record->dwType));
    return 0;
  };
  table.ExportNtmsDatabase = [](HANDLE) -> DWORD {
    g_Calls.push_back("export");
    // A non-zero result, to show that ExportDatabase hands the library's code back unchanged.
    return 5;
  };
  return table;
}

TEST(RemovableStorage, WithoutTheLibraryEverythingButCloseFails) {
  // A null table stands for the missing library. Open then reports 0, the object calls return 87
  // (ERROR_INVALID_PARAMETER), and Close still returns 1 though nothing was opened.
  pf::SetRemovableStorageTable(nullptr);
  CRemovableStorageManager rsm;
  EXPECT_EQ(rsm.Open(nullptr, u"custrel", 0), 0);
  EXPECT_EQ(rsm.IsOpened(), 0);
  DWORD count = 0;
  GUID object{};
  NTMS_OBJECTINFORMATIONW information{};
  EXPECT_EQ(rsm.EnumerateObject(nullptr, nullptr, count, 1, 0), 87u);
  EXPECT_EQ(rsm.GetObjectInformation(&object, information, 1), 87u);
  EXPECT_EQ(rsm.EnableObject(1, &object), 87u);
  EXPECT_EQ(rsm.DisableObject(1, &object), 87u);
  EXPECT_EQ(rsm.ExportDatabase(), 87u);
  EXPECT_EQ(rsm.ImportDatabase(), 87u);
  EXPECT_EQ(rsm.Close(), 1);
}

TEST(RemovableStorage, CallsGoToTheLibraryOnTheSession) {
  const pf::RemovableStorageTable table = FakeTable();
  pf::SetRemovableStorageTable(&table);
  g_Calls.clear();
  {
    // The inner block ends the manager's life while the table is still installed, so the
    // destructor's close is recorded too.
    CRemovableStorageManager rsm;
    ASSERT_EQ(rsm.Open(nullptr, u"custrel", 7), 1);
    DWORD count = 0;
    GUID object{};
    NTMS_OBJECTINFORMATIONW information{};
    EXPECT_EQ(rsm.EnumerateObject(nullptr, nullptr, count, 2, 0), 0u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(rsm.GetObjectInformation(&object, information, 4), 0u);
    EXPECT_EQ(rsm.ExportDatabase(), 5u);
    // A function the library lacks.
    EXPECT_EQ(rsm.ImportDatabase(), 87u);
    EXPECT_EQ(rsm.Close(), 1);
    // The second close does not reach the library.
    EXPECT_EQ(rsm.Close(), 1);
    ASSERT_EQ(rsm.Open(nullptr, u"again", 0), 1);
  }  // the destructor closes the second session
  // The table is a local of this test, so it is withdrawn before it goes out of scope.
  pf::SetRemovableStorageTable(nullptr);
  EXPECT_EQ(g_Calls,
            (std::vector<std::string>{"open custrel 7", "enumerate 2", "information 1408 4",
                                      "export", "close", "open again 0", "close"}));
}

TEST(RemovableStorage, DatabaseFolders) {
  custrel_test::TextTempFolder dir("custrel_rsm");
  ASSERT_TRUE(dir.ok());
  custrel_test::UseOwnStores("rsm-test", dir.File("registry"));
  const char *saved = std::getenv("SystemRoot");
  // The text is copied because setenv and unsetenv may invalidate the pointer from getenv.
  // Afterwards saved only tells whether the variable existed.
  const std::string before = saved != nullptr ? saved : "";
  // No NtmsData value has been written yet, so this checks the default folder.
  setenv("SystemRoot", "C:\\Windows", 1);
  EXPECT_EQ(AsciiText(CRemovableStorageManager::GetExportDataBaseFolder()),
            "C:\\Windows\\System32\\NtmsData\\Export");
  // A variable that is not defined stays in the path as its literal %name%.
  unsetenv("SystemRoot");
  EXPECT_EQ(AsciiText(CRemovableStorageManager::GetDataBaseFolder()),
            "%SystemRoot%\\System32\\NtmsData");

  HKEY key = nullptr;
  ASSERT_EQ(pf::RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Control\\NTMS", 0,
                                nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  setenv("CUSTREL_RSM_TEST_DRIVE", "E:", 1);
  // The value ends in a backslash, yet the expected path has just one before Export. The size
  // passed below counts the terminator in bytes: (30 + 1) * 2 = 62.
  const std::u16string value = u"%CUSTREL_RSM_TEST_DRIVE%\\Ntms\\";
  ASSERT_EQ(pf::RegSetValueExW(key, u"NtmsData", 0, REG_EXPAND_SZ,
                               reinterpret_cast<const BYTE *>(value.c_str()),
                               static_cast<DWORD>(value.size() + 1) * 2),
            0);
  pf::RegCloseKey(key);
  EXPECT_EQ(AsciiText(CRemovableStorageManager::GetExportDataBaseFolder()), "E:\\Ntms\\Export");
  unsetenv("CUSTREL_RSM_TEST_DRIVE");
  // If SystemRoot was not set at the start, it simply stays unset.
  if (saved != nullptr) setenv("SystemRoot", before.c_str(), 1);
  custrel_test::ReleaseOwnStores();
}

}  // namespace
