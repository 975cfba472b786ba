// CRegistryFile: reads a registry-editor file (".reg") into a tree of keys and values, so that a
// host can show, sort and search what a backup of registry keys holds and write single values
// back into the registry store or delete them there. Both forms of the editor are read: "REGEDIT4"
// (ANSI, one byte per character) and "Windows Registry Editor Version 5.00" (UTF-16
// little-endian behind a byte-order mark). Nothing is written to the file.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/filehandle.h"
#include "foundation/kstring.h"
#include "foundation/lists.h"
#include "foundation/memblock.h"
#include "foundation/regtypes.h"
#include "foundation/wintypes.h"

class CUSTREL_API CRegistryFile {
 public:
  enum CFileType : int {
    TYPE_NONE = 0,      // before reading, or not a registry file
    TYPE_REGEDIT4 = 1,  // "REGEDIT4", ANSI
    TYPE_VERSION5 = 2,  // "Windows Registry Editor Version 5.00", UTF-16LE
  };
  // The type of a value that was not parsed.
  static constexpr DWORD kUnparsedType = 1000000;

  // Called with the context, the path, a null text, the file's size and the position; non-zero
  // goes on.
  using ProgressCallback = int (*)(void *context, const char16_t *path, const char16_t *text,
                                   int64_t size, int64_t position);

  // The texts of the keys and the bytes of the values, and the block a value is assembled in.
  class CUSTREL_API CStorageData {
   public:
    CStorageData();
    CStorageData(const CStorageData &) = delete;
    CStorageData &operator=(const CStorageData &) = delete;
    virtual ~CStorageData();

    CBigBlockMemoryStorage m_Storage;
    CDynamicMemoryBlock m_Work;
  };

  class CUSTREL_API CValue {
   public:
    CValue();
    CValue(const CValue &) = delete;
    CValue &operator=(const CValue &) = delete;
    virtual ~CValue();

    // Parses a value line (the default value "@=" or a quoted name, then "=" and the data). 1 on
    // success; 0 when the text does not fit or the storage refuses the bytes.
    int Init(const char16_t *text, CStorageData &storage);
    const KString &GetTitle() const { return m_Title; }
    DWORD GetType() const { return m_nType; }
    DWORD GetNumber() const { return m_nNumber; }
    const BYTE *GetData() const { return m_pData; }
    DWORD GetDataSize() const { return m_nDataSize; }
    // "REG_SZ" and the like; empty for an unknown type.
    const char16_t *GetDisplayType() const;
    // "title = type", with ": 0x%08X (%u)" for a REG_DWORD and ": text" for a short REG_SZ. The
    // default value shows as defaultName.
    KString GetDisplayText(const char16_t *defaultName) const;
    // Writes the value into the open key; 1 on success.
    int Save(HKEY key) const;
    // Deletes the value of that name from the open key; the registry status (0 on success).
    LONG Delete(HKEY key) const;
    int Compare(const CValue &other) const;

   protected:
    KString m_Title;
    DWORD m_nType;
    DWORD m_nNumber;
    const BYTE *m_pData;
    DWORD m_nDataSize;
  };

  class CUSTREL_API CKey {
   public:
    CKey();
    CKey(const CKey &) = delete;
    CKey &operator=(const CKey &) = delete;
    virtual ~CKey();

    const char16_t *GetTitle() const { return m_pTitle; }
    CKey *GetFirstChild() { return m_Children.GetFirst(); }
    CKey *GetNextChild() { return m_Children.GetNext(); }
    CValue *GetFirstValue() { return m_Values.GetFirst(); }
    CValue *GetNextValue() { return m_Values.GetNext(); }
    DWORD GetChildCount() const { return m_Children.GetCount(); }
    DWORD GetValueCount() const { return m_Values.GetCount(); }
    // The child of exactly that title (case counts); an identifier other than 0 must match too.
    CKey *FindChild(const char16_t *title, DWORD id);
    // Children, recursively, then values, by title without regard to case.
    void Sort();
    int Compare(const CKey &other) const;
    // The predefined root that the title names exactly; null for any other title.
    HKEY DecodeRoot() const;

   protected:
    friend class CRegistryFile;
    int IsEqual(const char16_t *title, DWORD id) const;
    CKey *AddChild(const char16_t *title, CStorageData &storage);
    CValue *AddValue(const char16_t *text, CStorageData &storage);

    ClassLinkList2<CKey> m_Children;
    ClassLinkList2<CValue> m_Values;
    const char16_t *m_pTitle;
    DWORD m_nTitleID;
    CKey *m_pLastChild;
  };

  CRegistryFile();
  CRegistryFile(const CRegistryFile &) = delete;
  CRegistryFile &operator=(const CRegistryFile &) = delete;
  virtual ~CRegistryFile();

  // Reads the file. 1 on success (also when the callback stopped the reading); 0 when the file
  // cannot be opened or read, has neither header, or has a value before its first key.
  int Load(const char16_t *path, ProgressCallback callback, void *context);
  CFileType GetType() const { return m_nType; }
  CKey &GetRootKey() { return m_Root; }
  uint64_t GetKeyCount() const { return m_nKeys; }
  uint64_t GetValueCount() const { return m_nValueLines; }
  // The key at a '\'-separated path below the root, exactly as written (case counts), or null.
  CKey *FindKey(const char16_t *path);

 protected:
  CKey *ConstructKey(const char16_t *path, int create);
  // The next non-empty line into m_Line (the header is recognised at the first call). 1 for a
  // line, 0 at the end or on a read error (then m_bReadError is set).
  int GetLine();
  int ReadLine(int width);
  // Fills the read buffer; false at the end of the file.
  bool Fill();
  void Clear();

  CKey m_Root;
  CFileType m_nType;
  CDynamicMemoryBlock m_Line;  // the current line, 16-bit characters, zero-terminated
  CStorageData *m_pStorage;
  uint64_t m_nKeys;
  uint64_t m_nValueLines;
  int m_bReadError;

  // Reading state of Load.
  CFileHandle m_File;
  CDynamicMemoryBlock m_Buffer;
  DWORD m_nBufferPos;
  int64_t m_nPosition;  // the file position of the byte at m_nBufferPos
  int m_bHeaderRead;
};
