// The multimedia command set (MMC) of CD and DVD writers, spoken to the active unit of the unit
// manager: disc, track, buffer, capability and DVD information, the write parameters, writes
// and reads of 2048-byte sectors with their splitting and retry rules, the closing of tracks and
// sessions, blanking and formatting, loading, locking and ejecting, the copy of a track into a
// file and the drive letter of a unit. Tracks are numbered from 0 here: track index i is MMC
// track number i + 1. Every command answers true only when it completed.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/wintypes.h"
#include "media/aspimanager.h"

class CUSTREL_API CCDRecorder : public CASPIManager {
 public:
#pragma pack(push, 1)
  struct CDiskInformation {
    WORD DiskInformationLength;
    BYTE DiskStatus;        // 0 empty, 1 incomplete, 2 complete, 3 other
    BYTE LastSessionState;  // 3 complete
    BYTE Erasable;
    BYTE FirstTrackNumber;
    BYTE NumberOfSessions;
    BYTE FirstTrackInLastSession;
    BYTE LastTrackInLastSession;
    BYTE DiskType;
    DWORD DiskIdentification;        // as stored
    DWORD LastSessionLeadInStart;    // as stored
    DWORD LastPossibleLeadOutStart;  // as stored
    DWORD DiskBarCode;               // the first four bytes, as stored
  };
  struct CTrackInformation {
    BYTE TrackNumber;
    BYTE SessionNumber;
    DWORD TrackStartAddress;
    DWORD NextWritableAddress;
    DWORD FreeBlocks;
    DWORD FixedPacketSize;
    DWORD TrackSize;
    BYTE NWA_V;
    BYTE Damage;
    BYTE Copy;
    BYTE RT;
    BYTE Blank;
    BYTE Packet;
    DWORD FP;
    BYTE TrackMode;
    BYTE DataMode;
  };
  struct CCDCapabilitieInfo {
    DWORD ReadCDR, ReadCDRW, ReadDVDROM, ReadDVDR, ReadDVDRAM;
    DWORD WriteCDR, WriteCDRW, WriteDVDR, WriteDVDRAM;
    DWORD TestWrite, MultiSession, BufferUnderrunProtection;
    WORD MaxReadSpeed, MaxWriteSpeed, CurrentReadSpeed, CurrentWriteSpeed;
    WORD BufferSize, VolumeLevels;
    BYTE Byte17;
    DWORD Bytes4To7;
  };
  struct CReadFormatDescriptor {
    DWORD NumberOfBlocks;
    BYTE Type;
    DWORD Parameter;  // 24 bits
  };
#pragma pack(pop)
  struct CBufferInformation {
    DWORD BufferLength;
    DWORD BlankLength;
  };
  struct CPhysicalDVDStructureInfo {
    BYTE BookType;  // 0 DVD-ROM, 1 DVD-RAM, 2 DVD-R, 3 DVD-RW, 9 DVD+RW, 10 DVD+R
    BYTE PartVersion;
    BYTE DiskSize;  // millimetres
    BYTE MaximumRate;
    BYTE NumberOfLayers;
    BYTE LayerType;
    BYTE TrackPath;
    DWORD StartDataSector;
    DWORD EndDataSector;
    DWORD EndSectorInLayer0;
    BYTE Byte20;
  };
  // The progress of a track copy: context, the track, the file, total and done bytes; 0 stops.
  using CProgress = int (*)(void *context, void *track, const char16_t *file, uint64_t total,
                            uint64_t done);

  static constexpr DWORD SECTOR_SIZE = 2048;
  // Sectors of one transfer of the transport.
  static constexpr DWORD MAX_TRANSFER_SECTORS = 0x10000 / SECTOR_SIZE;
  // How long a write is re-sent while the unit reports not ready.
  static constexpr DWORD NOT_READY_RETRY_MS = 120000;
  static constexpr int READ_TRIES = 20;

  CCDRecorder();
  ~CCDRecorder() override;

  // Information.
  int ReadDiskInformation(CDiskInformation &info);
  int ReadTrackInformation(DWORD track, CTrackInformation &info);
  int ReadBufferInformation(CBufferInformation &info);
  int ReadCDCapabilities(CCDCapabilitieInfo &info);
  int ReadDiskHeader(BYTE format, BYTE number, BYTE *buffer, WORD length);
  int ReadDVDStructure(BYTE format, BYTE layer, BYTE *buffer, WORD length, DWORD address,
                       BYTE agid);
  // Fails on CD media and CD-only units: the test "the disc is a DVD".
  int ReadPhysicalDVDStructure(CPhysicalDVDStructureInfo &info);
  // count: the capacity of the array on entry (at most 31), the unit's number of descriptors
  // on return.
  int ReadFormatCapacities(DWORD &count, CReadFormatDescriptor *descriptors);
  // True for an empty disc, and for a rewritable DVD whose sector 16 holds no volume
  // descriptor (its type alone does not make it blank: it may hold a session).
  int IsBlankMedium();

  // Write set-up and writing.
  int SetWriteMode(BYTE writeType, int multiSession, int testWrite);
  int PerformOPC();
  int SetCDSpeed(WORD readSpeed, WORD writeSpeed);
  int WriteData(DWORD address, BYTE *data, DWORD sectors);
  int ReadData(DWORD address, void *buffer, DWORD sectors);
  int FlushCache();
  int CloseTrackSession(WORD number, int closeTrack);
  int ReserveTrack(DWORD size);
  int RepairTrack(BYTE track);
  void VerifyOnWrite(int on) { m_bVerifyOnWrite = on; }
  int IsSplitTransfers() const { return m_bSplitTransfers; }
  int IsVerifyOnWrite() const { return m_bVerifyOnWrite; }

  // Medium handling.
  int LockUnLockRemoval(int lock);
  int LoadMedium();
  int UnLoadMedium();
  int LoadLockAndWaitMedium();
  int IsRecordableCDDrive();
  int BlankMedium(BYTE blankingType);
  int FormatMedia(int quick, int mrw, int growSession, int addSession);
  // Copies a track into a file. A progress answer of 0 cancels: the partial file is removed
  // and the result is false with the thread's last error ERROR_CANCELLED (1223).
  int SaveTrackToFile(BYTE track, const char16_t *file, CProgress progress, void *context);
  char16_t GetDriveLetter();
  CUnit *SelectUnitByDriveLetter(char16_t letter);

  static constexpr DWORD ERROR_CANCELLED_CODE = 1223;

 protected:
  int WriteOnce(DWORD address, BYTE *data, DWORD sectors);
  int ReadOnce(DWORD address, void *buffer, DWORD sectors);
  int Simple10(BYTE opcode);

  int m_bSplitTransfers;
  int m_bVerifyOnWrite;
};
