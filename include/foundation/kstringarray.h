// KStringArray: the growable array of KString used for lists of names, lines of text files,
// record fields and error texts. Besides the array operations it searches, sorts, removes
// duplicates, deletes the files its elements name, and reads and writes text files of one
// element per line in three character sets.
//
// Storage: a heap array of KString objects (each one character pointer); elements beyond the size
// are not constructed. Moving elements inside the storage moves the character pointers only, so
// reference counts do not change.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/wintypes.h"

// The character set of a text file. Lines end with "\r\n" in every set.
enum CStringCharSetMode : int {
  CHARSET_ANSI = 0,   // the ANSI code page
  CHARSET_UTF8 = 1,   // UTF-8
  CHARSET_UTF16 = 2,  // UTF-16, little-endian 16-bit units
};

class CUSTREL_API KStringArray {
 public:
  // A qsort comparison: receives pointers to two elements (const KString *).
  using CompareFunc = int (*)(const void *, const void *);

  KStringArray();
  KStringArray(const KStringArray &other);
  KStringArray &operator=(const KStringArray &other);
  virtual ~KStringArray();
  // The same elements as other; each element shares its text buffer with other's element.
  void Copy(const KStringArray &other);

  // Size and storage.
  int GetSize() const { return m_nSize; }
  int GetUpperBound() const { return m_nSize - 1; }
  // Sets the number of elements; a growBy other than -1 becomes the grow-by step (0: automatic,
  // the size / 8 within 4 .. 1,024).
  void SetSize(int newSize, int growBy = -1);
  void RemoveAll() { SetSize(0, -1); }
  // Shrinks the capacity to the size (no storage at all for size 0).
  void FreeExtra();
  int64_t GetLengthOfAllElements() const;

  // Element access; the caller keeps i within 0 .. size - 1.
  KString GetAt(int i) const { return m_pData[i]; }
  KString operator[](int i) const { return m_pData[i]; }
  KString &ElementAt(int i) { return m_pData[i]; }
  KString &operator[](int i) { return m_pData[i]; }
  const KString *GetData() const { return m_pData; }
  KString *GetData() { return m_pData; }
  void SetAt(int i, const char16_t *text);
  void SetAt(int i, const KString &text);
  // Grows the array to i + 1 elements first when i is not below the size.
  void SetAtGrow(int i, const char16_t *text);
  void SetAtGrow(int i, const KString &text);
  // Appends; returns the new element's index.
  int Add(const char16_t *text);
  int Add(const KString &text);
  // Appends all of other's elements; returns the index of the first added.
  int Append(const KStringArray &other);
  // Opens room for count empty elements at i (beyond the size: grows to i + count).
  void InsertEmpty(int i, int count);
  void InsertAt(int i, const KString &text, int count = 1);
  void InsertAt(int i, const char16_t *text, int count = 1);
  // Copies all of other's elements to i, in order; nothing for a null or empty other.
  void InsertAt(int i, const KStringArray *other);
  // Removes count elements from i; a range outside the array changes nothing.
  void RemoveAt(int i, int count = 1);

  // Searches from start (not negative); -1 when nothing matches or start is not below the size.
  // A null text counts as empty.
  int Find(const char16_t *text, int start = 0) const;          // same length and units
  int FindNoCase(const char16_t *text, int start = 0) const;    // same length, CompareStringsNoCase
  int FindFileName(const char16_t *text, int start = 0) const;  // as FindNoCase
  int FindSubString(const char16_t *text, int start = 0) const;  // element contains text

  // Same size and every element equal unit by unit.
  int operator==(const KStringArray &other) const;
  int operator!=(const KStringArray &other) const { return !(*this == other); }

  // Sorting and cleaning.
  void SortCustom(CompareFunc compare);
  // 0: the order of CompareStringsNoCase; not 0: the order of the 16-bit unit values.
  void SortLines(int caseSensitive);
  void SortFilenames() { SortLines(0); }
  // Keeps the first of equal elements (exactly equal when caseSensitive is not 0, else equal
  // without regard to case) in their order; returns the number removed.
  int RemoveDuplicates(int caseSensitive);
  // When deleteFiles is not 0: deletes the file each element names, from the last element to
  // the first; with dropDeleted not 0 the elements whose file was deleted are removed.
  void RemoveFiles(int deleteFiles, int dropDeleted);

  // Text files of one element per line. ReadFromFile returns 1 when the file was opened and read
  // to its end, 0 for a null or empty path, a maxLine below 2, a charset outside 0 .. 2, a line
  // buffer that cannot be had, a file that cannot be opened or a read error. Lines longer than
  // maxLine - 1 units (bytes in the 8-bit sets) become several elements.
  int ReadFromFile(const char16_t *path, int maxLine, int clear, CStringCharSetMode mode);
  // Writes every element followed by "\r\n" (appending when append is not 0, else replacing the
  // file); no byte-order signature. 1 when everything was written, else 0.
  int SaveToFile(const char16_t *path, int append, CStringCharSetMode mode) const;

 protected:
  // Raw storage for n elements (nothing constructed).
  static KString *AllocData(int n);
  // Frees the storage and forgets it (the elements are destroyed before).
  void FreeData();

  KString *m_pData;
  int m_nSize;
  int m_nMaxSize;
  int m_nGrowBy;

 private:
  void DestroyElements(int first, int count);
  void ConstructElements(int first, int count);
  void MoveStorage(int newCapacity);
};
