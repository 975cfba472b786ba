/*
 * Operates a tape drive on another machine by sending text commands over a socket to a
 * tape-sharing server. The primitives of the tape base class become one request and one reply
 * through Command and Exchange, which leave the server's answer in m_Status and a connection
 * failure in m_TransportError. OpenDeviceHandle must connect and log in before other commands make
 * sense. Requests and replies strictly alternate on one stream, so a reply that is not read to its
 * end would corrupt the next one; ReadFileData closes the connection in such cases.
 */
#include "storage/networktapestorage.h"

#include <cstring>

#include "engine/processmessage.h"
#include "foundation/coding.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/lasterror.h"
#include "foundation/settings.h"
#include "storage/media/tapeprotocol.h"
#include "storage/storagefactory.h"

namespace pf = custrel::platform;
namespace tp = custrel::tape;

namespace {

// With a pause of one second between attempts, a busy unit is waited for up to about four hours.
constexpr int kLoginAttempts = 14400;
constexpr uint32_t kLoginPauseMs = 1000;

// Without a configuration, or with a value other than exactly "1", the answer is no and the
// connection uses TLS.
bool AllowPlain() {
  return pConfDB != nullptr && pConfDB->GetValue(tp::SETTING_ALLOW_PLAIN) == u"1";
}

}  // namespace

CBackupStorageNetworkTape::CBackupStorageNetworkTape(CBackupStorageInfo &info)
    : CBaseBackupStorageTape(info) {}

// The socket is not passed on, so a copy has to connect and log in for itself.
CBackupStorageNetworkTape::CBackupStorageNetworkTape(const CBackupStorageNetworkTape &other)
    : CBaseBackupStorageTape(other) {}

CBackupStorageNetworkTape::~CBackupStorageNetworkTape() {
  Close();
  m_Socket.Close();
}

void CBackupStorageNetworkTape::InitDeviceHandle() { m_bLoggedIn = 0; }

// One receive may deliver less than asked for: 8 bytes can arrive as 5 and then 3. A result below
// size means that the peer closed the connection, and -1 that receiving failed; callers compare
// with the exact size to catch both.
int CBackupStorageNetworkTape::ReadData(void *buffer, int size) {
  auto *bytes = static_cast<unsigned char *>(buffer);
  int done = 0;
  while (done < size) {
    const int count = m_Socket.Recv(bytes + done, size - done);
    if (count < 0) return -1;
    if (count == 0) break;
    done += count;
  }
  return done;
}

// A transport error wins over the status, since m_Status then still holds an older answer. Write
// and ReadFileData give the status a meaning of its own.
DWORD CBackupStorageNetworkTape::Command(const void *data, int dataSize, void *reply, int replySize,
                                         const KString &command) {
  m_TransportError = Exchange(data, dataSize, reply, replySize, command);
  return m_TransportError != 0 ? m_TransportError : m_Status;
}

DWORD CBackupStorageNetworkTape::Exchange(const void *data, int dataSize, void *reply,
                                          int replySize, const KString &command) {
  KString line;
  // The leading number announces the data bytes after the line: "0|LOAD" has none, while a
  // 512-byte record is sent as "512|WRITE" and then the bytes.
  line.Format(u"%u|%s", static_cast<unsigned>(dataSize > 0 ? dataSize : 0), command);
  if (m_Socket.SendLine(line) == 0) return pf::ERROR_WRITE_FAULT;
  if (data != nullptr && dataSize > 0 &&
      m_Socket.SendAll(data, static_cast<uint64_t>(dataSize)) == 0)
    return pf::ERROR_WRITE_FAULT;
  BYTE status[4];
  if (ReadData(status, 4) != 4) return pf::ERROR_READ_FAULT;
  m_Status = custrel::Get32(status);
  // A reply body is read only after status 0. That is why READ, whose status is a byte count,
  // fetches its body separately in ReadFileData.
  if (m_Status == 0 && reply != nullptr && replySize > 0 && ReadData(reply, replySize) != replySize)
    return pf::ERROR_READ_FAULT;
  return 0;
}

int CBackupStorageNetworkTape::OpenDeviceHandle(KStringArray &errors) {
  CloseDeviceHandle();
  KString host = Tape.Host;
  // The suffix on the host name asks the socket for a TLS connection.
  if (!AllowPlain()) host += u"(ssl)";
  if (m_Socket.Connect(host, Tape.Port) == 0) {
    errors.Add(GetSystemErrorText(pf::ERROR_FILE_NOT_FOUND));
    m_Socket.Close();
    return 0;
  }
  KString login;
  login.Format(u"LOGIN|%s|%s", Tape.DeviceName, Tape.Password);
  DWORD status = Command(nullptr, 0, nullptr, 0, login);
  // Only a busy unit is worth another try; a wrong password, for instance, ends the loop at once.
  // Counting starts at 1 because the first login has already been sent.
  for (int attempt = 1; status == tp::SHARE_UNIT_BUSY && attempt < kLoginAttempts; ++attempt) {
    if (SendProcessMessage(PM_GO_ON, 0) == 0) {
      m_Socket.Close();
      // A cancelled wait adds no error text, unlike the other failures.
      return 0;
    }
    UpdateStatusText(HT_STORAGE_BUSY);
    pf::SleepMs(kLoginPauseMs);
    status = Command(nullptr, 0, nullptr, 0, login);
  }
  m_bLoggedIn = status == 0 ? 1 : 0;
  if (status != 0) {
    errors.Add(GetSystemErrorText(status));
    m_Socket.Close();
    return 0;
  }
  UpdateStatusText(HT_TAPE_OPENING);
  return 1;
}

void CBackupStorageNetworkTape::CloseDeviceHandle() {
  m_Socket.Close();
  m_bLoggedIn = 0;
}

DWORD CBackupStorageNetworkTape::DoLoad(KStringArray &errors) {
  const DWORD status = Command(nullptr, 0, nullptr, 0, KString(u"LOAD"));
  if (status != 0) errors.Add(GetSystemErrorText(status));
  return status;
}

DWORD CBackupStorageNetworkTape::DoUnload() {
  return Command(nullptr, 0, nullptr, 0, KString(u"UNLOAD"));
}

// According to the protocol the server answers FORMAT, ERASE and TENSION with 1, a refusal.
// Relabel then stops before it writes a label.
DWORD CBackupStorageNetworkTape::DoTapeFormat() {
  return Command(nullptr, 0, nullptr, 0, KString(u"FORMAT"));
}

DWORD CBackupStorageNetworkTape::DoTapeErase() {
  return Command(nullptr, 0, nullptr, 0, KString(u"ERASE"));
}

DWORD CBackupStorageNetworkTape::DoTapeRetension() {
  return Command(nullptr, 0, nullptr, 0, KString(u"TENSION"));
}

int CBackupStorageNetworkTape::Write(void *data, DWORD size) {
  // Only the server's 1 means written: a transport code (29, 30) is a failure too.
  return Command(data, static_cast<int>(size), nullptr, 0, KString(u"WRITE")) == 1 ? 1 : 0;
}

int CBackupStorageNetworkTape::ReadFileData(void *buffer, DWORD size, int &fileMark,
                                            int &endOfData) {
  KString command;
  command.Format(u"READ|%u", size);
  // No reply buffer is passed, because the body's length is known only once the status has
  // arrived. After it come 8 bytes of flags and then the data: a count of 512 means 4 + 8 + 512
  // bytes in all.
  const DWORD status = Command(nullptr, 0, nullptr, 0, command);
  // The status is the count read, whatever its value; a failed exchange is told apart.
  if (m_TransportError != 0 || status == tp::SHARE_READ_FAILED) return -1;
  // A count beyond the request leaves the connection out of step: it is closed, so that every
  // later request fails instead of reading stray bytes.
  if (status > size) {
    CloseDeviceHandle();
    return -1;
  }
  BYTE flags[8];
  if (ReadData(flags, 8) != 8) {
    CloseDeviceHandle();
    return -1;
  }
  fileMark = custrel::Get32(flags) != 0 ? 1 : 0;
  // Lets ReadFileHeader know whether the tape already stands at the next file.
  m_bAtFileStart = fileMark;
  endOfData = custrel::Get32(flags + 4) != 0 ? 1 : 0;
  if (status > 0 && ReadData(buffer, static_cast<int>(status)) != static_cast<int>(status)) {
    CloseDeviceHandle();
    return -1;
  }
  return static_cast<int>(status);
}

DWORD CBackupStorageNetworkTape::WriteFileMark() {
  return Command(nullptr, 0, nullptr, 0, KString(u"WRITE_FILEMARK"));
}

DWORD CBackupStorageNetworkTape::GetMediaInformation(TAPE_GET_MEDIA_PARAMETERS &media) {
  BYTE record[32];
  const DWORD status = Command(nullptr, 0, record, sizeof record, KString(u"GET_MEDIA_INFO"));
  // The bytes are copied as they come, so both ends must use the same structure layout, and the
  // structure must fit into the 32 bytes.
  if (status == 0) std::memcpy(&media, record, sizeof media);
  return status;
}

DWORD CBackupStorageNetworkTape::SetDriveInformation(TAPE_SET_DRIVE_PARAMETERS &drive) {
  return Command(&drive, sizeof drive, nullptr, 0, KString(u"SET_DRIVE_INFO"));
}

DWORD CBackupStorageNetworkTape::GetDriveInformation() {
  BYTE record[32];
  const DWORD status = Command(nullptr, 0, record, sizeof record, KString(u"GET_DRIVE_INFO"));
  // After a failed query the previous parameters stay in force.
  if (status == 0) std::memcpy(&m_DriveParameters, record, sizeof m_DriveParameters);
  return status;
}

DWORD CBackupStorageNetworkTape::MoveToEndOfData() {
  return Command(nullptr, 0, nullptr, 0, KString(u"MOVE_TO_END"));
}

DWORD CBackupStorageNetworkTape::MoveToBeginOfTape() {
  // The first record of the tape starts a file, as after the local kind's rewind.
  m_bAtFileStart = 1;
  return Command(nullptr, 0, nullptr, 0, KString(u"MOVE_TO_BEGIN"));
}

DWORD CBackupStorageNetworkTape::MoveForwardOnFiles(int count) {
  KString command;
  command.Format(u"MOVE_FILEMARKS|%d", count);
  return Command(nullptr, 0, nullptr, 0, command);
}

DWORD CBackupStorageNetworkTape::GetStatus() {
  return Command(nullptr, 0, nullptr, 0, KString(u"GET_STATUS"));
}

namespace custrel::storage {

// Has to run before a storage of this kind is requested. The object is created with new, and
// whoever calls the maker takes it over.
void RegisterNetworkTapeStorage() {
  RegisterStorageMaker(StorageKind::NetworkTape, [](CBackupStorageInfo &info) -> CBackupStorage * {
    return new CBackupStorageNetworkTape(info);
  });
}

}  // namespace custrel::storage
