// CBaseBackupStorageTape: the abstract tape destination (storage type 2, type name "Tape"). It
// writes every archive as one tape file (a 1,536-byte file header, the archive's bytes in
// 102,400-byte records padded to 512, a file mark) appended at the end of the recorded data, and
// a prepared tape begins with a 1,024-byte label in a file of its own. Reading back walks the tape
// file by file and knows the archives by their headers; a set with a description sees only the
// archives that carry it.
//
// The kinds differ only in the device operations below (the slots after the destination's own):
// a kind supplies a device handle, the medium's load and unload, formatting, erasing and
// retensioning, record reads and writes, file marks, the parameter records and positioning, each
// answering a Win32 code. A new kind (a SCSI unit, a shared unit over the network) derives from
// this class, implements those operations and nothing else; the tape format, the preparation
// thread, the header walk and the content listing stay here.
#pragma once

#include <atomic>
#include <cstdint>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/tapetypes.h"
#include "foundation/wintypes.h"
#include "storage/backupstorage.h"

class CFilesToBackupArray;

class CUSTREL_API CBaseBackupStorageTape : public CBackupStorage {
 public:
  // They tell the kind of a record only.
  static constexpr uint64_t FILE_MAGIC = 0xE4739F12A4B8C561ull;
  static constexpr uint64_t LABEL_MAGIC = 0xA8C4F2B1E9D4E769ull;
  // The port value with which the host opens a tape without the unit lock; the library never
  // stores it, and the tape-sharing server never takes it from a peer.
  static constexpr DWORD PORT_WITHOUT_LOCK = 0xAC864801u;

  // The tape file header as it stands on the tape (1,536 bytes, little-endian).
  class CUSTREL_API CFileInfo {
   public:
    static constexpr DWORD SIZE = 1536;
    CFileInfo() { Clear(); }
    void Clear();
    // Both magic fields hold FILE_MAGIC.
    int IsValid() const;
    uint64_t GetSize() const;
    int64_t GetTime() const;
    KString GetDescription() const;
    KString GetFileName() const;

    BYTE Bytes[SIZE];
  };

  // Both flags 1, no preparation thread; the kinds set their device handle to "not open".
  explicit CBaseBackupStorageTape(CBackupStorageInfo &info);
  // Copies the state; the copy has no preparation thread of its own (only the original waits
  // for and gives up the thread it started).
  CBaseBackupStorageTape(const CBaseBackupStorageTape &other);
  CBaseBackupStorageTape &operator=(const CBaseBackupStorageTape &) = delete;
  ~CBaseBackupStorageTape() override;

  // ---- the destination's operations ----
  int DoOpen(KStringArray &errors) override;
  void DoClose() override;
  int IsOpened() override { return IsDeviceHandleInited(); }
  int SendFile(const char16_t *localFile, const char16_t *targetName, const char16_t *archiveName,
               KStringArray &errors) override;
  int DownloadCurrentFile(const char16_t *localFile, KStringArray &errors) override;
  int RestartFileListPosition(int refresh) override;
  int GetNextFileName(CDiskFileInfo &file, int (*cancelled)(void *), void *context,
                      int fullPath) override;
  int PrepareStorageForBackup(int runType, KStringArray &errors) override;
  int IsNetworkConnectedStorage() override { return 0; }
  int IsSequentialAccess() override { return 1; }
  int GetMaxUploadAttempts() override { return 2; }
  int IsShowUploadErrorDialog() override { return 1; }
  int SetHardwareCompression(int enabled) override;
  int IsHardwareCompressionEnabled() override { return m_DriveParameters.Compression; }
  uint64_t GetDefaultVolumeSize() override { return 50000000; }
  int ReadLabel(KString &label) override;
  int IsReadOnly(KStringArray &errors) override;
  int GetFreeBytes(uint64_t &bytes) override;
  int IsSupportHardSplitting() override { return 0; }
  KString GetLockSemaphoreName() override;

  // ---- the device operations (results named DWORD are Win32 codes, 0 success) ----
  virtual void InitDeviceHandle() = 0;
  virtual int IsDeviceHandleInited() = 0;
  // Nonzero when the device was opened; reasons appended otherwise.
  virtual int OpenDeviceHandle(KStringArray &errors) = 0;
  virtual void CloseDeviceHandle() = 0;
  virtual DWORD DoLoad(KStringArray &errors) = 0;
  virtual DWORD DoUnload() = 0;
  virtual DWORD DoTapeFormat() = 0;
  virtual DWORD DoTapeErase() = 0;
  virtual DWORD DoTapeRetension() = 0;
  // Nonzero when every byte was written as one record.
  virtual int Write(void *data, DWORD size) = 0;
  // The bytes of one record read (0 at a file mark or the end of the data, with the flag set),
  // or -1 on any other error.
  virtual int ReadFileData(void *buffer, DWORD size, int &fileMark, int &endOfData) = 0;
  virtual DWORD WriteFileMark() = 0;
  virtual DWORD GetMediaInformation(TAPE_GET_MEDIA_PARAMETERS &media) = 0;
  virtual DWORD SetDriveInformation(TAPE_SET_DRIVE_PARAMETERS &drive) = 0;
  // Fills the drive parameters.
  virtual DWORD GetDriveInformation() = 0;
  virtual DWORD MoveToEndOfData() = 0;
  virtual DWORD MoveToBeginOfTape() = 0;
  // Passes count file marks forward.
  virtual DWORD MoveForwardOnFiles(int count) = 0;
  virtual DWORD GetStatus() = 0;
  // Stops a search for the end at its next file mark and waits for the preparation thread.
  virtual void WaitForEndOfPrepareThread();

  // ---- for the host and the tape-sharing server ----
  DWORD Load(KStringArray &errors);
  DWORD Unload();
  DWORD Retension();
  // Rewinds, formats (or erases), writes the label and rewinds; the first failure's code.
  DWORD Format(const char16_t *label);
  DWORD Erase(const char16_t *label);
  // The preparation thread's body: erase and label, or wind to the end of the data. Always 0.
  DWORD PrepareForBackup();
  // Lists every file of the tape from its start; fullScan reads each file to its end. 0 when
  // the listing reached the end of the tape, ERROR_CANCELLED when the host cancelled it (the
  // entries found so far are kept), or the rewind's code.
  DWORD ReadTapeContent(int fullScan, CFilesToBackupArray &files);
  // 1 when the next tape file starts with a header this set accepts; endOfData is set when the
  // tape has no further file.
  int ReadFileHeader(CFileInfo &header, int &fileMark, int &endOfData);
  // Reads the label at the start of the tape into the label buffer (nothing is reported).
  void ReadTapeLabel();
  DWORD WriteLabelOnTape(const char16_t *label);

  const CFileInfo &GetHeader() const { return m_Header; }
  const TAPE_GET_DRIVE_PARAMETERS &GetDriveParameters() const { return m_DriveParameters; }

 protected:
  // The owning set's description (empty without a set).
  KString GetSetDescription() const;
  static DWORD PrepareThreadProc(LPVOID tape);
  // Rewinds, clears the tape (format or erase), writes the label and rewinds; the first
  // failure's code.
  DWORD Relabel(DWORD (CBaseBackupStorageTape::*clear)(), const char16_t *label);

  CFileInfo m_Header;
  int m_bAtFileStart = 1;
  int m_bFileMarkPending = 1;
  TAPE_GET_DRIVE_PARAMETERS m_DriveParameters{};
  HANDLE m_hPrepareThread = nullptr;
  BYTE m_Label[1024] = {};
  // Written by the session's thread, read by the preparation thread between two file marks.
  std::atomic<int> m_bPrepareCancel{0};
};
