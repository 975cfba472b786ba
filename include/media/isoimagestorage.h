// The output image storages of the ISO-9660 writer: the sink into which CISOFileAPI streams the
// sectors of an image, and the source from which it reads a previous session.
//
// Sectors are 2048 bytes and numbered from sector 0 of the medium. The session start is the
// first sector of the image on its medium, the last extent the next free sector of the image as
// the writer lays it out, and the written count the number of the next sector that is written.
// Every failure is reported to the owning writer as an Error message, which ends its run.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/filehandle.h"
#include "foundation/wintypes.h"

class CISOFileAPI;

class CUSTREL_API COutputImageStorage {
 public:
  explicit COutputImageStorage(CISOFileAPI *owner);
  COutputImageStorage(const COutputImageStorage &) = delete;
  COutputImageStorage &operator=(const COutputImageStorage &) = delete;
  virtual ~COutputImageStorage();

  virtual unsigned int GetWrittenExtentsCount() = 0;
  // The first sector of the image; 0 here.
  virtual unsigned int GetSessionStart();
  virtual DWORD GetLastExtent();
  virtual void SetLastExtent(DWORD extent) = 0;
  virtual void MoveLastExtent(int count);
  // Reads count sectors from sector on; the number of bytes read, or -1 (always -1 here).
  virtual int Read(DWORD sector, void *buffer, DWORD count);
  // Writes size bytes at the written count.
  virtual void DoWrite(unsigned char *data, int size) = 0;
  // The share of the image written, in percent, each time it changes; nothing here.
  virtual void SendProgressMessage(int percent);

  // Hands whole sectors to DoWrite, at most 16 at a time, and reports the progress after each
  // piece. A size that is not a multiple of 2048 ends the run with "Wrong write size".
  void Write(void *data, int size);

 protected:
  int m_nLastProgress;
  DWORD m_nLastExtent;
  CISOFileAPI *m_pOwner;
};

// Writes an image into a file and reports its progress to a callback (which may be null): the
// callback gets its context, two null texts, the total 100 and the percentage done.
class CUSTREL_API CImageWriteObject : public COutputImageStorage {
 public:
  using CProgressCallback = int (*)(void *context, const char16_t *, const char16_t *,
                                    uint64_t total, uint64_t done);

  // Creates or truncates the file (others may read it while it is written). An image whose
  // file did not open fails at its first write; IsOpen tells beforehand.
  CImageWriteObject(CISOFileAPI *owner, const char16_t *path, CProgressCallback callback,
                    void *context);
  // A later session of a multi-session medium kept in one file: the file keeps its first
  // sessionStart sectors (it is made or lengthened with zeros when it is shorter), loses what
  // follows them, and the session is written from there on. Sector numbers stay those of the
  // whole file, so the file is the medium with all its sessions. 0 is the constructor above.
  CImageWriteObject(CISOFileAPI *owner, const char16_t *path, CProgressCallback callback,
                    void *context, unsigned int sessionStart);
  ~CImageWriteObject() override;

  int IsOpen() const { return m_File.IsOK(); }

  // The file position in sectors.
  unsigned int GetWrittenExtentsCount() override;
  unsigned int GetSessionStart() override;
  void SetLastExtent(DWORD extent) override;
  void DoWrite(unsigned char *data, int size) override;
  void SendProgressMessage(int percent) override;

 protected:
  CFileHandle m_File;
  CProgressCallback m_pCallback;
  void *m_pContext;
  unsigned int m_nSessionStart;
};

// Reads an existing image file as the previous session of a new image. It cannot be an output:
// every write call ends the run.
class CUSTREL_API CImageReadObject : public COutputImageStorage {
 public:
  CImageReadObject(CISOFileAPI *owner, const char16_t *path);
  ~CImageReadObject() override;

  int IsOpen() const { return m_File.IsOK(); }

  unsigned int GetWrittenExtentsCount() override;
  void SetLastExtent(DWORD extent) override;
  // count sectors from the byte offset sector × 2048; count × 2048 when all were read, else -1.
  int Read(DWORD sector, void *buffer, DWORD count) override;
  void DoWrite(unsigned char *data, int size) override;

 protected:
  CFileHandle m_File;
};
