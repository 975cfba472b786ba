// CBackupStorageNetworkTape: the tape destination on a unit that another computer shares through
// its tape-sharing server (CTapeShareServer, storage/tapeshare.h); the factory builds it for a
// tape destination whose tape host is set. The tape format and the preparation stay those of the
// tape destination base, executed here; each device operation is one request of the
// tape-sharing protocol over one connection to the tape host and port, logged in with the
// shared unit's name and password. The connection runs over TLS and verifies the server unless
// the setting "TapeShareAllowPlain" is "1".
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/wintypes.h"
#include "net/networksocket.h"
#include "storage/basetapestorage.h"

class CUSTREL_API CBackupStorageNetworkTape : public CBaseBackupStorageTape {
 public:
  explicit CBackupStorageNetworkTape(CBackupStorageInfo &info);
  // The copy is not connected.
  CBackupStorageNetworkTape(const CBackupStorageNetworkTape &other);
  CBackupStorageNetworkTape &operator=(const CBackupStorageNetworkTape &) = delete;
  ~CBackupStorageNetworkTape() override;

  int IsNetworkConnectedStorage() override { return 1; }

  void InitDeviceHandle() override;
  int IsDeviceHandleInited() override { return m_bLoggedIn; }
  // Connects and logs in; a unit in use is asked for again once a second (status 3095, the host
  // may cancel), at most 14,400 times.
  int OpenDeviceHandle(KStringArray &errors) override;
  void CloseDeviceHandle() override;
  DWORD DoLoad(KStringArray &errors) override;
  DWORD DoUnload() override;
  DWORD DoTapeFormat() override;
  DWORD DoTapeErase() override;
  DWORD DoTapeRetension() override;
  int Write(void *data, DWORD size) override;
  int ReadFileData(void *buffer, DWORD size, int &fileMark, int &endOfData) override;
  DWORD WriteFileMark() override;
  DWORD GetMediaInformation(TAPE_GET_MEDIA_PARAMETERS &media) override;
  DWORD SetDriveInformation(TAPE_SET_DRIVE_PARAMETERS &drive) override;
  DWORD GetDriveInformation() override;
  DWORD MoveToEndOfData() override;
  DWORD MoveToBeginOfTape() override;
  DWORD MoveForwardOnFiles(int count) override;
  DWORD GetStatus() override;

 protected:
  // One request and its reply: the line "%u|command", the data, the 32-bit status and, when the
  // status is 0, replySize bytes into reply. 29 when the request could not be sent, 30 when the
  // reply did not come whole.
  DWORD Command(const void *data, int dataSize, void *reply, int replySize, const KString &command);
  // The exchange of Command: 0 when the request went and its reply came whole (the status in
  // m_Status), else 29 or 30.
  DWORD Exchange(const void *data, int dataSize, void *reply, int replySize,
                 const KString &command);
  // Receives until size bytes came: the count, fewer when the connection delivers nothing more,
  // -1 on a receive error.
  int ReadData(void *buffer, int size);

  CNetworkSocket m_Socket;
  int m_bLoggedIn = 0;
  DWORD m_Status = 0;          // the status word of the last reply
  DWORD m_TransportError = 0;  // 29 or 30 when the last exchange failed, else 0
};
