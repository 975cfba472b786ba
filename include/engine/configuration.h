// CConfigurationInfo: the settings that belong to the installation rather than to one set: the
// dial-up line, the FTP and HTTP proxies, the account of a backup service provider and the way
// session logs are delivered. They are kept in the configuration file, compressed ANSI text whose
// first line is "[DefaultConfiguration]" and whose other lines each hold one value behind an '='
// in a fixed order (the position of a line tells which value it is).
#pragma once

#include "custrel_export.h"
#include "engine/setrecords.h"
#include "foundation/kstring.h"
#include "net/netrecords.h"

class CUSTREL_API CConfigurationInfo {
 public:
  // The header line of the file.
  static const char16_t kHeader[];
  // The number of lines of a written file.
  static constexpr int kLineCount = 46;

  // The defaults, then the configuration file chosen by the host.
  CConfigurationInfo();
  CConfigurationInfo(const CConfigurationInfo &other) = default;
  CConfigurationInfo &operator=(const CConfigurationInfo &other) = default;
  virtual ~CConfigurationInfo();

  // Sets the defaults and loads the file chosen by the host.
  void Init();
  // Reads the file (null: the one chosen by the host). 0 when the path is empty or the file
  // cannot be decompressed; 1 otherwise (a file that is too short or lacks the header changes
  // nothing).
  int Load(const char16_t *file);
  // Writes the file (null: the one chosen by the host). 0 when it was not written, also when a
  // value holds a line break (FindValueWithLineBreak).
  int Save(const char16_t *file);
  // The 46 lines of the file as one text.
  KString GetFileContext() const;
  // Writes the text in the ANSI code page, compressed, to the file. 1 on success.
  int SaveFileContentAs(const char16_t *text, const char16_t *file);
  // The name of the first text value that holds a line feed or a carriage return (such a value
  // would shift every later line of the file); empty when there is none.
  KString FindValueWithLineBreak() const;

  CDialUpConfig DialUp;
  CFTPclient::CProxyInfo FTPProxy;
  int FTPLogonOption;  // read by the FTP destination when it logs on
  CHTTPConnectInfo HTTPProxy;
  CBackupServiceProviderInfo ServiceProvider;
  CLogDeliveryMethodInfo LogDelivery;
  int LastValue;

 protected:
  // With a line that begins with '=', the text after it (for a number its leading decimal
  // number, 0 when there is none); any other line leaves the value unchanged.
  static void SetInfo(KString &value, const char16_t *line);
  static void SetInfo(int &value, const char16_t *line);

 private:
  void SetDefaults();
};
