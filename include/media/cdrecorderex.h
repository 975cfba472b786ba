// Direct ISO burning: the ISO-9660 writer streams its image straight onto a CD or DVD through
// CDirectReadWrite, which prepares the recorder at the first sector, collects sectors into
// writes of 64 KB at the track's next writable address, closes track and session at the end and
// lets the writer read the previous session of a multi-session disc.
//
// A rewritable DVD (DVD-RW, DVD+RW) has one track: it is quick-formatted before the first
// sector only while it holds no file system (or when overwriting was asked for). One that holds
// a session grows instead: the new session is written behind the old one, the writer merges the
// old tree into it, and the new volume descriptors are then copied to sector 16, where readers
// of the disc look.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/wintypes.h"
#include "media/cdrecorder.h"
#include "media/isoimagestorage.h"

class CISOFileAPI;

class CUSTREL_API CCDRecorderEx : public CCDRecorder {
 public:
  class CUSTREL_API CDirectReadWrite : public COutputImageStorage {
   public:
    // newTrack: the incomplete track to write (index L - 1, L the last track of the last
    // session), else the last track of the previous session (L - 2), to read it.
    CDirectReadWrite(CISOFileAPI *iso, CCDRecorder *recorder, int newTrack);
    ~CDirectReadWrite() override;

    unsigned int GetWrittenExtentsCount() override;
    unsigned int GetSessionStart() override;
    void SetLastExtent(DWORD sector) override;
    int Read(DWORD sector, void *buffer, DWORD count) override;
    void DoWrite(unsigned char *data, int bytes) override;

    // Writes what is buffered and flushes the unit's cache; the write-prepared flag.
    int FinishWrite();
    // FinishWrite, then closes the track (not on a rewritable DVD) and the session.
    int CloseWrite();

    // A rewritable DVD is formatted before the first sector even though it holds data.
    void SetOverwrite(int on) { m_bOverwrite = on; }
    // The image goes behind a session that the disc holds, from the sector on (a multiple of
    // 16); its volume descriptors are copied to sector 16 when the write is closed.
    void SetGrowStart(DWORD sector) { m_nGrowStart = sector; }
    int IsDVD() const { return m_bDVD; }
    const CCDRecorder::CTrackInformation &TrackInfo() const { return m_TrackInfo; }

   protected:
    void Fail(const char16_t *text);
    int CopyDescriptors();

    CCDRecorder *m_pRecorder;
    CCDRecorder::CPhysicalDVDStructureInfo m_DVDInfo;
    CCDRecorder::CDiskInformation m_DiskInfo;
    CCDRecorder::CTrackInformation m_TrackInfo;
    int m_bWritePrepared;
    int m_bDVD;
    BYTE *m_pBuffer;
    DWORD m_nBuffered;
    int m_bOverwrite;
    DWORD m_nGrowStart;
  };

  CCDRecorderEx();
  ~CCDRecorderEx() override;

  // Burns the folder (an ANSI path) as a new session; true when the ISO writer recorded no
  // error. The disc is ejected at the end.
  int BurnNewSession(const char *folder, CISOFileAPI &iso);

  // The sector behind the session of a rewritable DVD (its volume space rounded up to 16), or 0
  // when sector 16 holds no primary volume descriptor.
  DWORD RewritableSessionEnd();
};
