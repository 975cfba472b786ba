// CBackupRestoreConfiguration: the installation's configuration saved into one file and brought
// back: the set database and the product's other small databases, the configuration file, the
// list files of the data folder ("*.ovl", "*.ovt"), the catalogs of tape sets, the product's
// registry settings and the encryption provider's key rings.
//
// The file is the whole-file compression of a container: the magic 37 AF 91 E4, then entries of
// a name (the file's path on the saving computer, 1 to 260 ANSI bytes) and a content (at most
// 1,048,576 bytes), each behind its length as a 32-bit little-endian number; a reader inflates
// no more of it than the setting MAX_CONTAINER_SETTING allows. Save leaves out, and lists, every
// file that a restore would not take, so that a saved file can always be restored. A restore
// writes only files of the names that a save takes, each into its own fixed place, and imports
// registry files only below the product's own keys.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/wintypes.h"

class CDynamicMemoryBlock;

class CUSTREL_API CBackupRestoreConfiguration {
 public:
  static constexpr DWORD kMagic = 0xE491AF37;
  // The magic of containers whose entries other than catalogs are compressed one by one.
  static constexpr DWORD kOlderMagic = 0xE491AF34;
  static constexpr DWORD kMaxNameLength = 260;
  static constexpr DWORD kMaxContentLength = 1048576;
  // The setting that limits the inflated size of a container that a restore or a repair file
  // reads (bytes, decimal); without a number above 0 the default holds.
  static const char16_t *const MAX_CONTAINER_SETTING;
  static constexpr uint64_t DEFAULT_MAX_CONTAINER_SIZE = 256ull << 20;

  // Results of Restore other than 0.
  enum CRestoreError : int {
    RESTORE_DAMAGED = 2755,      // not a configuration file, or damaged
    RESTORE_TEMP_FAILED = 2749,  // a temporary file cannot be written
    RESTORE_NO_MEMORY = 352,     // no memory for an entry
  };

  // Makes a working folder of its own (a fresh temporary folder), deleted by the destructor.
  CBackupRestoreConfiguration();
  // A copy makes a working folder of its own; assignment keeps the target's.
  CBackupRestoreConfiguration(const CBackupRestoreConfiguration &other);
  CBackupRestoreConfiguration &operator=(const CBackupRestoreConfiguration &other);
  virtual ~CBackupRestoreConfiguration();

  // Writes the configuration to file: 1 on success, 0 otherwise. With withoutSecrets the set
  // database and the configuration file go without their passwords and the secret key ring is
  // left out.
  int Save(const KString &file, int withoutSecrets = 0);
  // Restores the chosen kinds of files: settings (the file-types, hot-key, configuration-file and
  // set-group databases and the registry settings), keys (the key-hint database and the key
  // rings), sets (the set database). Catalogs, disk labels and list files are always restored.
  // 0 when the whole container was read, else a CRestoreError.
  int Restore(const char16_t *file, int settings, int keys, int sets);

  // Inflates a saved configuration into block (in memory: the plain container holds passwords).
  // Its first bytes are inflated and their magic, one of the two above, checked before anything
  // else; then the whole is inflated, never past the setting's limit. 0 with the magic, or
  // RESTORE_DAMAGED (another magic, a damaged stream, a container above the limit).
  static int ReadContainer(const char16_t *file, CDynamicMemoryBlock &block, DWORD &magic);
  // The entry of an inflated container at the position at (4 for the first), which then moves
  // behind it: 1 with its name and its content (pointing into the container); -1 at the end; 0
  // for an entry that does not fit (a name length outside 1 to 260, a content above 1,048,576
  // bytes, bytes cut short), which leaves at where it was.
  static int NextEntry(const CDynamicMemoryBlock &container, DWORD &at, KString &name,
                       const BYTE *&content, DWORD &length);

  // The files that the last Save left out because a restore would not take them.
  const KStringArray &GetSkippedFiles() const { return m_Skipped; }
  // The entries that the last Restore did not place (names it does not know, or unsafe ones).
  const KStringArray &GetRefusedEntries() const { return m_Refused; }
  const KString &GetWorkingFolder() const { return m_WorkingFolder; }

 protected:
  void GetFilesList(KStringArray &files);
  void AddCatalogFiles(KStringArray &files, const char16_t *setDatabase, const char16_t *extension);
  void AddRegistryFile(KStringArray &files, const char16_t *edition, const char16_t *root,
                       int &counter);

  KString m_WorkingFolder;
  KStringArray m_Skipped;
  KStringArray m_Refused;
};
