// The mailbox connector's speed: the dumped-message database of a differential run (the previous
// file's index loaded store by store, one lookup per message, the deletions asked for, the new
// file written), which should grow linearly with the messages; and the message files that the
// folder walk builds from a mailbox of the fixture-backed provider (messages per second).
//   CUSTREL_MAILBOX_BENCH_MESSAGES  messages of the database, over 100 stores (100,000)
//   CUSTREL_MAILBOX_BENCH_FILES     messages of the walked mailbox (2,000)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "connectors/exchangedump.h"
#include "connectors/mailbox/mapihelpers.h"
#include "connectors/mapimessagedb.h"
#include "foundation/coding.h"
#include "foundation/platform/mapi.h"
#include "foundation/strconv.h"
#include "tests/connectors/mailbox/mailbox_storage.h"
#include "tests/support/test_stores.h"

namespace {

namespace pf = custrel::platform;

// Times two parts of a mailbox backup. The first benchmark fills a message database over a fixed
// set of stores, then repeats runs against it in which no message may count as changed or deleted.
// The second loads a generated text mailbox into the fixture provider and walks it into a storage
// that keeps totals alone. Both build their messages from index numbers, so a message has the same
// key on every run, and both check the outcome inside the loop and skip with an error when it is
// off. The walk needs settings, provider, session and store in that order.
constexpr size_t kStores = 100;

// 65001 is the UTF-8 code page, so the bytes of the path are read as UTF-8.
KString Wide(const std::string &path) {
  return KString(CImmutableUNICODEString(path.c_str(), 65001));
}

// The three properties of a message: a 16-byte record key made of its store and number.
struct CMessageProps {
  CMessageProps() { std::memset(props, 0, sizeof props); }
  void Set(size_t store, size_t message) {
    // Eight characters, "record-k", go in without a terminator. The store number takes bytes 8 to
    // 11 and the message number bytes 12 to 15, so each pair has a key of its own.
    std::memcpy(key, "record-key", 8);
    custrel::Put32(key + 8, static_cast<uint32_t>(store));
    custrel::Put32(key + 12, static_cast<uint32_t>(message));
    props[0].ulPropTag = PR_RECORD_KEY;
    // The property points at this object's own key. The next Set changes the bytes behind it, and
    // a copy of the object would still point at the key of the first.
    props[0].Value.bin = SBinary{16, key};
    props[1].ulPropTag = PR_MESSAGE_SIZE;
    // Sizes run from 1000 to 5999: message 5001 gets 1001.
    props[1].Value.ul = static_cast<ULONG>(1000 + message % 5000);
    props[2].ulPropTag = PR_LAST_MODIFICATION_TIME;
    // Size and time depend on the message number alone, so the run that fills the previous file
    // and the timed run hand over equal values. A value that varied between calls would break the
    // "unchanged" check.
    props[2].Value.ft = FILETIME{static_cast<DWORD>(message * 7919), 0x01D9};
  }
  BYTE key[16] = {};
  SPropValue props[3];
};

CDynamicMemoryBlock StoreId(size_t store) {
  char id[32];
  std::snprintf(id, sizeof id, "store-record-key-%03zu", store);
  CDynamicMemoryBlock block;
  // The length leaves out the terminator: store 7 gives the 20 bytes of "store-record-key-007".
  block.Append(id, static_cast<DWORD>(std::strlen(id)));
  return block;
}

// A previous file of the messages over the stores, made once per size.
const std::string &PreviousFile(custrel_bench::CBenchFolder &folder, size_t messages) {
  // Entries are found by size alone, so every call must pass the same folder. A std::map does not
  // move its entries, so a returned reference stays valid when another size is added.
  static std::map<size_t, std::string> made;
  auto it = made.find(messages);
  if (it != made.end()) return it->second;
  const std::string path = folder.File("previous-" + std::to_string(messages) + ".db");
  const std::string written = path + ".new";
  {
    CMAPIMessageDatabase database(0, nullptr, Wide(written));
    CMessageProps message;
    for (size_t s = 0; s < kStores; ++s) {
      const CDynamicMemoryBlock store = StoreId(s);
      for (size_t m = 0; m < messages / kStores; ++m) {
        message.Set(s, m);
        database.CheckMessage(store, message.props, 0);
        // Each message is checked first and then reported as written, under the same store and
        // record key. The timed run makes no such call, because it expects nothing to be saved.
        database.MessageWritten(store, message.props[0].Value.bin);
      }
    }
    // The final name appears only after a successful Close. The path is recorded and returned
    // either way, so the caller has to test that the database opens.
    if (database.Close() == 1) std::rename(written.c_str(), path.c_str());
  }
  return made.emplace(messages, path).first->second;
}

// A differential run over unchanged stores: every message looked up and carried over.
void BM_MessageDatabaseRun(benchmark::State &state) {
  // Static, because the function is entered for more than one size and PreviousFile remembers
  // paths inside this folder.
  static custrel_bench::CBenchFolder folder("custrel_mailbox_bench");
  const size_t messages = static_cast<size_t>(state.range(0));
  const std::string &previous = PreviousFile(folder, messages);
  const std::string fresh = folder.File("fresh.db");
  std::vector<CDynamicMemoryBlock> stores;
  for (size_t s = 0; s < kStores; ++s) stores.push_back(StoreId(s));
  CMessageProps message;
  for (auto _ : state) {
    // Opening the previous file and closing the new one are inside the timed loop, so their cost
    // is part of the figure.
    CMAPIMessageDatabase database(1, Wide(previous), Wide(fresh));
    if (!database.IsOK()) {
      state.SkipWithError("the previous file cannot be read");
      return;
    }
    size_t saved = 0, deleted = 0;
    for (size_t s = 0; s < kStores; ++s) {
      for (size_t m = 0; m < messages / kStores; ++m) {
        message.Set(s, m);
        // CheckMessage gives 0 for a message that need not be saved, so the sum stays 0 when all
        // are unchanged.
        saved += static_cast<size_t>(database.CheckMessage(stores[s], message.props, 0));
      }
      // Asked once the store's messages have all been looked up. The lambda captures nothing, so
      // that it converts to a plain function pointer, and the counter travels through the context
      // argument.
      database.FindStore(
          stores[s], [](const BYTE *, ULONG, void *c) { ++*static_cast<size_t *>(c); }, &deleted);
    }
    if (database.Close() != 1 || saved != 0 || deleted != 0) {
      state.SkipWithError("the run did not find every message unchanged");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messages));
  state.SetComplexityN(static_cast<int64_t>(messages));
}
// Must stand above the registration: both are initialised in order of definition, and the
// arguments are computed from this value.
const int64_t kMessages =
    static_cast<int64_t>(custrel_bench::EnvSize("CUSTREL_MAILBOX_BENCH_MESSAGES", 100000));
// Two sizes give the linear fit something to compare, by default 10,000 and 100,000. The lower
// bound keeps at least one message per store: a setting of 500 gives 100 and 500, not 50 and 500.
BENCHMARK(BM_MessageDatabaseRun)
    ->Arg(std::max<int64_t>(kMessages / 10, kStores))
    ->Arg(std::max<int64_t>(kMessages, kStores))
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// A storage that only counts what the walk hands it.
class CCountingStorage : public IExchangeMailboxStorage {
 public:
  CCountingStorage() : IExchangeMailboxStorage(nullptr, nullptr) {}
  virtual ~CCountingStorage() = default;
  int WriteFolder(IMAPIFolder *, const char16_t *, CDynamicMemoryBlock &) override { return 1; }
  // Marks the message as started before anything can fail, then takes its size from Stat.
  // STATFLAG_NONAME leaves out the name, which the caller would otherwise have to free. A null or
  // unreadable message returns 0 and is not counted.
  int WriteMessage(ILockBytes *bytes, const char16_t *, SBinary *, int &started) override {
    started = 1;
    STATSTG statistics;
    if (bytes == nullptr || FAILED(bytes->Stat(&statistics, STATFLAG_NONAME))) return 0;
    ++m_Messages;
    m_Bytes += statistics.cbSize.QuadPart;
    return 1;
  }
  int CloseMailbox() override { return 1; }
  int SetStoreId(const BYTE *, ULONG) override { return 1; }
  // Answers 1 for every message so that the walk hands each one over; the benchmark relies on this
  // when it compares m_Messages with the size of the mailbox.
  int CheckMessage(SPropValue *&, int) override { return 1; }
  int FindStore(void (*)(const BYTE *, ULONG, void *), void *) override { return 1; }
  size_t m_Messages = 0;
  uint64_t m_Bytes = 0;
};

class CQuietCallback : public CExchangeDumpAPI::CCallbackInfo {
 public:
  CQuietCallback() : CCallbackInfo(nullptr, nullptr, nullptr) {}
  IExchangeMailboxStorage *OpenMailBox(const char16_t *, const char16_t *) override {
    return nullptr;
  }
  // Counts the report and lets the walk go on. One callback serves all iterations, so a single
  // report fails the run.
  int ReportError(int, long, const char16_t *) override {
    ++m_Reports;
    return 1;
  }
  int IsTimeLimitReached() override { return 0; }
  int m_Reports = 0;
};

class CWalk : public CExchangeDumpAPI {
 public:
  explicit CWalk(IMAPISession *session, CCallbackInfo *callback)
      : CExchangeDumpAPI(session, nullptr, callback, nullptr, nullptr) {}
  using CExchangeDumpAPI::DumpMAPIFolder;
};

// A mailbox of ordinary mail: a body of about 2 KB, two recipients and a 2 KB attachment each.
std::string Mailbox(size_t messages) {
  std::string body, attachment;
  for (int i = 0; i < 40; ++i) body += "Line " + std::to_string(i) + " of the weekly figures.%n";
  // 7 and 16 share no factor, so the digits go through all sixteen values: 0, 7, E, 5, C and so
  // on. The 4096 hex digits stand for 2048 bytes.
  for (int i = 0; i < 4096; ++i) attachment += "0123456789ABCDEF"[(i * 7) % 16];
  std::string text =
      "profile\tBackup\nhomemta\t/o=Org/cn=SRV1/cn=Microsoft MTA\n"
      "mailbox\tAnn\t/o=Org/cn=ann\t5101\nfolder\t\\Inbox\n";
  for (size_t m = 0; m < messages; ++m) {
    char key[24];
    // Eight hex digits, different for each message: number 255 becomes 000000FF.
    std::snprintf(key, sizeof key, "%08zX", m);
    text += std::string("message\t") + key + "\nprop\t0037001F\tReport " + std::to_string(m) +
            "\nprop\t1000001F\t" + body +
            "\nprop\t001A001F\tIPM.Note\nprop\t0E080003\t9000\n"
            "prop\t30080040\t133000000000000000\n"
            "recipient\nprop\t3001001F\tBob\nprop\t3003001F\tbob@example.com\n"
            "prop\t3002001F\tSMTP\nprop\t0C150003\t1\n"
            "recipient\nprop\t3001001F\tCarol\nprop\t3003001F\tcarol@example.com\n"
            "prop\t3002001F\tSMTP\nprop\t0C150003\t2\n"
            "attachment\nprop\t3707001F\tfigures.bin\nprop\t37010102\t" +
            attachment + "\n";
  }
  return text;
}

template <class F>
F Control(const char *name) {
  void *symbol = pf::MAPIProviderSymbol(name);
  F f = nullptr;
  // The bytes are copied because a cast from an object pointer to a function pointer is not
  // portable C++. Nothing checks the signature, so F must match the symbol; a missing symbol gives
  // null.
  if (symbol != nullptr) std::memcpy(&f, &symbol, sizeof f);
  return f;
}

void BM_MessageFiles(benchmark::State &state) {
  custrel_bench::CBenchFolder folder("custrel_mailbox_bench");
  custrel_test::UseOwnStores("mailbox-bench", folder.File("registry"));
  custrel_test::MakeSettings();
  // The provider file has to be set before the first MAPI call below.
  pConfDB->SetValue(u"MAPIProviderFile", Wide(CUSTREL_MAPI_FIXTURE_FILE));
  KStringArray profiles;
  CExchangeDumpAPI::GetMAPIProfiles(profiles);
  auto load = Control<int (*)(const char *)>("CustrelMAPIFixtureLoad");
  const size_t messages = custrel_bench::EnvSize("CUSTREL_MAILBOX_BENCH_FILES", 2000);
  IMAPISession *session = nullptr;
  // The null test comes first, so a missing control function is never called. The profile name,
  // and the server and mailbox names used below, must match the text that Mailbox writes.
  if (load == nullptr || load(Mailbox(messages).c_str()) != 1 ||
      CExchangeDumpAPI::OpenMAPISessionProfileWithInit(u"Backup", session) != 0) {
    state.SkipWithError("the fixture-backed provider cannot be loaded");
  } else {
    IMsgStore *server = custrel_test::PrivateStore(session);
    IMsgStore *store = nullptr;
    if (OpenMailboxStore(session, server, "/o=Org/cn=SRV1", "/o=Org/cn=ann", &store) != S_OK) {
      state.SkipWithError("the mailbox cannot be opened");
    } else {
      CQuietCallback callback;
      CWalk walk(session, &callback);
      uint64_t bytes = 0;
      for (auto _ : state) {
        // A new storage for each walk, so its count starts at zero and must equal the mailbox
        // exactly.
        CCountingStorage storage;
        if (walk.DumpMAPIFolder(store, nullptr, 0, &storage) != 0 ||
            storage.m_Messages != messages || callback.m_Reports != 0) {
          state.SkipWithError("the walk did not save every message");
          break;
        }
        bytes += storage.m_Bytes;
      }
      state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messages));
      state.SetBytesProcessed(static_cast<int64_t>(bytes));
    }
    // Released in the reverse order of opening: the mailbox, the server's store, then the session
    // they came from.
    pf::UlRelease(store);
    pf::UlRelease(server);
    CExchangeDumpAPI::CloseMAPISessionProfile(session);
  }
  if (load != nullptr) load("");
  custrel_test::DeleteSettings();
  custrel_test::ReleaseOwnStores();
}
BENCHMARK(BM_MessageFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
