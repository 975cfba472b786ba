// CSharePointServiceBackupAPI: the driver of SharePoint's command-line tools, the administration
// tool "stsadm.exe" and the content-migration tool "smigrate.exe" beside it. The engine never
// talks to SharePoint itself: it finds the tools, runs them hidden with their command lines,
// keeps their output (standard output, then standard error) and judges success from it. It
// also reads the manifest of a content-migration package, a cabinet file.
//
// Every value on a command line (addresses, paths, the farm restore's options) is quoted by the
// Windows command-line rules, so that it reaches the tool as one argument whatever it holds; an
// address holding a double quote or a control character is refused before anything runs. The
// farm restore's password reaches the tool on its command line, the only way the tool takes it;
// wherever a command line is logged or put into the output it shows as asterisks.
#pragma once

#include <cstdint>

#include "archive/cabinet.h"
#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/xmlreader.h"

class CUSTREL_API CSharePointServiceBackupAPI {
 public:
  // One component of the farm's backup tree.
  class CUSTREL_API CTreeNode {
   public:
    CTreeNode();
    CTreeNode(CTreeNode *parent, const char16_t *name, int selectable);
    // A copy takes the name, the flag and the parent, and starts without children.
    CTreeNode(const CTreeNode &other);
    CTreeNode &operator=(const CTreeNode &other);
    ~CTreeNode();

    CTreeNode *GetParent() const { return m_pParent; }
    const KString &GetName() const { return m_strName; }
    int IsCanSelect() const { return m_bCanSelect; }
    // A walk of the children with the list's cursor; null at the end.
    CTreeNode *GetChildFirst();
    CTreeNode *GetChildNext();
    // The new child, appended last.
    CTreeNode *AddChild(const char16_t *name, int selectable);

   private:
    KString m_strName;
    int m_bCanSelect = 0;
    ClassLinkList2<CTreeNode> m_Children;
    CTreeNode *m_pParent = nullptr;
  };

  // The options of a farm restore, filled by the host.
  class CUSTREL_API CCrashRestoreProperties {
   public:
    KString Item;
    KString BackupFolder;
    int Overwrite = 0;
    int PreserveChangeLog = 0;
    KString BackupId;
    // The ids of the restored backup folder's history (the command line does not use them).
    KStringArray BackupIds;
    KString UserName;
    KString Password;
    KString NewDatabaseServer;
  };

  // The item callback of a package's manifest: (user data, kind 1 web, 2 folder, 4 file, name,
  // path, source, element); nonzero goes on.
  using ItemCallback = int (*)(void *user, int kind, const char16_t *name, const char16_t *path,
                               const char16_t *source, CXMLReader::CItem *item);

  // The full path of "stsadm.exe", once found (or stored by the set's tool-path resolver).
  static KString ToolPath;

  CSharePointServiceBackupAPI();
  CSharePointServiceBackupAPI(const CSharePointServiceBackupAPI &other) = default;
  CSharePointServiceBackupAPI &operator=(const CSharePointServiceBackupAPI &other) = default;
  virtual ~CSharePointServiceBackupAPI();

  // 1 when "stsadm.exe" is found; sets ToolPath.
  static int IsAvailable();
  // The folder of ToolPath followed by "smigrate.exe".
  static KString GetMigrateToolPath();
  static int IsMigrateAvailable();
  // Appends " -name \"value\" " (the value quoted) when the value is not empty.
  static void AddArg(KString &commandLine, const char16_t *name, const char16_t *value);
  // Extracts "manifest.xml" of a package to the output path; 1 when the output file exists.
  static int SaveMigrateDBManifest(const char16_t *package, const char16_t *output);
  // Loads the package's manifest into the reader and walks it; then, when that gave 1 and a
  // cabinet callback is given, walks the package with it.
  static int AnalizeMigrateDB(const char16_t *package, CXMLReader &reader, ItemCallback callback,
                              PSP_FILE_CALLBACK_W cabinetCallback, void *user);
  static int AnalizeMigrateXML(CXMLReader::CItem *root, ItemCallback callback, void *user);

  const KStringArray &GetOutput() const { return m_Output; }

  int IsSupportBackupMethod();
  // The "Url" attributes of the tool's site list; 1 also when none was found.
  int EnumSites(const char16_t *farmAddress, KStringArray &sites);
  int Backup(const char16_t *site, const char16_t *file);
  int Restore(const char16_t *file, const char16_t *site, int overwrite);
  int CrashBackup(const char16_t *item, int differential, const char16_t *folder);
  int CrashRestore(const CCrashRestoreProperties &properties);
  int MigrateBackup(const char16_t *web, const char16_t *package);
  int MigrateRestore(const char16_t *package, const char16_t *web, int unused);
  int ReadBackupTreeNodes(CTreeNode &root);

  // Whether an address may go on a command line: not empty, no double quote, no control
  // character.
  static int IsAcceptableAddress(const char16_t *address);

 protected:
  static int ParseBackupTreeNodes(const KStringArray &lines, CTreeNode &root);
  // Runs the command line hidden and keeps its output; 1 when the tool ran.
  int ExecCmd(const char16_t *commandLine);
  // One line to the tool's log file, when that file exists.
  static void Log(const char16_t *text);

  KStringArray m_Output;

 private:
  int Refuse(const char16_t *address);
  int OutputContains(const char16_t *text) const;
};
