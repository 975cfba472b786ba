// Start-up and shut-down of the library through its entry point, the registered window message,
// and the first values of the module-wide globals. The static test program has no load hook, so
// each test drives DllMain as the loader would; loading the shared library itself is checked by
// the load check program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "engine/dbtypes.h"
#include "foundation/fileapi.h"
#include "foundation/filetypes.h"
#include "foundation/fileutil.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/module.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/platform/stores/restartmove.h"
#include "foundation/platform/stores/winmsg.h"
#include "foundation/settings.h"
#include "foundation/threadmanager.h"
#include "module/module.h"
#include "storage/storageinfo.h"
#include "tests/support/helper_process.h"
#include "tests/support/text_tools.h"

namespace pf = custrel::platform;

namespace {

const char g_Marker = 0;

// ASCII text for messages.
std::string Narrow(const char16_t *text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out.push_back(*text < 0x80 ? char(*text) : '?');
  return out;
}

KString HostStub(int id) {
  KString text;
  text.Format(u"text %d", id);
  return text;
}

class ModuleStart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    setenv("CUSTREL_REGISTRY_DIR", tmp_.File("registry").c_str(), 1);
    pf::RegistryStoreReset();
    // As at load: no settings object, no host function, the default file-name mode.
    ASSERT_EQ(pConfDB, nullptr);
    ASSERT_EQ(CCustrelSettingStorage::lpGetByID, nullptr);
    ASSERT_EQ(CFileAPI::AnsiCharEncodeMode, CFileAPI::ANSI_ENCODE_DEFAULT);
    module_ = pf::ModuleHandleOf(&g_Marker);
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    if (pConfDB != nullptr) DllMain(module_, DLL_PROCESS_DETACH, nullptr);
    CCustrelSettingStorage::lpGetByID = nullptr;
    CFileAPI::AnsiCharEncodeMode = CFileAPI::ANSI_ENCODE_DEFAULT;
    pf::RegistryStoreReset();
    unsetenv("CUSTREL_REGISTRY_DIR");
  }

  custrel_test::TextTempFolder tmp_;
  HINSTANCE module_ = nullptr;
};

// Loads the library once, as a new host would, and unloads it.
CUSTREL_TEST_HELPER(load_library) {
  HINSTANCE module = pf::ModuleHandleOf(&g_Marker);
  if (DllMain(module, DLL_PROCESS_ATTACH, nullptr) != 1) return 1;
  return DllMain(module, DLL_PROCESS_DETACH, nullptr) == 1 ? 0 : 2;
}

// Moves and deletions asked for "at restart" are kept in the library's store and carried out, in
// order, by the next load, before anything else; a request that cannot be kept is refused.
TEST_F(ModuleStart, AttachCarriesOutMovesAskedForAtRestart) {
  using custrel_test::DefaultDrivePath;
  using custrel_test::ReadBytes;
  using custrel_test::WriteBytes;
  auto windows = [&](const std::string &name) { return DefaultDrivePath(tmp_.File(name)); };
  ASSERT_TRUE(WriteBytes(tmp_.File("gone.txt"), "x"));
  ASSERT_TRUE(WriteBytes(tmp_.File("from.txt"), "new"));
  ASSERT_TRUE(WriteBytes(tmp_.File("to.txt"), "old"));
  ASSERT_TRUE(std::filesystem::create_directory(tmp_.File("empty")));
  EXPECT_EQ(MoveFileAtRestart(windows("gone.txt").c_str(), nullptr), 1);
  EXPECT_EQ(MoveFileAtRestart(windows("from.txt").c_str(), windows("to.txt").c_str()), 1);
  EXPECT_EQ(MoveFileAtRestart(windows("empty").c_str(), u""), 1);
  EXPECT_EQ(ReadBytes(tmp_.File("to.txt")), "old") << "nothing happens before the next load";
  const std::vector<pf::RestartMove> moves = pf::PendingRestartMoves();
  ASSERT_EQ(moves.size(), 4u);
  EXPECT_EQ(moves[0].from, windows("gone.txt"));
  EXPECT_EQ(moves[0].to, u"");
  EXPECT_EQ(moves[1].from, windows("to.txt"));  // the old target is deleted first
  EXPECT_EQ(moves[1].to, u"");
  EXPECT_EQ(moves[2].from, windows("from.txt"));
  EXPECT_EQ(moves[2].to, windows("to.txt"));
  EXPECT_EQ(moves[3].from, windows("empty"));

  // Another process loads the library (and finds the requests in the store).
  EXPECT_EQ(custrel_test::RunHelper("load_library"), 0);
  EXPECT_FALSE(std::filesystem::exists(tmp_.File("gone.txt")));
  EXPECT_FALSE(std::filesystem::exists(tmp_.File("from.txt")));
  EXPECT_FALSE(std::filesystem::exists(tmp_.File("empty")));
  EXPECT_EQ(ReadBytes(tmp_.File("to.txt")), "new");
  EXPECT_TRUE(pf::PendingRestartMoves().empty());
  // Done once: the next load finds nothing to do.
  ASSERT_TRUE(WriteBytes(tmp_.File("gone.txt"), "back"));
  EXPECT_EQ(DllMain(module_, DLL_PROCESS_ATTACH, nullptr), 1);
  EXPECT_EQ(ReadBytes(tmp_.File("gone.txt")), "back");

  // A store that cannot be written keeps nothing, and says so.
  ASSERT_TRUE(WriteBytes(tmp_.File("plain"), ""));
  setenv("CUSTREL_REGISTRY_DIR", tmp_.File("plain/registry").c_str(), 1);
  pf::RegistryStoreReset();
  EXPECT_EQ(MoveFileAtRestart(windows("gone.txt").c_str(), nullptr), 0);
  EXPECT_NE(pf::GetLastError(), 0u);
}

TEST_F(ModuleStart, AttachMakesTheSettingsObjectAndDetachRemovesIt) {
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    EXPECT_EQ(DllMain(module_, DLL_PROCESS_ATTACH, nullptr), 1);
    ASSERT_NE(pConfDB, nullptr);
    EXPECT_EQ(pConfDB->GetRootKey(), HKEY_CURRENT_USER);
    EXPECT_EQ(pf::GetLibraryModuleHandle(), module_);

    // Thread attach and detach change nothing.
    CCustrelSettingStorage *const made = pConfDB;
    EXPECT_EQ(DllMain(module_, DLL_THREAD_ATTACH, nullptr), 1);
    EXPECT_EQ(DllMain(module_, DLL_THREAD_DETACH, nullptr), 1);
    EXPECT_EQ(pConfDB, made);

    EXPECT_EQ(DllMain(module_, DLL_PROCESS_DETACH, nullptr), 1);
    EXPECT_EQ(pConfDB, nullptr);
  }
}

TEST_F(ModuleStart, OnlyTheExactWordChoosesTheSpecialFileNameMode) {
  struct Case {
    const char16_t *value;  // null: no such setting
    HKEY root;
    int mode;
  };
  const Case cases[] = {
      {nullptr, HKEY_CURRENT_USER, 0},
      {u"SPECIAL_CHAR1", HKEY_CURRENT_USER, 1},
      {u"special_char1", HKEY_CURRENT_USER, 0},
      {u"Special_Char1", HKEY_CURRENT_USER, 0},
      {u"SPECIAL_CHAR1 ", HKEY_CURRENT_USER, 0},
      {u" SPECIAL_CHAR1", HKEY_CURRENT_USER, 0},
      {u"SPECIAL_CHAR", HKEY_CURRENT_USER, 0},
      {u"", HKEY_CURRENT_USER, 0},
      // The machine's settings are not asked.
      {u"SPECIAL_CHAR1", HKEY_LOCAL_MACHINE, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE((c.value != nullptr ? "'" + Narrow(c.value) + "'" : std::string("(none)")) +
                 (c.root == HKEY_LOCAL_MACHINE ? " machine" : " user"));
    if (c.value != nullptr) {
      CCustrelSettingStorage writer;
      writer.SetRootKey(c.root);
      writer.SetValue(u"FileNameEncodeMode", c.value);
    }
    CFileAPI::AnsiCharEncodeMode = CFileAPI::ANSI_ENCODE_DEFAULT;
    ASSERT_EQ(DllMain(module_, DLL_PROCESS_ATTACH, nullptr), 1);
    EXPECT_EQ(int(CFileAPI::AnsiCharEncodeMode), c.mode);
    DllMain(module_, DLL_PROCESS_DETACH, nullptr);
    // Clear the setting for the next case.
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      CCustrelSettingStorage writer;
      writer.SetRootKey(root);
      writer.SetValue(u"FileNameEncodeMode", u"");
    }
  }
}

TEST_F(ModuleStart, ProductConstantsAreEmptyUntilTheHostSetsItsFunction) {
  ASSERT_EQ(DllMain(module_, DLL_PROCESS_ATTACH, nullptr), 1);
  ASSERT_NE(pConfDB, nullptr);
  for (int id = -64; id <= 64; ++id) EXPECT_TRUE(pConfDB->GetValue(id).IsEmpty()) << id;
  CCustrelSettingStorage::lpGetByID = HostStub;
  EXPECT_TRUE(pConfDB->GetValue(-2) == u"text -2");
}

TEST(WindowMessage, OneNumberPerNameWithoutRegardToCase) {
  EXPECT_GE(ORVANTA_MESSAGE, 0xC000u);
  EXPECT_LE(ORVANTA_MESSAGE, 0xFFFFu);
  EXPECT_EQ(pf::RegisterWindowMessageW(u"ORVANTA_MESSAGE"), ORVANTA_MESSAGE);
  EXPECT_EQ(pf::RegisterWindowMessageW(u"orvanta_Message"), ORVANTA_MESSAGE);
  const UINT other = pf::RegisterWindowMessageW(u"ORVANTA_MESSAGE2");
  EXPECT_GE(other, 0xC000u);
  EXPECT_LE(other, 0xFFFFu);
  EXPECT_NE(other, ORVANTA_MESSAGE);

  for (const char16_t *bad : {static_cast<const char16_t *>(nullptr), u""}) {
    pf::SetLastError(0);
    EXPECT_EQ(pf::RegisterWindowMessageW(bad), 0u);
    EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_PARAMETER);
  }
}

// Fills the whole range of numbers in a process of its own: every name gets a number of its own,
// a name asked again keeps its number, and a name past the last number fails.
CUSTREL_TEST_HELPER(fill_messages) {
  std::set<UINT> seen{ORVANTA_MESSAGE};
  for (int i = 1; i < 0x4000; ++i) {
    KString text;
    text.Format(u"message %d", i);
    const UINT number = pf::RegisterWindowMessageW(text);
    if (number < 0xC000u || number > 0xFFFFu || !seen.insert(number).second) return 1;
  }
  KString first;
  first.Format(u"MESSAGE %d", 1);
  const UINT again = pf::RegisterWindowMessageW(first);
  if (again == 0 || seen.count(again) == 0) return 2;
  if (pf::RegisterWindowMessageW(u"ORVANTA_MESSAGE") != ORVANTA_MESSAGE) return 3;
  pf::SetLastError(0);
  if (pf::RegisterWindowMessageW(u"one too many") != 0) return 4;
  if (pf::GetLastError() != pf::ERROR_NOT_ENOUGH_MEMORY) return 5;
  return 0;
}

TEST(WindowMessage, EveryNumberIsGivenOnce) {
  EXPECT_EQ(custrel_test::RunHelper("fill_messages"), 0);
}

// The module joins the connectors to the engine: the set's ways to its database's tool are the
// tool runner's from the start.
TEST(InitialValues, TheDatabaseToolIsInstalledAtLoad) {
  const custrel::engine::CDatabaseToolFunctions tool = custrel::engine::GetDatabaseToolFunctions();
  EXPECT_NE(tool.ExecSQLExpression, nullptr);
  EXPECT_NE(tool.ExecSQLExpressionMatching, nullptr);
  EXPECT_NE(tool.ExecOracleSRVMGRLExpression, nullptr);
  EXPECT_NE(tool.ExecSQLUtilWithCode, nullptr);
  EXPECT_NE(tool.IsSharePointAPIAvailable, nullptr);
  EXPECT_NE(tool.GetTemporaryRestoreFolder, nullptr);
}

TEST(InitialValues, TextsAndTablesAtLoad) {
  struct Text {
    const KString &value;
    const char16_t *expected;
  };
  const Text texts[] = {
      {CBackupFileNames::ARCH_INFO_FILE, u"ovinfo.dsc"},
      {CBackupFileNames::SEC_INFO_FILE, u"ovinfo.sec"},
      {CBackupFileNames::REPAIR_DATABASE_FILE, u"repair.rep"},
      {CBackupFileNames::SHORT_MAIN_INFO_FILE, u"hotcopy.dat"},
      {CBackupFileNames::CATALOG_EXT, u".ocf"},
      {CBackupFileNames::PATCH_FILE_EXT, u".bvpatch"},
      {CBackupSettingNames::MAX_LOG_SIZE_KEY, u"MaxLogSize"},
      {CBackupSettingNames::REPAIR_AUTO_SAVE_KEY, u"AutoSaveRepairInformationFolder"},
      {CBackupSettingNames::SEPARATE_BACKUP_KEY, u"IsSeparateBackup"},
      {CBackupSettingNames::LANGUAGE_FILE, u"LanguageFile"},
      {CBackupSettingNames::BACKUP_REPAIR_INFORMATION, u"BackupRepairInformation"},
      {CBackupSettingNames::REPAIR_AUTO_BACKUP, u"storage"},
      {CBackupExternalCommandTags::READ_FILE_IN_LOG, u"$(AddToLog)"},
      {CBackupExternalCommandTags::EXEC_SQL, u"$(ExecSQL)"},
      {CBackupExternalCommandTags::EXEC_SQL_SCRIPT, u"$(ExecSQLScript)"},
      {CBackupStorageInfo::STORAGE_PREFIX_AMAZON, u"aws://"},
      {CBackupStorageInfo::STORAGE_PREFIX_AZURE, u"azu://"},
      {CBackupStorageInfo::STORAGE_PREFIX_GOOGLE, u"gs://"},
      {CFileTypesDatabase::AllFilesType, u"*.*"},
  };
  for (const Text &t : texts) EXPECT_TRUE(t.value == t.expected) << Narrow(t.expected);

  EXPECT_TRUE(CCustrelState::GetSetsFile().IsEmpty());
  EXPECT_TRUE(CCustrelState::GetConfigFile().IsEmpty());
  EXPECT_EQ(CThreadManager::ProgramThreads.GetCount(), 0u);

  const auto &handles = CFileAPI::CFileSystem::Handles;
  ASSERT_EQ(handles.SlotCount, 8192);
  int used = 0;
  for (int i = 0; i < handles.SlotCount; ++i) used += handles.Slots[i].FileSystem != nullptr;
  EXPECT_EQ(used, 0);
}

}  // namespace
