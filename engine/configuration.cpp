/*
 * Loads and saves the program's settings as a compressed text in which a value is known only by
 * its line number. Loading unpacks the file under the configuration lock, splits the text at line
 * feeds and gives the parts to SetInfo, which takes those that begin with an equals sign. Saving
 * writes the lines in the same order and compresses them through a temporary file. The reader and
 * the writer share no table of positions, so a line moved in one must be moved in the other too.
 */
#include "engine/configuration.h"

#include <vector>

#include "archive/compress.h"
#include "engine/configurationlock.h"
#include "engine/engine_text.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/memblock.h"
#include "foundation/platform/privatefile.h"
#include "foundation/settings.h"
#include "foundation/strconv.h"

using custrel::engine::HasLineBreak;
using custrel::engine::LeadingNumber;

const char16_t CConfigurationInfo::kHeader[] = u"[DefaultConfiguration]";

// The program's configuration, held by CCustrelState (foundation) but made here, with its type.
// The configuration file is still unnamed at load, so it starts with its defaults.
CConfigurationInfo CCustrelState::confInfo;

namespace {

// Null means the configured file. An empty but non-null name stays empty, and both Load and
// SaveFileContentAs then return 0.
KString ConfigPath(const char16_t *file) {
  return file != nullptr ? KString(file) : CCustrelState::GetConfigFile();
}

// The text split at line feeds (a text ending in a line feed gives an empty last part).
std::vector<KString> SplitAtLineFeeds(const KString &text) {
  // The result always has at least one part, since the final zero also closes a part: "a\n\nb"
  // gives "a", "" and "b", and an empty text gives one empty part. The parts are copies and do not
  // depend on the text afterwards.
  std::vector<KString> parts;
  const char16_t *p = text;
  const char16_t *start = p;
  for (;; ++p) {
    if (*p == u'\n' || *p == 0) {
      KString part;
      const int n = static_cast<int>(p - start);
      if (n > 0) {
        char16_t *out = part.GetBufferSetLength(n);
        for (int i = 0; i < n; ++i) out[i] = start[i];
        part.ReleaseBuffer(n);
      }
      parts.push_back(part);
      if (*p == 0) break;
      start = p + 1;
    }
  }
  return parts;
}

}  // namespace

// The lock is made at the first call, and the language makes that happen once even when several
// threads arrive together. Callers elsewhere thus need not care about the order in which global
// objects are constructed.
CLockSemaphore &custrel::engine::ConfigurationLock() {
  static CLockSemaphore lock(u"OrvantaConfigurationLock", 0);
  return lock;
}

CConfigurationInfo::CConfigurationInfo() { Init(); }

CConfigurationInfo::~CConfigurationInfo() = default;

// Each group is replaced by a fresh object before its numbers are set, so a field not named here
// takes what its own type gives it.
void CConfigurationInfo::SetDefaults() {
  DialUp = CDialUpConfig();
  DialUp.RedialAttempts = 10;
  DialUp.RedialWait = 5;
  FTPProxy = CFTPclient::CProxyInfo();
  FTPProxy.ProxyPort = 21;
  FTPLogonOption = 1;
  HTTPProxy = CHTTPConnectInfo();
  HTTPProxy.Port = 8080;
  ServiceProvider = CBackupServiceProviderInfo();
  ServiceProvider.Value1 = 2;
  ServiceProvider.Value2 = 21;
  ServiceProvider.Value3 = 0;
  LogDelivery = CLogDeliveryMethodInfo();
  LogDelivery.SystemMailFlags = 0;
  LogDelivery.Mail.SMTPPort = 25;
  LogDelivery.Mail.POPPort = 110;
  LogDelivery.StorageType = -1;
  LogDelivery.MailOnlyOnErrorsOrWarnings = 0;
  LastValue = 0;
}

// The defaults must come first: Load changes only the fields whose lines it finds, and leaves them
// all alone when it fails.
void CConfigurationInfo::Init() {
  SetDefaults();
  Load(nullptr);
}

// A line without the leading equals sign, or a null one, keeps the old value, while a bare "="
// sets the text to empty. "=abc" gives "abc", and further equals signs belong to the value.
void CConfigurationInfo::SetInfo(KString &value, const char16_t *line) {
  if (line != nullptr && line[0] == u'=') value = line + 1;
}

void CConfigurationInfo::SetInfo(int &value, const char16_t *line) {
  if (line != nullptr && line[0] == u'=') value = LeadingNumber(line + 1);
}

// Returns 0 when there is no path, the file cannot be unpacked or memory fails. A text that is too
// short or has another header returns 1 with the fields unchanged, so 1 does not prove that values
// were read.
int CConfigurationInfo::Load(const char16_t *file) {
  const KString path = ConfigPath(file);
  if (path.IsEmpty()) return 0;
  CDynamicMemoryBlock block;
  {
    // The lock covers only the reading of the file; the parsing below works on this call's own
    // block.
    CLockGuard<CLockSemaphore> guard(custrel::engine::ConfigurationLock());
    if (UnCompressData(path, block) == 0) return 0;
  }
  // Appends the single zero byte of the empty literal, so that the data ends as a C string before
  // it is converted.
  if (block.Append("", 1) == 0) return 0;
  const KString text =
      KString::GetStringFromANSI(reinterpret_cast<const char *>(block.GetData()), 0);
  std::vector<KString> parts = SplitAtLineFeeds(text);
  // The fixed reads below go up to lines[27], which is parts[28], so 29 parts are the least that
  // keeps them inside the vector.
  if (parts.size() < 29) return 1;
  if (!(parts[0] == kHeader)) return 1;
  // lines[n] is line n + 2 of the file.
  const KString *lines = parts.data() + 1;
  const size_t count = parts.size() - 1;
  SetInfo(DialUp.EntryName, lines[9]);
  SetInfo(DialUp.UserName, lines[10]);
  SetInfo(DialUp.Password, lines[11]);
  SetInfo(HTTPProxy.Address, lines[12]);
  SetInfo(HTTPProxy.Port, lines[13]);
  SetInfo(HTTPProxy.User, lines[14]);
  SetInfo(HTTPProxy.Password, lines[15]);
  SetInfo(FTPProxy.ProxyHost, lines[16]);
  SetInfo(FTPProxy.ProxyPort, lines[17]);
  SetInfo(FTPProxy.ProxyType, lines[18]);
  SetInfo(FTPProxy.ProxyUser, lines[19]);
  SetInfo(FTPProxy.ProxyPassword, lines[20]);
  SetInfo(ServiceProvider.Value1, lines[21]);
  SetInfo(ServiceProvider.Text2, lines[22]);
  SetInfo(ServiceProvider.Text3, lines[23]);
  SetInfo(ServiceProvider.Text4, lines[24]);
  SetInfo(ServiceProvider.Text5, lines[25]);
  SetInfo(ServiceProvider.Value2, lines[26]);
  SetInfo(ServiceProvider.Value3, lines[27]);
  // Later values are taken only when the file reaches their lines.
  auto line = [&](int number) -> const char16_t * {
    const size_t i = static_cast<size_t>(number - 2);
    return i < count ? static_cast<const char16_t *>(lines[i]) : nullptr;
  };
  SetInfo(LogDelivery.Mail.Recipients, line(32));
  SetInfo(LogDelivery.Mail.SMTPServer, line(33));
  SetInfo(LogDelivery.Mail.SMTPPort, line(34));
  SetInfo(LogDelivery.Mail.POPServer, line(35));
  SetInfo(LogDelivery.Mail.POPPort, line(36));
  SetInfo(LogDelivery.Mail.POPUser, line(37));
  SetInfo(LogDelivery.Mail.POPPassword, line(38));
  SetInfo(LogDelivery.SystemMailRecipients, line(40));
  SetInfo(LogDelivery.StorageType, line(41));
  SetInfo(LogDelivery.MailOnlyOnErrorsOrWarnings, line(42));
  SetInfo(ServiceProvider.Text1, line(43));
  SetInfo(FTPLogonOption, line(44));
  SetInfo(LastValue, line(46));
  return 1;
}

// The order of the calls is the file format. A value that is no longer needed must leave a
// placeholder, or every later value moves up a line. The text has 46 lines, each closed by a line
// feed, so Load sees 47 parts, the last one empty.
KString CConfigurationInfo::GetFileContext() const {
  KString text(kHeader);
  text += u"\n";
  auto add = [&text](const char16_t *value) {
    // The sign is written for an empty value too, so that loading clears the field instead of
    // keeping its default.
    text += u"=";
    text += value;
    text += u"\n";
  };
  auto addInt = [&add](int value) {
    KString number;
    number.Format(u"%d", value);
    add(number);
  };
  // Lines 2 to 10: places kept empty.
  add(u"");
  add(u"");
  add(u"");
  addInt(0);
  add(u"");
  add(u"");
  addInt(0);
  addInt(0);
  addInt(0);
  add(DialUp.EntryName);                           // 11
  add(DialUp.UserName);                            // 12
  add(DialUp.Password);                            // 13
  add(HTTPProxy.Address);                          // 14
  addInt(HTTPProxy.Port);                          // 15
  add(HTTPProxy.User);                             // 16
  add(HTTPProxy.Password);                         // 17
  add(FTPProxy.ProxyHost);                         // 18
  addInt(FTPProxy.ProxyPort);                      // 19
  add(FTPProxy.ProxyType);                         // 20
  add(FTPProxy.ProxyUser);                         // 21
  add(FTPProxy.ProxyPassword);                     // 22
  addInt(ServiceProvider.Value1);                  // 23
  add(ServiceProvider.Text2);                      // 24
  add(ServiceProvider.Text3);                      // 25
  add(ServiceProvider.Text4);                      // 26
  add(ServiceProvider.Text5);                      // 27
  addInt(ServiceProvider.Value2);                  // 28
  addInt(ServiceProvider.Value3);                  // 29
  addInt(0);                                       // 30
  add(u"");                                        // 31
  add(LogDelivery.Mail.Recipients);                // 32
  add(LogDelivery.Mail.SMTPServer);                // 33
  addInt(LogDelivery.Mail.SMTPPort);               // 34
  add(LogDelivery.Mail.POPServer);                 // 35
  addInt(LogDelivery.Mail.POPPort);                // 36
  add(LogDelivery.Mail.POPUser);                   // 37
  add(LogDelivery.Mail.POPPassword);               // 38
  add(u"");                                        // 39
  add(LogDelivery.SystemMailRecipients);           // 40
  addInt(LogDelivery.StorageType);                 // 41
  addInt(LogDelivery.MailOnlyOnErrorsOrWarnings);  // 42
  add(ServiceProvider.Text1);                      // 43
  addInt(FTPLogonOption);                          // 44
  add(u"");                                        // 45
  addInt(LastValue);                               // 46
  return text;
}

// Gives the name of the first offending text in table order, or an empty string when there is
// none. Numbers are left out because their formatted digits cannot hold a line break. A text field
// added to GetFileContext needs an entry here as well.
KString CConfigurationInfo::FindValueWithLineBreak() const {
  const struct {
    const char16_t *name;
    const KString *value;
  } kTexts[] = {
      {u"dial-up entry", &DialUp.EntryName},
      {u"dial-up user", &DialUp.UserName},
      {u"dial-up password", &DialUp.Password},
      {u"HTTP proxy address", &HTTPProxy.Address},
      {u"HTTP proxy user", &HTTPProxy.User},
      {u"HTTP proxy password", &HTTPProxy.Password},
      {u"FTP proxy host", &FTPProxy.ProxyHost},
      {u"FTP proxy type", &FTPProxy.ProxyType},
      {u"FTP proxy user", &FTPProxy.ProxyUser},
      {u"FTP proxy password", &FTPProxy.ProxyPassword},
      {u"service provider text 1", &ServiceProvider.Text1},
      {u"service provider text 2", &ServiceProvider.Text2},
      {u"service provider text 3", &ServiceProvider.Text3},
      {u"service provider text 4", &ServiceProvider.Text4},
      {u"service provider text 5", &ServiceProvider.Text5},
      {u"log mail recipients", &LogDelivery.Mail.Recipients},
      {u"log SMTP server", &LogDelivery.Mail.SMTPServer},
      {u"log POP3 server", &LogDelivery.Mail.POPServer},
      {u"log POP3 user", &LogDelivery.Mail.POPUser},
      {u"log POP3 password", &LogDelivery.Mail.POPPassword},
      {u"log system-mail recipients", &LogDelivery.SystemMailRecipients},
  };
  for (const auto &entry : kTexts)
    if (HasLineBreak(*entry.value)) return KString(entry.name);
  return KString();
}

int CConfigurationInfo::Save(const char16_t *file) {
  if (!FindValueWithLineBreak().IsEmpty()) return 0;
  const KString path = ConfigPath(file);
  return SaveFileContentAs(GetFileContext(), path);
}

int CConfigurationInfo::SaveFileContentAs(const char16_t *text, const char16_t *file) {
  if (file == nullptr || *file == 0) return 0;
  // Held until the function returns, so no other holder of the lock sees the file half replaced. A
  // caller that already holds it on this thread may still call here.
  CLockGuard<CLockSemaphore> guard(custrel::engine::ConfigurationLock());
  if (custrel::platform::PreparePrivateFolderOf(file) != 0) return 0;
  const KString temporary = GenerateTempFileName();
  if (temporary.IsEmpty()) return 0;
  CDynamicMemoryBlock bytes;
  const CImmutableANSIString ansi(text, 0);
  // An empty text counts as success even if appending it reports 0.
  int ok = bytes.AppendANSIString(ansi.GetData()) != 0 || ansi.GetLength() == 0;
  if (ok) ok = bytes.Save(temporary);
  if (ok) ok = CompressFile(temporary, file, nullptr);
  // Runs whether or not the steps before it succeeded, because the temporary file holds the
  // settings uncompressed.
  CFileAPI::remove_file(temporary);
  if (ok) custrel::platform::SetOwnerOnlyMode(file);
  return ok;
}
