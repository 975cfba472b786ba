// CBackupStorageInfo: the description of a set's destination (its kind, folder, account, mail
// and tape settings and the options every kind shares), the host of the set that owns it and the
// destination opened from it. The host and the set engine edit the fields directly. The class is
// also the factory of destinations: OpenStorage makes the destination of the storage type (from
// the table of makers in storage/storagefactory.h) and opens it.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "engine/setrecords.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/wintypes.h"
#include "net/netrecords.h"
#include "storage/storagehost.h"

class CDirInfo;
class CBackupStorage;
class CFileToBackupInfo;

// The tape part of a destination description.
class CUSTREL_API CTapeDeviceInfo {
 public:
  // The three texts empty; the numbers are set by CBackupStorageInfo's constructor.
  CTapeDeviceInfo();
  CTapeDeviceInfo(const CTapeDeviceInfo &other);
  CTapeDeviceInfo &operator=(const CTapeDeviceInfo &other);
  ~CTapeDeviceInfo();

  KString DeviceName;         // the tape unit, or the name under which a remote computer shares it
  int EraseBeforeBackup = 0;  // erase and label the tape before the first archive
  KString Host;               // empty for a unit of this machine
  int Port = 0;               // the port of the tape-sharing server; 0xAC864801 takes no lock
  KString Password;           // the password of a shared unit
};

// One tape unit of the machine, as the list of available units shows it: its title and the name
// by which it is reached ("ASPI:" and the title for a unit of the SCSI transport).
class CUSTREL_API CTapeUnitInfo {
 public:
  CTapeUnitInfo();
  CTapeUnitInfo(const CTapeUnitInfo &other);
  CTapeUnitInfo &operator=(const CTapeUnitInfo &other);
  ~CTapeUnitInfo();

  KString Title;
  KString Port;
};

class CUSTREL_API CBackupStorageInfo {
 public:
  // The kinds of destination.
  enum CStorageType : int {
    STORAGE_NONE = 0,  // the set keeps its archives locally
    STORAGE_DISK = 1,  // folder or CD/DVD writer
    STORAGE_TAPE = 2,  // network tape when a tape host is given, else a local unit
    STORAGE_FTP = 3,   // FTP, or a cloud storage chosen by the server text's prefix
    STORAGE_UNUSED = 4,
    STORAGE_SMTP = 5,
    STORAGE_SYSMAIL = 6,
    STORAGE_COPY = 7,
    STORAGE_FTP_COPY = 8,
  };

  // The folder below an FTP home that the FTP destinations keep their files in.
  enum CFTPHomeType : int {
    FTP_HOME_ROOT = 0,
    FTP_HOME_DEFAULT = 1,  // as FTP_HOME_HOTCOPY
    FTP_HOME_OV = 2,       // "ov"
    FTP_HOME_HOTCOPY = 3,  // "hotcopy"
  };

  static const KString STORAGE_PREFIX_AMAZON;  // "aws://"
  static const KString STORAGE_PREFIX_AZURE;   // "azu://"
  static const KString STORAGE_PREFIX_GOOGLE;  // "gs://"

  // Type 1, hardware compression on, ports 25, 110, 21 and 5370, no owner, nothing opened.
  CBackupStorageInfo();
  // Copies every setting and the owner's host; a copy has no opened destination, and assignment
  // keeps the target's own.
  CBackupStorageInfo(const CBackupStorageInfo &other);
  CBackupStorageInfo &operator=(const CBackupStorageInfo &other);
  // Closes the opened destination.
  virtual ~CBackupStorageInfo();

  // Records the owning set (its host, CDirInfo::GetStorageHost) and forgets the opened
  // destination (without closing it). Defined on the engine's floor, which knows the set
  // (engine/setstoragehost.cpp).
  void AssociateBackupSet(CDirInfo *set);
  // The owning set, or null (also under a host that stands in for a set).
  CDirInfo *GetBackupSet() const { return m_pHost != nullptr ? m_pHost->GetBackupSet() : nullptr; }
  // What the destinations see of the owning set; null without one.
  IBackupStorageHost *GetStorageHost() const { return m_pHost; }
  // Binds the description to the host of a set (null: none) and leaves the opened destination
  // as it is.
  void SetStorageHost(IBackupStorageHost *host) { m_pHost = host; }
  // The opened destination, or null.
  CBackupStorage *GetStorage() const { return m_pStorage; }
  // Closes what was open, makes the destination of the storage type, opens a dial-up line for a
  // network destination and opens the destination: the opened destination, or null with the
  // reasons appended ("Storage isn't configured to be opened.", "Unknown storage type - %d.
  // Contact support!", the dial-up text or the destination's own reasons).
  CBackupStorage *OpenStorage(KStringArray &errors);
  // Closes (when it reports itself opened), hangs up and destroys the opened destination;
  // nothing happens when none is open.
  void CloseStorage();
  // Runs the once-per-process main-thread work of this description's kind of destination.
  void DoMainThreadInitialization();

  // Nonzero when the storage type is not 0.
  int IsRemoteStorage() const;
  // Whether the description is complete enough to be opened: 1 and 7 a folder holding a '\';
  // 2 a tape unit name; 3 and 8 a complete FTP log-on; 5 an SMTP server and recipients; 6
  // system-mail recipients; any other type 0.
  int IsNeedSend() const;
  // IsNeedSend() for type 3.
  int IsNeedFTPSend() const;

  // The host program's folder (its parent when the program lies in a "bin" folder), then the
  // subfolder, with a final '\'; made when missing.
  static KString GetLocalStorageFolder(const char16_t *subFolder);

  // One storage-catalog line: "%I64u&%I64u&%u&%u&%s", and "<|>" with the extra text when it is
  // not empty.
  static KString FormatCatalogFileLine(uint64_t modified, uint64_t length, DWORD attributes2,
                                       DWORD attributes, const char16_t *name,
                                       const char16_t *extra);
  // The line of a file chosen for backup under the given name; empty for a null record.
  static KString FormatCatalogFileLine(CFileToBackupInfo *file, const char16_t *name);

  // The machine's tape units: every sequential-access unit of the SCSI unit manager's scan, in
  // its order, once per port (compared without regard to case). Always 1; the list is emptied
  // first and stays empty without a transport.
  static int GetListOfAvailableTapeDevices(ClassLinkList2<CTapeUnitInfo> &list);
  static void FreeListOfTapeDevices(ClassLinkList2<CTapeUnitInfo> &list);
  // The port of the unit whose title equals the given one without regard to case; empty when
  // none does.
  static KString GetTapeDevicePortByTitle(const char16_t *title);

  CStorageType StorageType;
  CSecurityInfo Security;
  KString ArchiveFileName;  // a file-name text kept and copied with the description
  int HardwareCompression;  // handed to the opened destination
  CDiskDeviceInfo DiskDevice;
  CSMTPMailInfo Mail;
  CFTPclient::CLogonInfo FTPLogon;
  CEmailSystemBuiltInInfo SystemMail;
  CTapeDeviceInfo Tape;

 protected:
  IBackupStorageHost *m_pHost;  // the owning set's host; not owned
  CBackupStorage *m_pStorage;   // the destination opened from this description; owned

 private:
  // The factory: a new destination of the storage type, or null for a type without one.
  CBackupStorage *CreateStorage();
};
