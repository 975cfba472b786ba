// The driver of SharePoint's command-line tools: their lookup, command lines, runs, the judging
// of their output, the site list, the backup tree and the manifests of content-migration
// packages.
#include "connectors/sharepointapi.h"

#include <atomic>

#include "connectors/databaselist_internal.h"
#include "connectors/sharepoint/sharepoint.h"
#include "connectors/toolpaths_internal.h"
#include "connectors/toolrunner.h"
#include "foundation/encoders.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/fileutil.h"
#include "foundation/memblock.h"
#include "foundation/platform/lasterror.h"
#include "foundation/processstarter.h"
#include "foundation/registry.h"
#include "foundation/sysutil.h"

namespace pf = custrel::platform;

// Shared by all objects of the class. IsAvailable keeps a path that exists, including one put in
// through StoreToolPath, and otherwise overwrites it with the candidates of its search.
KString CSharePointServiceBackupAPI::ToolPath;

namespace {

constexpr int kProgramFiles = 38;     // CSIDL_PROGRAM_FILES
constexpr int kProgramFilesX86 = 42;  // CSIDL_PROGRAM_FILESX86
constexpr char16_t kPasswordArgument[] = u"password";
constexpr char16_t kManifestName[] = u"manifest.xml";

// An empty folder stays empty; a separator added to it would turn it into the root of the current
// drive.
KString WithSeparator(KString folder) {
  if (!folder.IsEmpty() && folder[folder.GetLength() - 1] != u'\\' &&
      folder[folder.GetLength() - 1] != u'/')
    folder += u'\\';
  return folder;
}

// The machine's own Program Files folder, through the 64-bit view of the registry.
KString NativeProgramFiles() {
  KRegistryKey key;
  if (ruOpenKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", &key.hKey, 2,
                KEY_READ | KEY_WOW64_64KEY) == 0)
    return KString();
  char16_t buffer[261] = {};
  if (ruGetValue(key, u"ProgramFilesDir", buffer, sizeof(buffer)) == 0) return KString();
  return KString(buffer);
}

// The command line as it may be shown: the value after " -password " is asterisks.
KString Masked(const char16_t *commandLine) {
  KString shown(commandLine);
  KString marker;
  marker.Format(u" -%s ", kPasswordArgument);
  // AddArg writes an option as blank, dash, name, blank, and this marker has to match that spacing
  // exactly. A change there without one here would put the password into the log.
  const int at = shown.Find(marker);
  if (at < 0) return shown;
  const int start = at + marker.GetLength();
  // The value is one quoted argument: up to its closing quote (escaped quotes skipped).
  int end = start;
  if (end < shown.GetLength() && shown[end] == u'"') {
    // A backslash takes the next character with it, so in "a\"b" the inner quote does not end the
    // value and the last one does.
    ++end;
    while (end < shown.GetLength() && shown[end] != u'"') end += shown[end] == u'\\' ? 2 : 1;
    if (end < shown.GetLength()) ++end;
  } else {
    while (end < shown.GetLength() && shown[end] != u' ') ++end;
  }
  // The mask has a fixed width, so it does not give away the length of the value either. What
  // follows the value is kept.
  return shown.Left(start) + u"\"********\"" + shown.Mid(end);
}

// The log file: named by the first call, tested once for existence.
std::atomic<int> g_logState{0};  // 0 not tested, 1 exists, 2 missing

KString Quoted(const char16_t *value) { return CSQLToolRunner::QuoteArgument(value); }

int ToolAvailable() { return CSharePointServiceBackupAPI::IsAvailable(); }
KString ToolPathNow() { return CSharePointServiceBackupAPI::ToolPath; }
void StoreToolPath(const KString &path) { CSharePointServiceBackupAPI::ToolPath = path; }

// Handed over by address in InstallSharePointTool, so it has to live as long as the process.
const SharePointToolHooks g_hooks = {ToolAvailable, ToolPathNow, StoreToolPath};

// The cabinet walk of SaveMigrateDBManifest: the manifest goes to the output path.
struct ManifestWalk {
  const char16_t *output;
  KString extracted;
};

// Called by SetupIterateCabinetW once for each file in the cabinet and again after each
// extraction. The answer to the first call decides whether the file is unpacked, and the target
// name is passed back through the info structure.
UINT ManifestCallback(void *context, UINT notification, uintptr_t param1, uintptr_t) {
  auto *walk = static_cast<ManifestWalk *>(context);
  if (notification == SPFILENOTIFY_FILEINCABINET) {
    auto *info = reinterpret_cast<FILE_IN_CABINET_INFO_W *>(param1);
    if (CompareStringsNoCase(info->NameInCabinet, kManifestName) != 0) return FILEOP_SKIP;
    const KString output(walk->output);
    // FullTargetName holds 260 characters with its terminator, so 259 is the longest path that
    // fits. The copy below runs up to and including the length in order to carry the terminator
    // over.
    if (output.GetLength() >= 260) return FILEOP_SKIP;
    for (int i = 0; i <= output.GetLength(); ++i) info->FullTargetName[i] = output[i];
    return FILEOP_DOIT;
  }
  if (notification == SPFILENOTIFY_FILEEXTRACTED) {
    auto *paths = reinterpret_cast<FILEPATHS_W *>(param1);
    if (paths->Win32Error == 0) walk->extracted = paths->Target;
  }
  // Zero is NO_ERROR and lets the walk go on. A failed extraction also ends here, with the
  // extracted name left empty.
  return 0;
}

// Visits depth first, each folder before its contents. The callback gets kind 4 for a file and 2
// for a folder, and its 0 stops the entire walk, passed up through each level of the recursion.
// Elements with other names are skipped along with what they hold.
int WalkFolder(CXMLReader::CItem *folder, const KString &path,
               CSharePointServiceBackupAPI::ItemCallback callback, void *user) {
  for (auto *node = folder->GetChildren().GetHeadNode(); node != nullptr; node = node->next) {
    CXMLReader::CItem *child = node->item;
    const KString name = child->GetAddonValue(u"Name");
    KString childPath = path + name;
    if (CompareStringsNoCase(child->GetName(), u"File") == 0) {
      const KString source = child->GetAddonValue(u"Src");
      if (callback(user, 4, name, childPath, source, child) == 0) return 0;
    } else if (CompareStringsNoCase(child->GetName(), u"Folder") == 0) {
      // A folder's path ends in a slash and a file's does not, so children can simply be appended:
      // "/" gives "/Docs/", which gives "/Docs/a.txt".
      childPath += u'/';
      if (callback(user, 2, name, childPath, nullptr, child) == 0) return 0;
      if (WalkFolder(child, childPath, callback, user) == 0) return 0;
    }
  }
  return 1;
}

}  // namespace

namespace custrel::connectors {

void InstallSharePointTool() {
  SetSharePointToolHooks(&g_hooks);
  // The machine's database list offers SharePoint items only where the migration tool is.
  SetSharePointMigrateCheck(&CSharePointServiceBackupAPI::IsMigrateAvailable);
}

}  // namespace custrel::connectors

// ---- the tree ----

CSharePointServiceBackupAPI::CTreeNode::CTreeNode() = default;

// Only records the parent. The node enters the parent's list of children through AddChild, so a
// node built directly is not found by a walk from the root.
CSharePointServiceBackupAPI::CTreeNode::CTreeNode(CTreeNode *parent, const char16_t *name,
                                                  int selectable)
    : m_strName(name), m_bCanSelect(selectable), m_pParent(parent) {}

// The children are not copied: the copy is a leaf that points to the same parent, and that parent
// does not list it.
CSharePointServiceBackupAPI::CTreeNode::CTreeNode(const CTreeNode &other)
    : m_strName(other.m_strName), m_bCanSelect(other.m_bCanSelect), m_pParent(other.m_pParent) {}

// As with the copy constructor, children stay out of it: the target keeps those it had.
CSharePointServiceBackupAPI::CTreeNode &CSharePointServiceBackupAPI::CTreeNode::operator=(
    const CTreeNode &other) {
  if (this != &other) {
    m_strName = other.m_strName;
    m_bCanSelect = other.m_bCanSelect;
    m_pParent = other.m_pParent;
  }
  return *this;
}

CSharePointServiceBackupAPI::CTreeNode::~CTreeNode() = default;

// The position of the walk is kept in the child list itself. Two walks over the children of one
// node would disturb each other, while a recursion into the children is fine because each node has
// its own list.
CSharePointServiceBackupAPI::CTreeNode *CSharePointServiceBackupAPI::CTreeNode::GetChildFirst() {
  return m_Children.GetFirst();
}

CSharePointServiceBackupAPI::CTreeNode *CSharePointServiceBackupAPI::CTreeNode::GetChildNext() {
  return m_Children.GetNext();
}

// Returns the new node, which ParseBackupTreeNodes needs as the possible parent of the next line.
CSharePointServiceBackupAPI::CTreeNode *CSharePointServiceBackupAPI::CTreeNode::AddChild(
    const char16_t *name, int selectable) {
  return m_Children.Add(new CTreeNode(this, name, selectable));
}

// ---- the tools ----

CSharePointServiceBackupAPI::CSharePointServiceBackupAPI() { IsAvailable(); }

CSharePointServiceBackupAPI::~CSharePointServiceBackupAPI() = default;

// Fills ToolPath as a side effect, and other methods build their command lines from it. A path
// that still exists is kept without a search.
int CSharePointServiceBackupAPI::IsAvailable() {
  if (!ToolPath.IsEmpty() && IsFileExist(ToolPath)) return 1;
  KStringArray folders;
  const KString first = GetPathOfSpecialFolder(nullptr, kProgramFiles);
  folders.Add(first);
  // A 32-bit process on 64-bit Windows is given the x86 folder as its Program Files, so the native
  // one has to come from the registry. Otherwise the x86 folder is the one to add, unless it is
  // the same folder.
  if (IsWow64()) {
    const KString native = NativeProgramFiles();
    if (!native.IsEmpty()) folders.Add(native);
  } else {
    const KString x86 = GetPathOfSpecialFolder(nullptr, kProgramFilesX86);
    if (!x86.IsEmpty() && CompareStringsNoCase(x86, first) != 0) folders.Add(x86);
  }
  for (int i = 0; i < folders.GetSize(); ++i) {
    if (folders[i].IsEmpty()) continue;  // never a path relative to the current folder
    // Within a folder the first version found wins, in this order. The folder counts before the
    // version: "60" in the first folder is taken before "14" in the second.
    for (const char16_t *version : {u"14", u"12", u"60"}) {
      ToolPath.Format(
          u"%sCommon Files\\Microsoft Shared\\web server extensions\\%s\\BIN\\stsadm.exe",
          WithSeparator(folders[i]), version);
      if (IsFileExist(ToolPath)) return 1;
    }
  }
  // After a failed search ToolPath holds the last candidate tried, not an empty text, and ExecCmd
  // shows it in its message. Callers must therefore go by the result and not by whether the path
  // is filled.
  return IsFileExist(ToolPath) ? 1 : 0;
}

KString CSharePointServiceBackupAPI::GetMigrateToolPath() {
  return GetFileFolder(ToolPath) + u"smigrate.exe";
}

// The call is made for its effect on ToolPath, from whose folder the migration tool's path is
// derived. Its result is not needed, since the tool's own file is tested next.
int CSharePointServiceBackupAPI::IsMigrateAvailable() {
  IsAvailable();
  return !ToolPath.IsEmpty() && IsFileExist(GetMigrateToolPath()) ? 1 : 0;
}

// A null or empty value leaves out the option with its name, so callers can pass optional settings
// unchecked. The blanks on both sides separate it from its neighbours, and Masked relies on them.
void CSharePointServiceBackupAPI::AddArg(KString &commandLine, const char16_t *name,
                                         const char16_t *value) {
  if (value == nullptr || *value == 0) return;
  KString argument;
  argument.Format(u" -%s %s ", name, Quoted(value));
  commandLine += argument;
}

// Blanks are accepted because the address is quoted on the command line. A quote, a character
// below 0x20 or 0x7F makes it unacceptable, as do null and empty text.
int CSharePointServiceBackupAPI::IsAcceptableAddress(const char16_t *address) {
  if (address == nullptr || *address == 0) return 0;
  for (const char16_t *c = address; *c != 0; ++c) {
    if (*c == u'"' || *c < 0x20 || *c == 0x7F) return 0;
  }
  return 1;
}

void CSharePointServiceBackupAPI::Log(const char16_t *text) {
  // Logging is switched on by the file's presence: it is not created here and has to exist before
  // the first call. A file added or removed later does not change the state until the process
  // starts again.
  static const KString path = GetProgramFolderFileName(u"sharepoint_backup_api.log");
  int state = g_logState.load();
  if (state == 0) {
    state = IsFileExist(path) ? 1 : 2;
    g_logState = state;
  }
  if (state != 1) return;
  CFileHandle file =
      CFileAPI::open(path, CFileAPI::OPEN_WRONLY | CFileAPI::OPEN_APPEND | CFileAPI::OPEN_TEXT,
                     CFileAPI::SHARE_DENYNO, 0);
  if (file.IsFailed()) return;
  CFileAPI::write_string(file, KString(text) + u"\n");
  CFileAPI::close(file);
}

// A result of 1 says that the command was executed, not that the tool did its work; callers that
// need to know look for its success text in m_Output. Each call replaces m_Output, so it has to be
// read before the next command.
int CSharePointServiceBackupAPI::ExecCmd(const char16_t *commandLine) {
  m_Output.RemoveAll();
  // Log lines and messages use the masked text; only Execute gets the real command line.
  const KString shown = Masked(commandLine);
  KString line;
  line.Format(u"EXE: %s", shown);
  Log(line);
  KStringArray errors;
  if (IsAvailable() == 0) {
    m_Output.Add(KString(u"Cannot find stsadm.exe file: ") + ToolPath);
  } else if (CProcessStarter::Execute(commandLine, m_Output, errors, 1, -1) != 0) {
    // The error lines join the ordinary output, so OutputContains and GetOutput cover both.
    for (int i = 0; i < errors.GetSize(); ++i) m_Output.Add(errors[i]);
    for (int i = 0; i < m_Output.GetSize(); ++i) {
      line.Format(u"%s %s", u"OUT:", m_Output[i]);
      Log(line);
    }
    return 1;
  }
  // Read before the formatting and logging below, which could change the thread's last error.
  const DWORD error = pf::GetLastError();
  KString first;
  first.Format(u"Failed to start the tool: %s", shown);
  KString second;
  second.Format(u"%u - %s", error, GetSystemErrorText(error));
  // The two headline messages go in front of whatever the tool had already written, and its error
  // lines follow at the end.
  m_Output.InsertAt(0, first);
  m_Output.InsertAt(1, second);
  for (int i = 0; i < errors.GetSize(); ++i) m_Output.Add(errors[i]);
  for (int i = 0; i < m_Output.GetSize(); ++i) {
    line.Format(u"%s %s", u"ERR:", m_Output[i]);
    Log(line);
  }
  return 0;
}

// Always returns 0, so a caller can return it directly. The old output is cleared first, so that a
// caller logging the output sees the reason and not the lines of an earlier command.
int CSharePointServiceBackupAPI::Refuse(const char16_t *address) {
  m_Output.RemoveAll();
  if (address == nullptr || *address == 0) {
    m_Output.Add(u"URL was not specified");
  } else {
    m_Output.Add(u"The URL holds a quote or a control character and is not passed to the tool");
  }
  return 0;
}

// Looks within single lines, so a text broken over two lines is not found.
int CSharePointServiceBackupAPI::OutputContains(const char16_t *text) const {
  for (int i = 0; i < m_Output.GetSize(); ++i) {
    if (m_Output[i].Find(text) >= 0) return 1;
  }
  return 0;
}

// Asks the tool for its help text and looks for the option there. A tool that cannot be run counts
// as not supporting it.
int CSharePointServiceBackupAPI::IsSupportBackupMethod() {
  KString command;
  command.Format(u"%s -help", Quoted(ToolPath));
  return ExecCmd(command) != 0 && OutputContains(u"-backupmethod") ? 1 : 0;
}

int CSharePointServiceBackupAPI::EnumSites(const char16_t *farmAddress, KStringArray &sites) {
  sites.RemoveAll();
  if (IsAcceptableAddress(farmAddress) == 0) return Refuse(farmAddress);
  KString command;
  command.Format(u"%s -o enumsites -url %s", Quoted(ToolPath), Quoted(farmAddress));
  if (ExecCmd(command) == 0) return 0;
  // The output was split into lines, so they are joined again with line ends and a terminator to
  // give the reader one XML text.
  CDynamicMemoryBlock text;
  for (int i = 0; i < m_Output.GetSize(); ++i) {
    text.AppendANSIString(m_Output[i]);
    text.Append("\n", 1);
  }
  text.AppendNull();
  CXMLReader reader;
  if (reader.Load(text) == 0) return 0;
  ClassLinkList2<CXMLReader::CItem> &top = reader.GetRootItem()->GetChildren();
  // The list must have exactly one outer element, whose children are the sites. When this or the
  // load fails, m_Output still holds the tool's own words, which ListSites logs.
  if (top.GetCount() != 1) return 0;
  for (auto *node = top.GetHeadNode()->item->GetChildren().GetHeadNode(); node != nullptr;
       node = node->next) {
    const KString url = node->item->GetAddonValue(u"Url");
    // An address that could not go on a later command line as one argument is left out.
    if (!url.IsEmpty() && IsAcceptableAddress(url)) sites.Add(url);
  }
  return 1;
}

int CSharePointServiceBackupAPI::Backup(const char16_t *site, const char16_t *file) {
  if (IsAcceptableAddress(site) == 0) return Refuse(site);
  MakeDirectoryForFile(file);
  KString command;
  command.Format(u"%s -o backup -url %s -filename %s", Quoted(ToolPath), Quoted(site),
                 Quoted(file));
  // Both conditions are needed: the command must have been executed and the tool must have
  // reported success.
  return ExecCmd(command) != 0 && OutputContains(u"Operation completed successfully") ? 1 : 0;
}

int CSharePointServiceBackupAPI::Restore(const char16_t *file, const char16_t *site,
                                         int overwrite) {
  if (IsAcceptableAddress(site) == 0) return Refuse(site);
  KString command;
  command.Format(u"%s -o restore -url %s -filename %s", Quoted(ToolPath), Quoted(site),
                 Quoted(file));
  if (overwrite != 0) command += u" -overwrite";
  // Unlike Backup, this does not look for the success text; the output is left for the caller to
  // judge.
  return ExecCmd(command);
}

// Takes a folder and a component name rather than an address, so there is no address check. With
// an empty item the option is left out.
int CSharePointServiceBackupAPI::CrashBackup(const char16_t *item, int differential,
                                             const char16_t *folder) {
  KString command;
  command.Format(u"%s -o backup -directory %s -backupthreads 3 -backupmethod %s", Quoted(ToolPath),
                 Quoted(folder), differential != 0 ? u"differential" : u"full");
  AddArg(command, u"item", item);
  return ExecCmd(command) != 0 && OutputContains(u"Operation completed successfully") ? 1 : 0;
}

int CSharePointServiceBackupAPI::CrashRestore(const CCrashRestoreProperties &properties) {
  KString command;
  // Nobody can answer a question from the tool in this run, so its prompt is suppressed. The
  // optional settings follow through AddArg, which drops the empty ones.
  command.Format(u"%s -o restore -directory %s -suppressprompt -restoremethod %s", Quoted(ToolPath),
                 Quoted(properties.BackupFolder),
                 properties.Overwrite != 0 ? u" overwrite " : u" new ");
  if (properties.PreserveChangeLog != 0) command += u" -preservechangelog ";
  AddArg(command, u"item", properties.Item);
  AddArg(command, u"backupid", properties.BackupId);
  AddArg(command, u"username", properties.UserName);
  // The name comes from the constant that Masked searches for, so the two cannot drift apart.
  AddArg(command, kPasswordArgument, properties.Password);
  AddArg(command, u"newdatabaseserver", properties.NewDatabaseServer);
  return ExecCmd(command);
}

int CSharePointServiceBackupAPI::MigrateBackup(const char16_t *web, const char16_t *package) {
  if (IsAcceptableAddress(web) == 0) return Refuse(web);
  MakeDirectoryForFile(package);
  KString command;
  command.Format(u"%s -w %s -f %s -e", Quoted(GetMigrateToolPath()), Quoted(web), Quoted(package));
  // Success is judged by the package being there and not by a message, so the path should be
  // unused before the call.
  return ExecCmd(command) != 0 && IsFileExist(package) ? 1 : 0;
}

int CSharePointServiceBackupAPI::MigrateRestore(const char16_t *package, const char16_t *web, int) {
  if (IsAcceptableAddress(web) == 0) return Refuse(web);
  KString command;
  command.Format(u"%s -r -w %s -f %s", Quoted(GetMigrateToolPath()), Quoted(web), Quoted(package));
  return ExecCmd(command);
}

int CSharePointServiceBackupAPI::ReadBackupTreeNodes(CTreeNode &root) {
  KString command;
  command.Format(u"%s -o backup -showtree", Quoted(ToolPath));
  if (ExecCmd(command) == 0) return 0;
  return ParseBackupTreeNodes(m_Output, root);
}

// Depth comes from the indent alone, so each line is placed relative to the one before it: parent
// takes the new node, last is the node added most recently. Nodes are added to the given root, and
// the result is 1 even if no line named a component.
int CSharePointServiceBackupAPI::ParseBackupTreeNodes(const KStringArray &lines, CTreeNode &root) {
  int previousLevel = 1;
  CTreeNode *parent = &root;
  CTreeNode *last = &root;
  bool emptySeen = false;
  for (int i = 0; i < lines.GetSize(); ++i) {
    const KString &line = lines[i];
    if (line.IsEmpty()) {
      emptySeen = true;
      continue;
    }
    // Component lines end in a backslash. An empty line alone does not end the tree, because
    // further component lines may follow it.
    const bool endsInBackslash = line[line.GetLength() - 1] == u'\\';
    if (emptySeen && !endsInBackslash) break;  // the legend below the tree
    int blanks = 0;
    while (blanks < line.GetLength() && line[blanks] == u' ') ++blanks;
    // Four blanks make one level, and a remainder is dropped: 8 blanks are level 2, and so are 10.
    const int level = blanks / 4;
    KString name = line.Mid(blanks);
    if (name.IsEmpty()) continue;
    const bool bracketed = name[0] == u'[';
    // Drops the closing backslash, then the brackets: "[Web]\" becomes "[Web]" and then "Web". A
    // bracketed component cannot be selected but stays in the tree as a parent.
    name = name.Left(name.GetLength() - 1);
    if (bracketed) name = name.Mid(1, name.GetLength() >= 2 ? name.GetLength() - 2 : 0);
    // On the same level the parent stays. A deeper line hangs below the last node, even if it
    // skips a level.
    if (level != previousLevel) {
      parent = last;
      if (level < previousLevel) {
        // One step more than the difference, since the climb starts at the last node and not at
        // its parent. From level 2 back to level 1 takes two steps: to the level 1 node, then to
        // its parent. The root has no parent and ends the climb, which also covers a first line at
        // level 0.
        for (int step = 0; step < previousLevel - level + 1 && parent->GetParent() != nullptr;
             ++step)
          parent = parent->GetParent();
      }
    }
    last = parent->AddChild(name, bracketed ? 0 : 1);
    previousLevel = level;
  }
  return 1;
}

// ---- packages ----

int CSharePointServiceBackupAPI::SaveMigrateDBManifest(const char16_t *package,
                                                       const char16_t *output) {
  // The result of the cabinet walk is not used; the presence of the output file decides. A file
  // already at that path would count as well, which is why AnalizeMigrateDB gives a path in a new
  // temporary folder.
  ManifestWalk walk = {output, KString()};
  SetupIterateCabinetW(package, 0, ManifestCallback, &walk);
  return IsFileExist(output) ? 1 : 0;
}

int CSharePointServiceBackupAPI::AnalizeMigrateDB(const char16_t *package, CXMLReader &reader,
                                                  ItemCallback callback,
                                                  PSP_FILE_CALLBACK_W cabinetCallback, void *user) {
  const KString folder = GenerateTempFolder();
  if (folder.IsEmpty()) return 0;
  KString manifest;
  manifest.Format(u"%s%c%s", folder, u'\\', kManifestName);
  int result = 0;
  // The second pass over the cabinet runs only after the manifest was walked to its end, so the
  // cabinet callback can rely on what the item callback collected. Both get the same user pointer.
  if (SaveMigrateDBManifest(package, manifest) != 0 && reader.Load(manifest) != 0) {
    result = AnalizeMigrateXML(reader.GetRootItem(), callback, user);
    if (result == 1 && cabinetCallback != nullptr)
      SetupIterateCabinetW(package, 0, cabinetCallback, user);
  }
  // Reached on failure as well, so the temporary folder goes in either case.
  DeleteDirectory(folder, nullptr);
  return result;
}

// Reports the web first as kind 1, with its address as both name and path, then everything below
// "Files". A result of 0 can mean a missing element, an empty address or a callback that stopped
// the walk.
int CSharePointServiceBackupAPI::AnalizeMigrateXML(CXMLReader::CItem *root, ItemCallback callback,
                                                   void *user) {
  if (root == nullptr || callback == nullptr) return 0;
  CXMLReader::CItem *web = root->GetChild(u"Web");
  if (web == nullptr) return 0;
  CXMLReader::CItem *files = web->GetChild(u"Files");
  if (files == nullptr) return 0;
  const KString address = web->GetAddonValue(u"Url");
  if (address.IsEmpty()) return 0;
  if (callback(user, 1, address, address, nullptr, web) == 0) return 0;
  return WalkFolder(files, KString(u"/"), callback, user);
}
