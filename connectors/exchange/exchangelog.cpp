#include "connectors/exchangelog.h"

#include "engine/dirinfo.h"
#include "foundation/fileutil.h"
#include "foundation/settings_internal.h"

namespace {

using custrel::settings::HostValue;

constexpr char16_t kOutputType[] = u"SQL_OUPUT";

struct CErrorText {
  uint32_t Result;
  int Message;
};
constexpr CErrorText kErrorTexts[] = {
    {0x80040115u, 21301},  // MAPI_E_NETWORK_ERROR
    {0xC8000209u, 21287}, {0xC800020Eu, 21286}, {0xC8000230u, 21288}, {0xC8000232u, 21292},
};

bool Same(const char16_t *a, const char16_t *b) { return a != nullptr && KString(a) == b; }

}  // namespace

void WriteExchangeBackupLog(LONG result, const char16_t *where, const char16_t *text,
                            void *context) {
  auto *set = static_cast<CDirInfo *>(context);
  if (set == nullptr) return;
  if (result == 0 && (Same(where, u"HrESEBackupReadFile") || Same(where, u"HrESERestoreWriteFile")))
    return;
  // A warning of a connector's own (the mailbox import's) is a "WARNING" line of its text.
  if (Same(where, u"WARNING")) {
    set->WriteToLog(CDirInfo::WAR_TYPE, text != nullptr ? text : u"");
    return;
  }
  // The line ends where the log's line ends.
  KString line;
  line.Format(u"0x%08X on %s: %s", static_cast<DWORD>(result), where != nullptr ? where : u"",
              text != nullptr ? text : u"");
  set->WriteToLog(kOutputType, line);
}

KString ExchangeBackupGetErrorText(LONG result) {
  const auto code = static_cast<uint32_t>(result);
  for (const CErrorText &entry : kErrorTexts)
    if (entry.Result == code) return HostValue(entry.Message);
  // A Windows error carried in an HRESULT reads as the error itself.
  if ((code & 0xFFFF0000u) == 0x80070000u) return GetSystemErrorText(code & 0xFFFFu);
  return GetSystemErrorText(code);
}
