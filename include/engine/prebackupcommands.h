// CPreBackupCommandProcessor: carries out the command file that an administrator left for a set
// in its remote destination ("custom_pre_backup_commands.txt"), after the destination downloaded
// it into a local file and before the backup begins.
//
// The file comes from a folder that others may write, so each line is checked before it acts:
// settings only from a list of harmless names, archive flags only for files of the set's own
// selection, nothing with control characters. A refused line is logged as a "WARNING".
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"

class CDirInfo;

class CUSTREL_API CPreBackupCommandProcessor {
 public:
  // The longest line, in characters, that the file may hold.
  static constexpr int kMaxLineLength = 4096;

  CPreBackupCommandProcessor(CDirInfo *set, const char16_t *file);
  CPreBackupCommandProcessor(const CPreBackupCommandProcessor &other) = default;
  CPreBackupCommandProcessor &operator=(const CPreBackupCommandProcessor &other) = default;
  // Deletes the command file.
  virtual ~CPreBackupCommandProcessor();

  // Carries out the file's lines in order: 1 when every command was carried out, 0 when the
  // file could not be read or an archive flag could not be set.
  int Process();

  // Whether a remote command file may change the setting of that name (without regard to case).
  static bool IsSettingAllowed(const char16_t *name);

 private:
  // Reads the file as UTF-8 text; refused lines are kept with the reason in reasons (empty for
  // a line that may be carried out). 0 when the file cannot be read.
  int ReadLines(KStringArray &lines, KStringArray &reasons) const;
  int SetArchiveAttribute(const KString &path);
  void SetSetting(const KString &assignment);
  void SendLocalLog();
  // Whether the path names a data file of the set's selection.
  bool IsInSelection(const KString &path);
  void Refuse(const KString &reason);

  CDirInfo *m_pSet;
  KString m_File;
  int m_bSelectionListed = 0;
  KStringArray m_Selection;  // the set's data files, once listed
};
