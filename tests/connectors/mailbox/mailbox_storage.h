// A storage object of one mailbox for the walk's tests: it keeps every folder (path and
// permission list) and every message file (written to a folder of the test), asks the message
// database when one is given, and records the deletions that the database reports.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "connectors/exchangedump.h"
#include "connectors/mapimessagedb.h"
#include "foundation/coding.h"
#include "foundation/platform/mapi.h"
#include "tests/support/text_tools.h"

namespace custrel_test {

// The path is UTF-8; the permission list is kept as the raw bytes the walk handed over, zeros
// included.
struct SavedFolder {
  std::string path;
  std::string permissions;
};

struct SavedMessage {
  std::string subject;
  std::string recordKey;  // hex, empty for none
  std::string file;       // where its bytes went
};

// The private information store from the session's store table.
inline IMsgStore *PrivateStore(IMAPISession *session) {
  namespace pf = custrel::platform;
  // Returns null when the table cannot be had or no row matches. A store that is returned belongs
  // to the caller, who releases it.
  IMAPITable *table = nullptr;
  if (FAILED(session->GetMsgStoresTable(0, &table))) return nullptr;
  SRowSet *rows = nullptr;
  pf::HrQueryAllRows(table, nullptr, nullptr, nullptr, 0, &rows);
  table->Release();
  IMsgStore *store = nullptr;
  for (ULONG i = 0; rows != nullptr && i < rows->cRows; ++i) {
    const SRow &row = rows->aRow[i];
    const SPropValue *id = pf::PpropFindProp(row.lpProps, row.cValues, PR_ENTRYID);
    const SPropValue *provider = pf::PpropFindProp(row.lpProps, row.cValues, PR_MDB_PROVIDER);
    // The first byte of the provider's id is enough here to tell the private store from the
    // others.
    if (id != nullptr && provider != nullptr && provider->Value.bin.lpb[0] == 0x54)
      session->OpenMsgStore(0, id->Value.bin.cb, reinterpret_cast<ENTRYID *>(id->Value.bin.lpb),
                            nullptr, MDB_NO_DIALOG | MAPI_BEST_ACCESS, &store);
  }
  // The rows can go only now, because the entry id passed to OpenMsgStore points into them.
  pf::FreeProws(rows);
  return store;
}

// A null text becomes an empty string, so callers can pass on optional texts unchecked.
inline std::string Utf8(const char16_t *text) {
  return custrel::Utf16ToUtf8(text != nullptr ? text : u"", custrel::LoneSurrogates::kKeep);
}

class TestMailboxStorage : public IExchangeMailboxStorage {
 public:
  // The database may be null. The folder is held by reference and has to outlive this object.
  TestMailboxStorage(const TextTempFolder &folder, CMAPIMessageDatabase *database)
      : IExchangeMailboxStorage(nullptr, database), m_Folder(folder) {}
  virtual ~TestMailboxStorage() = default;

  int WriteFolder(IMAPIFolder *, const char16_t *path, CDynamicMemoryBlock &list) override {
    // The answer 0 means failure, which the walk turns into EXCHANGE_WRITE_FAULT.
    if (m_FailFolders) return 0;
    m_Folders.push_back(SavedFolder{
        Utf8(path), std::string(reinterpret_cast<const char *>(list.GetData()), list.GetSize())});
    return 1;
  }
  int WriteMessage(ILockBytes *bytes, const char16_t *subject, SBinary *recordKey,
                   int &started) override {
    const std::string key = recordKey != nullptr ? HexBytes(recordKey->lpb, recordKey->cb) : "";
    // A call without bytes reports a deletion: the key alone is noted, no file is written and
    // started stays as it was.
    if (bytes == nullptr) {
      m_Deleted.push_back(key);
      return 1;
    }
    // Set before the failure is played, so the caller sees a message that was begun and not
    // finished.
    started = 1;
    if (m_FailMessages) return 0;
    STATSTG statistics;
    // STATFLAG_NONAME leaves the name out, so there is no string to free afterwards.
    bytes->Stat(&statistics, STATFLAG_NONAME);
    std::string data(static_cast<size_t>(statistics.cbSize.QuadPart), '\0');
    ULARGE_INTEGER at;
    at.QuadPart = 0;
    ULONG read = 0;
    bytes->ReadAt(at, data.data(), static_cast<ULONG>(data.size()), &read);
    // The number is that of the messages kept so far. Another storage on the same folder starts
    // again at m0.msg, so a walk's files have to be read before the next walk.
    const std::string file = m_Folder.File("m" + std::to_string(m_Messages.size()) + ".msg");
    WriteBytes(file, data.substr(0, read));
    m_Messages.push_back(SavedMessage{Utf8(subject), key, file});
    // The database hears of a message only after its file is written, and only if it has a key to
    // be found by.
    if (m_pDatabase != nullptr && recordKey != nullptr)
      m_pDatabase->MessageWritten(m_StoreId, *recordKey);
    return 1;
  }
  int CloseMailbox() override { return 1; }
  int SetStoreId(const BYTE *bytes, ULONG count) override {
    // Append adds to what is there, so the id of an earlier store is emptied first.
    m_StoreId.SetFilledSize(0);
    return m_StoreId.Append(bytes, count);
  }
  int CheckMessage(SPropValue *&properties, int timeLimitReached) override {
    // Counted before the decision, so refused messages count too. With no database, the answer is
    // 1 to save and 0 once the time limit is reached.
    ++m_Checked;
    if (m_pDatabase == nullptr) return timeLimitReached ? 0 : 1;
    return m_pDatabase->CheckMessage(m_StoreId, properties, timeLimitReached);
  }
  int FindStore(void (*callback)(const BYTE *, ULONG, void *), void *context) override {
    // Without a database there is nothing to report as deleted: it succeeds and the callback is
    // not called.
    return m_pDatabase != nullptr ? m_pDatabase->FindStore(m_StoreId, callback, context) : 1;
  }

  const TextTempFolder &m_Folder;
  CDynamicMemoryBlock m_StoreId;
  std::vector<SavedFolder> m_Folders;
  std::vector<SavedMessage> m_Messages;
  std::vector<std::string> m_Deleted;
  int m_Checked = 0;
  bool m_FailFolders = false;
  bool m_FailMessages = false;
};

// The callback of a walk: it records the reports and answers as told.
class TestCallback : public CExchangeDumpAPI::CCallbackInfo {
 public:
  TestCallback() : CCallbackInfo(nullptr, nullptr, nullptr) {}
  // The tests hand their storage to DumpMAPIFolder themselves, so none is opened here.
  IExchangeMailboxStorage *OpenMailBox(const char16_t *, const char16_t *) override {
    return nullptr;
  }
  int ReportError(int kind, long result, const char16_t *text) override {
    // Only the numbers go through the buffer; the text is added afterwards, so a long path is not
    // cut. Where long has 64 bits, the mask keeps a negative result at eight digits: 80004005, not
    // FFFFFFFF80004005.
    char line[64];
    std::snprintf(line, sizeof line, "%d %08lX ", kind,
                  static_cast<unsigned long>(result) & 0xFFFFFFFFul);
    m_Reports.push_back(line + Utf8(text));
    return m_Answer;
  }
  int IsTimeLimitReached() override { return m_TimeUp; }

  std::vector<std::string> m_Reports;
  int m_Answer = 1;
  int m_TimeUp = 0;
};

// The walk itself, opened for the tests.
class TestDump : public CExchangeDumpAPI {
 public:
  // The base gets this as the context for Log while m_Log does not exist yet, so Log may be called
  // only after construction.
  TestDump(IMAPISession *session, CCallbackInfo *callback)
      : CExchangeDumpAPI(session, nullptr, callback, Log, this) {}
  using CExchangeDumpAPI::DumpMAPIFolder;
  static void Log(long result, const char16_t *where, const char16_t *text, void *context) {
    // One line per entry, such as "29 CallbackInfo->SaveFolder \Top of Information Store": the
    // result in decimal, the place and the text.
    static_cast<TestDump *>(context)->m_Log.push_back(std::to_string(result) + " " + Utf8(where) +
                                                      " " + Utf8(text));
  }
  std::vector<std::string> m_Log;
};

}  // namespace custrel_test
