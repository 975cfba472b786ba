// Named file types: a title standing for a list of masks ("*.doc;*.rtf"), kept in "filetype.dat"
// in the data folder, and the conversion of a stored selection of types and masks into plain
// masks.
//
// "filetype.dat" is ANSI text, one entry per line, "title&extensions&patch mode\r\n". After every
// load and before every save the list holds exactly one entry "All files" with the extensions
// "*.*", first, and the others follow in ascending order of title.
#pragma once

#include "custrel_export.h"
#include "foundation/filehandle.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/wintypes.h"

class CUSTREL_API CFileTypeInfo {
 public:
  CFileTypeInfo();
  CFileTypeInfo(const char16_t *title, const char16_t *extensions, int patchMode = 0);
  CFileTypeInfo(const CFileTypeInfo &other);
  CFileTypeInfo &operator=(const CFileTypeInfo &other);
  ~CFileTypeInfo();

  // 1 when the title is not empty and holds none of "&*?./\".
  static int IsGoodTitle(const char16_t *title);
  // "title ( extensions )".
  KString GetTitle() const;
  // Titles and extensions equal exactly; the patch mode is not compared.
  bool operator==(const CFileTypeInfo &other) const;
  // The "*.*" entry comes before every other; others by their titles' 16-bit units: -1, 0, 1.
  int Compare(const CFileTypeInfo &other) const;
  // Reads one line: 1 for an entry of exactly three '&'-separated fields, 0 at the end of the
  // file, -1 for any other line. The context is not read.
  int ReadFromDisk(CFileHandle &file, void *context);
  // Writes the entry's line; 1 when it was written. The context is not read.
  int WriteToDisk(CFileHandle &file, void *context) const;

  KString Title;
  KString Extensions;  // masks separated by ';'
  int PatchMode;       // the host's choice for files of this type; 0 by default
};

class CUSTREL_API CFileTypesDatabase {
 public:
  // The mask of the "All files" entry, "*.*".
  static const KString AllFilesType;

  // Stores the path and loads the file.
  explicit CFileTypesDatabase(const char16_t *path);
  // A database owns its entries: it is not copied, and assignment copies only the path.
  CFileTypesDatabase(const CFileTypesDatabase &) = delete;
  CFileTypesDatabase &operator=(const CFileTypesDatabase &other);
  virtual ~CFileTypesDatabase();

  // Appends the file's entries, up to the first bad line. 1 when the file was read to its end
  // (the "All files" rule is then applied); 0 when it cannot be opened or a bad line or a read
  // error stopped the reading.
  virtual int Load();
  // Applies the "All files" rule and writes every entry (the file is replaced); 0 when the file
  // cannot be opened or written.
  virtual int Save();
  virtual int GetSize();

  // The entry at a 0-based index, or null.
  CFileTypeInfo *GetType(int index);
  // Null for a title that IsGoodTitle refuses; else the first entry of that title, or null.
  CFileTypeInfo *FindByTitle(const char16_t *title);
  // The first entry with exactly these extensions, or null.
  CFileTypeInfo *FindByExtensions(const char16_t *extensions);
  // 0 for an entry with the extensions "*.*", or with '&' or a line break in its title or
  // extensions (the file could not hold it). An entry of the same title gets the new extensions;
  // otherwise a new entry (patch mode 0) is appended. 1 otherwise.
  int Set(const CFileTypeInfo &entry);
  // 0 when no entry has the title.
  int SetPatchMode(const char16_t *title, int mode);
  // Deletes the entry of that title (remove non-zero) or sets it, then saves; the save's result,
  // or 0 when Set refused the entry.
  int SaveType(const CFileTypeInfo &entry, int remove);

  const KString &GetPath() const { return m_Path; }

 protected:
  // 1 with a new entry appended (patch mode 0), 0 when it cannot be allocated.
  int AddType(const char16_t *title, const char16_t *extensions);
  // Removes every "*.*" entry (remembering the last one's patch mode) and every other entry
  // titled "All files", adds ("All files", "*.*") with that patch mode and sorts the entries.
  void CheckAllFilesType();

  ClassLinkList2<CFileTypeInfo> m_Types;
  KString m_Path;
};

class CUSTREL_API CFileTypesUtil {
 public:
  // For each extension string, the title of the entry with exactly those extensions, else the
  // string itself; joined by '|'.
  static KString GetFileTypesAsString(const KStringArray &extensions);
  // The masks of a selection such as "Documents|*.zip": titles become their entries' masks, every
  // element is split at ';', and duplicates (without regard to case) are removed. Masks keep their
  // whole extension. 1 when the result is not empty.
  static int GetExtsList(KStringArray &result, const char16_t *selection);

 private:
  static int DivideOnParts(KStringArray &result, const char16_t *text, char16_t separator,
                           int unique);
  static int ConvertToExtensions(CFileTypesDatabase &database, KStringArray &result,
                                 const char16_t *selection, int drop);
};
