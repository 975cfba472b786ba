// CISOFileAPI turns a folder into an ISO-9660 (ECMA-119) file system image and streams it, in
// sectors of 2048 bytes, into an output image storage (include/media/isoimagestorage.h).
//
// A run builds an in-memory tree of the folder (one directory per folder, one entry per file or
// folder, each holding the directory record that will be written), gives every entry its
// ISO-9660 identifier, sorts each directory and makes its identifiers unique, and then produces
// the image in three passes over its fragments: the size pass places the descriptors, path
// tables and directories, the generate pass builds the root records and path tables and places
// the file data, the write pass writes every area in order, ending with zero padding so that
// the medium ends on a multiple of 16 sectors.
//
// Names, paths and identifier texts pass through the ANSI code page, as the image's identifiers
// are bytes; the files themselves are reached by the exact names that the folder listing gave.
//
// A failure that stops a run is an Error or FileError message: its text goes to errorTexts and
// the int 1 is thrown out of GenerateISOImage, whose caller catches it. What was written stays
// in the output. Information and FileSkipped messages go to messageTexts and the run goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "custrel_export.h"
#include "foundation/fileapi.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/wintypes.h"

class COutputImageStorage;

class CUSTREL_API CISOFileAPI {
 public:
  enum CMessageType { Error = 1, Information = 2, FileSkipped = 3, FileError = 4 };

  // The parts of an image, in the values the fragment order holds.
  enum COutputFragmentType {
    NoFragment = 0,
    SystemArea = 1,
    PrimaryVolumeDescriptor = 2,
    JolietVolumeDescriptor = 3,
    BootRecord = 4,
    DescriptorTerminator = 5,
    EmptySector = 6,
    PathTables = 7,
    JolietPathTables = 8,
    DirectoryTree = 9,
    DirectoryTreeCleanup = 10,
    JolietDirectoryTree = 11,
    ExtensionRecord = 12,
    FileData = 13,
    EndPadding = 14,
  };

  static constexpr int SECTOR_SIZE = 2048;
  // The largest file an image takes.
  static constexpr uint64_t MAX_FILE_SIZE = 4294967280ull;

  // One boot image of an El Torito catalog.
  struct eltorito_boot_entry_info {
    const char *boot_image;  // relative to the source folder, components separated by '\'
    int not_bootable;
    int no_emul_boot;
    int hard_disk_boot;
    int boot_info_table;
    int load_size;  // in 512-byte sectors, 0 derived
    int load_addr;  // the load segment
  };

  // An ISO-9660 directory record (ECMA-119 9.1); the identifier area holds up to 37 characters
  // and a terminating zero.
  struct iso_directory_record {
    BYTE length[1];
    BYTE ext_attr_length[1];
    BYTE extent[8];
    BYTE size[8];
    BYTE date[7];
    BYTE flags[1];
    BYTE file_unit_size[1];
    BYTE interleave[1];
    BYTE volume_sequence_number[4];
    BYTE name_len[1];
    char name[38];
  };
  static constexpr int RECORD_FIXED_SIZE = 33;  // the record up to its identifier

  // A path table of one tree: its size in bytes, the sectors of the type-L table, an optional
  // one (0), the type-M table and another optional one (0), the sectors of one table (even)
  // and the two tables' bytes.
  struct path_table_info {
    int path_table_size;
    int path_table[4];
    int path_blocks;
    std::vector<BYTE> path_table_l;
    std::vector<BYTE> path_table_m;
  };

  struct directory;

  // One file or folder of the tree.
  struct directory_entry {
    directory_entry *next;   // the directory's list, in ISO-9660 order once sorted
    directory_entry *jnext;  // the Joliet order
    iso_directory_record isorec;
    DWORD starting_block;  // the first sector of the data (0 while not placed)
    DWORD size;            // bytes
    BYTE jreclen;
    std::string name;         // the long name (ANSI), as listed in the source folder
    std::vector<BYTE> table;  // in-memory data (the boot catalog), empty otherwise
    KString whole_name;       // the full source path, empty for entries without a source file
    directory *filedir;       // the directory that holds the entry
    directory *subdirectory;  // for a folder's entry: the directory it describes
    directory_entry *parent_rec;
    DWORD de_flags;
    std::vector<BYTE> rr_attributes;  // the Rock Ridge area
    int rr_attr_size;                 // its bytes that stay in the record
    int total_rr_attr_size;
    int got_rr_name;
  };

  // Flags of an entry.
  enum : DWORD {
    SAFE_TO_REUSE_TABLE_ENTRY = 0x01,  // the data already lies on the medium
    INHIBIT_JOLIET_ENTRY = 0x08,
    INHIBIT_ISO9660_ENTRY = 0x40,  // left out of the ISO-9660 tree; its data is still written
    MEMORY_FILE = 0x80,
    HIDDEN_FILE = 0x100,
  };
  // Flags of a directory.
  enum : WORD {
    DIR_HAS_DOT = 0x02,
    DIR_HAS_DOTDOT = 0x04,
    INHIBIT_JOLIET_DIR = 0x08,
    INHIBIT_ISO9660_DIR = 0x40,
  };

  // One folder of the tree.
  struct directory {
    directory *next;    // the next sibling
    directory *subdir;  // the first subdirectory (subdirectories in creation order)
    directory *parent;  // the root is its own parent
    directory_entry *contents;
    directory_entry *jcontents;
    directory_entry *self;  // its record in the parent (the root: its "." once sorted)
    KString whole_name;     // the full source path
    std::string de_name;    // the last path component (ANSI)
    int ce_bytes;           // Rock Ridge continuation bytes of its entries
    int depth;
    int size;  // bytes of its ISO-9660 records
    DWORD extent;
    int jsize;
    DWORD jextent;
    WORD path_index;
    WORD jpath_index;
    WORD dir_flags;
  };

  // File data to write, in the order of its extents.
  struct deferred_write {
    directory_entry *table_entry;  // the entry whose in-memory data is written, or null
    DWORD extent;
    DWORD size;
    KString name;  // the source path of a file
    directory_entry *s_entry;
  };

  CISOFileAPI(const char16_t *volumeId, const char16_t *identification, int joliet, int rockRidge);
  CISOFileAPI(const CISOFileAPI &) = delete;
  CISOFileAPI &operator=(const CISOFileAPI &) = delete;
  virtual ~CISOFileAPI();

  // Writes the image of folder (an ANSI path) to output; previous is null for a single-session
  // image. Throws the int 1 when the run fails, with the reason last in errorTexts.
  void GenerateISOImage(const char *folder, COutputImageStorage *output,
                        COutputImageStorage *previous);
  // The same for a folder given in UTF-16.
  void GenerateISOImage(const char16_t *folder, COutputImageStorage *output,
                        COutputImageStorage *previous);
  // Appends a copy of the record; its path text must live until the run has ended.
  void AddBootEntry(eltorito_boot_entry_info &info);
  void AddBootFileName(const char *path);

  // Messages. The format forms follow the run-time formatter's conventions (%s for the text of
  // the form's own width, %S for the other); texts are cut at 10,239 characters.
  template <typename... Args>
  void SendISOMessage(CMessageType type, const char *format, const Args &...args) {
    const KFormatArg list[] = {KFormatArg(args)..., KFormatArg()};
    SendFormattedMessage(type, KString::GetStringFromANSI(format, 0), list, sizeof...(Args));
  }
  template <typename... Args>
  void SendISOMessage(CMessageType type, const char16_t *format, const Args &...args) {
    const KFormatArg list[] = {KFormatArg(args)..., KFormatArg()};
    SendFormattedMessage(type, KString(format), list, sizeof...(Args));
  }
  // Error and FileError: appended to errorTexts, then the int 1 is thrown. Information and
  // FileSkipped: appended to messageTexts. Other types: nothing.
  virtual void SendISOMessage(CMessageType type, const KString &text);

  // ECMA-119 9.1.5 recording date of a C time (local time, offset in 15-minute units); 0.
  static int iso9660_date(char *out, int64_t time);
  // The text in the ANSI code page, at most max bytes, without a terminator.
  static void memcpy_max(char *dest, const char16_t *text, int max);
  static int isonum_711(const BYTE *p);
  static int isonum_721(const BYTE *p);
  static int isonum_723(const BYTE *p);
  static unsigned int isonum_733(const BYTE *p);
  static unsigned int get_731(const BYTE *p);
  static unsigned int get_732(const BYTE *p);
  static unsigned int get_733(const BYTE *p);
  static void set_721(BYTE *p, unsigned int value);
  static void set_722(BYTE *p, unsigned int value);
  static void set_723(BYTE *p, unsigned int value);
  static void set_731(BYTE *p, unsigned int value);
  static void set_732(BYTE *p, unsigned int value);
  static void set_733(BYTE *p, unsigned int value);
  // CFileAPI::stat with the user and group 0 and the permissions read and execute for all; 0,
  // or the negative result of the failed stat.
  static int stat_filter(const char16_t *path, _stat64 *status);

  // Copied into the primary volume descriptor.
  KString preparerId;
  KString publisherId;
  KString copyrightFileId;
  KString bibliographicFileId;
  KString abstractFileId;
  KString applicationId;
  KString volumeSetId;
  KString systemId;
  KString volumeId;

  // Every Error and FileError text, and every Information and FileSkipped text, in the order
  // sent; both keep growing across runs.
  KStringArray errorTexts;
  KStringArray messageTexts;
  // The boot images to enter, consumed by a run that ends normally.
  ClassLinkList2<eltorito_boot_entry_info> bootEntries;

  // The names the writer uses for its own files and folders.
  KString transTableName;
  KString bootCatalogName;
  KString relocationDirName;

 protected:
  // Options, set by the constructor.
  int rockRidge;
  int joliet;
  int volumeSetSize;
  int volumeSequenceNumber;
  int isoLevel;
  int isoNameLength;
  int longIsoNames;
  int relaxedNames;
  int allowLowercase;
  int allowMultipleDots;
  int translateHashAndTilde;
  int allowLeadingDots;
  int keepFileVersions;
  int checkOldNames;
  int omitPeriod;
  int omitVersion;
  int ignoreOldRockRidge;
  int maxDirectoryDepth;

  // Clears the working state of a run (not the options, texts, messages or boot entries).
  void Init();
  // Null for 0 bytes; a failed allocation ends the run. Freed with std::free.
  void *e_malloc(unsigned int size);

  // The three passes over one fragment; -1 for a value above 14, else 0.
  int FragmentSize(COutputFragmentType type, int lastExtent);
  int FragmentGenerate(COutputFragmentType type);
  int FragmentWrite(COutputFragmentType type);
  int TableInfoSize(path_table_info &info, int extent);
  int TableInfoWrite(path_table_info &info);

  // The source tree, names and directory order.
  directory *find_or_create_directory(directory *parent, const char16_t *path,
                                      directory_entry *self, int reuseExisting);
  int scan_directory_tree(directory *dir, const char16_t *path, directory_entry *self);
  int insert_file_entry(directory *dir, const char16_t *path, const char16_t *name);
  void attach_dot_entries(directory *dir, _stat64 *status);
  void init_fstatbuf();
  int iso9660_file_length(const char *name, directory_entry *entry, int isDirectory);
  int sort_tree(directory *dir);
  int sort_n_finish(directory *dir);
  int sort_directory(directory_entry **list, int isRelocationDirectory);
  // The ISO-9660 order of two entries (directory_entry* each): -1, 0 or 1. Pure: the numbering
  // of equal identifiers is a step of sort_directory of its own.
  static int compare_dirs(const void *a, const void *b);
  directory_entry *search_tree_file(directory *root, const char *path);
  void free_directories(directory *dir);

  // Layout and writing.
  int assign_directory_addresses(directory *dir);
  void assign_file_addresses(directory *dir);
  void build_pathlist(directory *dir);
  int generate_path_tables();
  int pvd_write(COutputImageStorage *out);
  void generate_iso9660_directories(directory *dir, COutputImageStorage *out);
  void generate_one_directory(directory *dir, COutputImageStorage *out);
  void write_files(COutputImageStorage *out);
  void write_one_file(const char16_t *path, unsigned int size, COutputImageStorage *out);

  // Sends an Error and makes sure the run stops, whatever an override of SendISOMessage does.
  template <typename... Args>
  [[noreturn]] void Fail(const char16_t *format, const Args &...args) {
    SendISOMessage(Error, format, args...);
    throw 1;
  }

  // A new entry, zero-filled, owned by the run.
  directory_entry *NewEntry();
  directory *NewDirectory();
  // Writes count zero sectors.
  void WriteZeroSectors(COutputImageStorage *out, unsigned int count);

  // The working state of one run.
  COutputImageStorage *m_pOutput;
  COutputImageStorage *m_pPrevious;
  std::vector<directory *> m_pathlist;  // by path number
  int m_nNextPathIndex;
  std::vector<deferred_write> m_deferredWrites;
  path_table_info m_pathTable;
  iso_directory_record m_rootRecord;
  BYTE m_pvd[SECTOR_SIZE];
  directory *m_pRoot;
  directory *m_pReloc;  // never made: no directory is relocated
  _stat64 m_rootStatus;
  _stat64 m_fstatbuf;  // the run's own time, for what the writer makes itself
  int m_bFstatbufSet;
  int m_Fragments[100];
  std::vector<std::unique_ptr<directory_entry>> m_Entries;
  std::vector<std::unique_ptr<directory>> m_Directories;

 private:
  void SendFormattedMessage(CMessageType type, const KString &format, const KFormatArg *args,
                            size_t count);
  void RunGeneration(const KString &folder);
};
