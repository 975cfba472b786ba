// The plain records that a backup set and the program configuration are made of: encryption,
// mail and folder settings of a destination, the database a set backs up, the account of a
// backup service provider and the way session logs are delivered. All fields are public; the
// records copy and assign field by field.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/wintypes.h"

// Encryption settings of a set's archives.
class CUSTREL_API CSecurityInfo {
 public:
  KString KeyName;        // the provider's key or user id
  KString Password;       // the password of the key
  KString PublicKeyRing;  // key-ring files of providers that keep key rings; not stored in the
  KString SecretKeyRing;  // set record
};

// SMTP and POP3 settings.
class CUSTREL_API CSMTPMailInfo {
 public:
  KString SMTPServer;
  KString POPServer;
  int SMTPPort = 25;
  int POPPort = 110;
  KString Recipients;  // separated by ';'
  KString POPUser;     // the account's user name (POP3 log-on and SMTP authentication)
  KString POPPassword;

  // The SMTP server and port are given, and either there is no POP3 server or its user,
  // password and port are given.
  bool IsAllFieldsExist() const {
    if (SMTPServer.IsEmpty() || SMTPPort == 0) return false;
    return POPServer.IsEmpty() || (!POPUser.IsEmpty() && !POPPassword.IsEmpty() && POPPort != 0);
  }
};

// The folder of a disk or CD/DVD destination and its two options.
class CUSTREL_API CDiskDeviceInfo {
 public:
  KString Folder;
  int EraseBeforeBackup = 0;
  int FullSyncOnCopy = 0;  // the copy destination removes copies of files that are gone
};

// The recipients and flags of the system mail client destination.
class CUSTREL_API CEmailSystemBuiltInInfo {
 public:
  KString Recipients;  // separated by ';'
  int Flags = 0;
};

// One database of the machine: its instance or server name and the database type word
// ("ORACLE", "MSSQL", ...). Also the entry of the list of database instances.
class CUSTREL_API CDatabaseDescriptionInfo {
 public:
  KString InstanceName;
  KString DatabaseType;
};

// The account of a backup service provider, kept in the configuration file for the host: five
// texts and three numbers that the engine stores, copies, clears and tests.
class CUSTREL_API CBackupServiceProviderInfo {
 public:
  KString Text1;
  KString Text2;
  KString Text3;
  KString Text4;
  KString Text5;
  int Value1 = 0;
  int Value2 = 0;
  int Value3 = 0;

  // The first, second, third and fifth texts are all given.
  bool IsFilled() const {
    return !Text1.IsEmpty() && !Text2.IsEmpty() && !Text3.IsEmpty() && !Text5.IsEmpty();
  }
  // One of those four texts is empty.
  bool IsEmpty() const { return !IsFilled(); }
  // Empties the first and the fifth text.
  void Clear() {
    Text1.Empty();
    Text5.Empty();
  }
};

// How the log of a session is delivered.
class CUSTREL_API CLogDeliveryMethodInfo {
 public:
  KString SystemMailRecipients;
  int SystemMailFlags = 0;
  CSMTPMailInfo Mail;
  int StorageType = -1;  // the destination kind of the delivery; -1: none configured
  int MailOnlyOnErrorsOrWarnings = 0;
};
