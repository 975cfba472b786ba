/*
 * Names, lists and recognises the folders and files of automatic updates, and starts a program.
 * All paths begin with GetFilesFolder, and the stamp written by GetFolderName has the shape that
 * the wildcard masks look for, so the two must change together.
 */
#include "net/upgradeutil.h"

#include <string>
#include <vector>

#include "foundation/filesearcher.h"
#include "foundation/fileutil.h"
#include "foundation/kstring.h"
#include "foundation/platform/process.h"
#include "foundation/platform/waitable.h"
#include "foundation/settings.h"

namespace pf = custrel::platform;

namespace {

constexpr const char16_t *kFolderMask = u"AutomaticUpdate_????????_??????";
constexpr const char16_t *kLogMask = u"AutomaticUpdate_????????_??????.log";
constexpr const char16_t *kDataMask = u"AutomaticUpdate_????????_??????.dat";

// The kind chooses between files and folders; the results carry full paths.
void AppendListing(const char16_t *mask, DWORD kind, KStringArray &out) {
  GetDirectoryListing(CUpgradeUtil::GetFilesFolder(), mask, out,
                      kind | CFileSearcher::SEARCH_FULL_PATH);
}

}  // namespace

KString CUpgradeUtil::GetFilesFolder() { return GetFNFromSessionBackupHome(u"", 0); }

KString CUpgradeUtil::GetFolderName(const SYSTEMTIME &time) {
  KString name;
  // The stem follows the folder directly, so GetFilesFolder has to end with a separator. Zero
  // padding (month 3 becomes 03) keeps the stamp at eight and six digits, as the masks require.
  name.Format(u"%sAutomaticUpdate_%04u%02u%02u_%02u%02u%02u", GetFilesFolder(), time.wYear,
              time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond);
  return name;
}

KString CUpgradeUtil::GetConfigFileName() { return GetFilesFolder() + u"upgrade.cfg"; }

int CUpgradeUtil::IsLogFileName(const char16_t *name) {
  if (name == nullptr) return 0;
  const KString text(name);
  // The prefix has 16 characters and the suffix 4, so 21 demands at least one between them. The
  // stamp itself is not checked, and a full path fails on the prefix.
  if (text.GetLength() < 21) return 0;
  if (CompareStringsNoCaseLen(text, u"AutomaticUpdate_", 16) != 0) return 0;
  return CompareStringsNoCase(text.Right(4), u".log") == 0 ? 1 : 0;
}

unsigned int CUpgradeUtil::GetLogFiles(KStringArray &files) {
  AppendListing(kLogMask, CFileSearcher::SEARCH_FILES, files);
  AppendListing(kDataMask, CFileSearcher::SEARCH_FILES, files);
  files.SortFilenames();
  // This is the size of the whole array, including whatever the caller had in it before.
  return static_cast<unsigned int>(files.GetSize());
}

unsigned int CUpgradeUtil::GetPendingFolders(KStringArray &folders) {
  AppendListing(kFolderMask, CFileSearcher::SEARCH_FOLDERS, folders);
  folders.SortFilenames();
  return static_cast<unsigned int>(folders.GetSize());
}

int CUpgradeUtil::RunApplication(const char16_t *application, const char16_t *arguments) {
  if (application == nullptr || IsFileExist(application) == 0) return 0;
  // The words after a program's name follow the Windows rules; the program itself is the
  // vector's first entry, so that no quote or blank in its path can make another program of it.
  std::u16string line(u"x ");
  // With the arguments /a "b c" the split gives x, /a and b c; the x only holds the first place
  // until the program's path replaces it.
  if (arguments != nullptr) line += arguments;
  std::vector<std::u16string> words = pf::SplitCommandLine(line);
  if (!words.empty()) words.front() = application;
  pf::ProcessStartup startup;
  startup.flags = pf::STARTF_USESHOWWINDOW;
  startup.showWindow = pf::SW_SHOW;
  HANDLE process = pf::CreateProcessWithArguments(words, startup, nullptr);
  if (process == nullptr) return 0;
  // Nothing waits for the program: the result 1 says that it was started, not how it ended.
  pf::CloseHandle(process);
  return 1;
}
