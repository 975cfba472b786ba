// CBackupStorageInfo: the description of a set's destination (its kind, folder, account, mail
// and tape settings and the options every kind shares), the set that owns it and the destination
// opened from it. The host and the set engine edit the fields directly.
#pragma once

#include "custrel_export.h"
#include "net/netrecords.h"
#include "engine/setrecords.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/wintypes.h"

class CDirInfo;
class CBackupStorage;

// The tape part of a destination description.
class CUSTREL_API CTapeDeviceInfo {
 public:
  KString DeviceName;        // the tape unit, or the name under which a remote computer shares it
  int EraseBeforeBackup = 0;
  KString Host;              // empty for a unit of this machine
  int Port = 0;              // the port of the tape-sharing server
  KString Password;          // the password of a shared unit
};

class CUSTREL_API CBackupStorageInfo {
 public:
  // The kinds of destination.
  enum CStorageType : int {
    STORAGE_NONE = 0,      // the set keeps its archives locally
    STORAGE_DISK = 1,      // folder or CD/DVD writer
    STORAGE_TAPE = 2,
    STORAGE_FTP = 3,       // FTP, or a cloud storage chosen by the server text's prefix
    STORAGE_UNUSED = 4,
    STORAGE_SMTP = 5,
    STORAGE_SYSMAIL = 6,
    STORAGE_COPY = 7,
    STORAGE_FTP_COPY = 8,
  };

  static const KString STORAGE_PREFIX_AMAZON;  // "aws://"
  static const KString STORAGE_PREFIX_AZURE;   // "azu://"
  static const KString STORAGE_PREFIX_GOOGLE;  // "gs://"

  // Type 1, hardware compression on, ports 25, 110, 21 and 5370, no owner, nothing opened.
  CBackupStorageInfo();
  // Copies every setting and the owner; a copy has no opened destination, and assignment keeps
  // the target's own.
  CBackupStorageInfo(const CBackupStorageInfo &other);
  CBackupStorageInfo &operator=(const CBackupStorageInfo &other);
  // Closes the opened destination.
  virtual ~CBackupStorageInfo();

  // Records the owning set and forgets the opened destination (without closing it).
  void AssociateBackupSet(CDirInfo *set);
  CDirInfo *GetBackupSet() const { return m_pBackupSet; }
  // The opened destination, or null.
  CBackupStorage *GetStorage() const { return m_pStorage; }
  // Closes what was open, makes the destination of the storage type and opens it: the opened
  // destination, or null with the reasons appended (a description not complete enough to be
  // opened, a type without a destination, or the destination's own reasons).
  CBackupStorage *OpenStorage(KStringArray &errors);
  // Closes and destroys the opened destination; nothing happens when none is open.
  void CloseStorage();

  // Nonzero when the storage type is not 0.
  int IsRemoteStorage() const;
  // Whether the description is complete enough to be opened: 1 and 7 a folder holding a '\';
  // 2 a tape unit name; 3 and 8 a complete FTP log-on; 5 an SMTP server and recipients; 6
  // system-mail recipients; any other type 0.
  int IsNeedSend() const;
  // IsNeedSend() for type 3.
  int IsNeedFTPSend() const;

  CStorageType StorageType;
  CSecurityInfo Security;
  KString ArchiveFileName;  // the set's main archive name
  int HardwareCompression;
  CDiskDeviceInfo DiskDevice;
  CSMTPMailInfo Mail;
  CFTPclient::CLogonInfo FTPLogon;
  CEmailSystemBuiltInInfo SystemMail;
  CTapeDeviceInfo Tape;

 protected:
  // The set re-establishes its ownership after copying into its description.
  friend class CDirInfo;

  CDirInfo *m_pBackupSet;     // not owned
  CBackupStorage *m_pStorage; // the destination opened from this description
};
