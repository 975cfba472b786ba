// A writable CD or DVD as a storage of backup archives. A disc of this system shows a small
// ISO-9660 first session with a "readme.txt" that any system can mount, and is recognised by the
// volume title of that session; behind it the archive files follow, each behind a header
// sector, in packet-written tracks (CD, DVD-R, DVD+R) or, on a rewritable DVD, in its one track
// from sector 2000 on. Empty discs are formatted at their first check; files are burned, listed
// by owner and copied back.
#pragma once

#include <cstdint>
#include <vector>

#include "custrel_export.h"
#include "foundation/filesearcher.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/wintypes.h"
#include "media/cdrecorderex.h"

class CUSTREL_API CBackupCDRecorder : public CCDRecorderEx {
 public:
  // The medium kind.
  enum CMediumFormat { NoMedium = 0, CD = 1, RewritableDVD = 2, DVDMinusR = 3, DVDPlusR = 4 };

  struct CFileInfo {
    DWORD HeaderSector;
    DWORD SizeLow;
    DWORD SizeHigh;
    KString Name;
  };

#pragma pack(push, 1)
  struct CFileHeader {
    DWORD Magic;  // 73AE10CFh
    uint64_t FileSize;
    DWORD DataSectors;
    DWORD SectorsPerWrite;  // 2000
    BYTE Zero[40];
    char Owner[960];
    char Name[1024];
    DWORD EndMagic;  // 9A3C7F25h
  };
#pragma pack(pop)
  static_assert(sizeof(CFileHeader) == 2048, "one sector");

  static constexpr DWORD HEADER_MAGIC = 0x73AE10CF;
  static constexpr DWORD HEADER_END_MAGIC = 0x9A3C7F25;
  static constexpr DWORD SECTORS_PER_WRITE = 2000;
  // Where the files of a rewritable DVD begin, and the end of the zeros written before them.
  static constexpr DWORD REWRITABLE_FIRST_FILE = 2000;
  static constexpr DWORD REWRITABLE_ZERO_END = 2015;
  static constexpr DWORD REWRITABLE_CAPACITY = 2270000;

  using CBurnProgress = int (*)(void *context, const char16_t *source, const char16_t *target,
                                uint64_t size, uint64_t written);

  CBackupCDRecorder();
  ~CBackupCDRecorder() override;

  void SetDescription(const char16_t *first, const char16_t *second, const char16_t *third,
                      const char16_t *fourth);
  KString GetVolumeTitle() const { return m_VolumeTitle; }
  int IsBackupMedium();
  int IsBackupMediumQuick();
  int BurnFile(const char16_t *source, const char16_t *destinationName, KStringArray &errors,
               CBurnProgress progress, void *context);
  int CloseSession();
  int ResetFileSearcher(int rebuild);
  int FindNextFileW(CDiskFileInfo &info);
  int SaveCurrentFile(const char16_t *target, KStringArray &errors);
  int IsWriteSessionOpen() const { return m_bWriteSessionOpen; }
  const std::vector<CFileInfo> &Files() const { return m_Files; }

  static void GetHeaderSizes(int kind, DWORD &headerSectors, DWORD &gapSectors);

 protected:
  KString GetBackupMediumTitle();
  int CheckTitle(const char *volumeIdentifier, int length);
  int CheckMediumFormat(CDiskInformation &disc);
  int FormatBakupMedium();
  int FormatEmptyDVDRWDisc();
  int GetMediumFormat();
  void InitDiscInfo(CDiskInformation &disc, CTrackInformation &track);
  void InitDiscInfo();
  int ReadFileHeader(DWORD sector, CFileHeader &header);
  void AddStatusLines(KStringArray &errors, const char16_t *text);

  KString m_FirstDescription;
  KString m_SecondDescription;
  CDiskInformation m_DiskInfo;
  CTrackInformation m_TrackInfo;
  CPhysicalDVDStructureInfo m_DVDInfo;
  KString m_VolumeTitle;
  int m_bWriteSessionOpen;
  KString m_ThirdDescription;
  KString m_FourthDescription;
  std::vector<CFileInfo> m_Files;
  long m_nCurrent;  // index into the list, -1 none
  long m_nNext;
  int m_bBackupMedium;
  DWORD m_nNextWriteAddress;
  int m_nSessionKind;
};
