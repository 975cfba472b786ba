// Byte containers of the engine:
//   CDynamicMemoryBlock     the growable byte buffer (request and mail bodies, whole files, UTF-16
//                           lines, text templates with "$(name)" tokens);
//   CMemoryBuffer           a scratch buffer that is only ever enlarged;
//   CBigBlockMemoryStorage  an append-only arena of large blocks for many small items;
//   CBigBlockStringArray    an array of 16-bit strings kept in such an arena.
// Results are 1 for success and 0 for failure unless a function says otherwise.
#pragma once

#include <cstddef>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/lists.h"
#include "foundation/wintypes.h"

class KStringArray;

class CUSTREL_API CDynamicMemoryBlock {
 public:
  // The buffer grows in whole steps of growStep bytes (0 means 1,024). An initial size above 0
  // allocates as AllocateBuffer does.
  CDynamicMemoryBlock(DWORD initialSize = 0, DWORD growStep = 0);
  // A copy has its own buffer: AllocateBuffer of the source's allocated size, then its bytes.
  CDynamicMemoryBlock(const CDynamicMemoryBlock &other);
  CDynamicMemoryBlock &operator=(const CDynamicMemoryBlock &other);
  virtual ~CDynamicMemoryBlock();

  // Frees the buffer; the step stays.
  void Reset();
  // The allocated size becomes (n / step + 1) * step, always above n; the first
  // min(filled, new size) bytes are kept. 0 with the block unchanged when memory is short.
  int ResizeBuffer(DWORD n);
  // Reset, then ResizeBuffer(n).
  int AllocateBuffer(DWORD n);

  BYTE *GetData() const { return m_data; }
  // The filled size: the bytes in use.
  DWORD GetSize() const { return m_filled; }
  DWORD GetAllocatedSize() const { return m_allocated; }
  // Sets the filled size; a size above the allocated size is cut to it.
  void SetFilledSize(DWORD n);

  // Appends n bytes, growing the buffer first when they do not fit. 0 when memory is short
  // or the size would pass 4 GiB.
  int Append(const void *bytes, DWORD n);
  // Two zero bytes (a 16-bit terminator).
  int AppendNull();
  // The bytes of a zero-terminated text, without the terminator (null appends nothing).
  int AppendANSIString(const char *text);
  // The text converted to the ANSI code page, without terminator.
  int AppendANSIString(const KString &text);
  // The 16-bit units of the text, without terminator (null appends nothing).
  int AppendUNICODEString(const char16_t *text);
  int AppendUNICODEString(const KString &text);

  // Appends the whole content of a file. 0 when the file is missing or cannot be read whole,
  // when memory is short, or when the block would pass 4 GiB.
  int AppendFile(const char16_t *path);
  // Writes the filled bytes to a file (created or truncated); 1 when all were written.
  int Save(const char16_t *path) const;

  // Splits the content, taken as UTF-16 text, into lines appended to array (which is not
  // cleared): a 16-bit zero is appended to the block first (and stays), each line feed is
  // replaced by a zero, and each line loses a trailing "\r". An odd byte count is first padded
  // with one zero byte. Returns the number of lines added.
  int GetStringArray(KStringArray &array);

  // Appends the single-byte template file with its "$(name)" tokens replaced, then a 16-bit
  // zero. names and values are parallel arrays; a token is looked up whole, with case. A value
  // that begins with "FILE_BODY_" stands for the content of the file named by the rest of it:
  // only values the engine itself sets belong here. A token not found stays as written.
  // 0 when the template cannot be opened or read.
  int AppendFileWithVariables(const char16_t *templatePath, const KStringArray &names,
                              const KStringArray &values);
  // The same with a second pair of parallel arrays whose values are always taken as text, never
  // as a file: values that come from outside (requests, server replies, user fields) go there.
  // A token is looked up in names first, then in textNames.
  int AppendFileWithVariables(const char16_t *templatePath, const KStringArray &names,
                              const KStringArray &values, const KStringArray &textNames,
                              const KStringArray &textValues);

 protected:
  BYTE *m_data;
  DWORD m_allocated;
  DWORD m_filled;
  DWORD m_step;
};

// A scratch buffer that is only ever enlarged (grow step 1,024, no buffer at first).
class CUSTREL_API CMemoryBuffer {
 public:
  CMemoryBuffer();
  CMemoryBuffer(const CMemoryBuffer &other) = default;
  CMemoryBuffer &operator=(const CMemoryBuffer &other) = default;
  virtual ~CMemoryBuffer();

  // 1 at once when at least n bytes are allocated; otherwise a new buffer of at least n bytes
  // (the old content is dropped). 0 when memory is short.
  int Allocate(DWORD n);
  BYTE *GetData() const { return m_block.GetData(); }
  // The allocated size.
  DWORD GetSize() const { return m_block.GetAllocatedSize(); }

 protected:
  CDynamicMemoryBlock m_block;
};

// An append-only arena: items are copied into large blocks, never move, and live until Release
// or destruction. Allocation failures throw std::bad_alloc. Not copied; assignment copies only
// the block size.
class CUSTREL_API CBigBlockMemoryStorage {
 public:
  static constexpr DWORD kDefaultBlockSize = 261120;

  explicit CBigBlockMemoryStorage(DWORD blockSize = kDefaultBlockSize);
  CBigBlockMemoryStorage(const CBigBlockMemoryStorage &) = delete;
  CBigBlockMemoryStorage &operator=(const CBigBlockMemoryStorage &other);
  virtual ~CBigBlockMemoryStorage();

  // Adds a block made with initial size n (grow step 1,024) at the end and returns it.
  CDynamicMemoryBlock *AllocateBlock(DWORD n);
  // Copies n bytes into the last block when they fit (a block is never filled to its last
  // byte); otherwise null when noNewBlock is not 0, else into a new block of the larger of the
  // block size and n. Returns the address of the copy.
  void *Add(const void *bytes, DWORD n, int noNewBlock = 0);
  // Adds the text with its terminating zero (a null text counts as empty).
  char16_t *AddString(const char16_t *text);
  // Deletes all blocks.
  void Release();

  DWORD GetBlockSize() const { return m_blockSize; }

 protected:
  ClassLinkList2<CDynamicMemoryBlock> m_blocks;
  DWORD m_blockSize;
};

// An array of 16-bit strings kept in an arena, in the order of adding. Not copied; assignment
// copies only the block size.
class CUSTREL_API CBigBlockStringArray {
 public:
  explicit CBigBlockStringArray(DWORD blockSize = CBigBlockMemoryStorage::kDefaultBlockSize);
  CBigBlockStringArray(const CBigBlockStringArray &) = delete;
  CBigBlockStringArray &operator=(const CBigBlockStringArray &other);
  virtual ~CBigBlockStringArray();

  // Stores a copy of the text; returns the number of strings now held, or -1 when the storage
  // gave no room.
  int Add(const char16_t *text);
  // The i-th string (from 0), or null when i is not below the number held.
  const char16_t *GetAt(int index) const;
  int GetSize() const { return static_cast<int>(m_strings.GetSize()); }
  void Release();

 protected:
  CBigBlockMemoryStorage m_storage;
  mutable ClassMassAllocList<char16_t *, 1024> m_strings;
};
