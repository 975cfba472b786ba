// Record files: the parser, the in-memory database and the program's record files.
#include "foundation/recordfiles.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/codepage.h"
#include "foundation/platform/lasterror.h"
#include "foundation/replacementfile.h"
#include "foundation/settings.h"
#include "foundation/storedtext.h"
#include "foundation/strconv.h"

namespace pf = custrel::platform;

namespace {

constexpr int kLineLimit = 2000;       // units of a line read at once, its terminator included
constexpr size_t kWriteChunk = 32768;  // units collected before they go to the file
constexpr int kSaveTries = 10;         // saves of the send queue before an add gives up
// Pause between two saves. With ten tries there are nine pauses, so an add that keeps failing
// sleeps about 90 ms, and it does so while holding the queue lock.
constexpr uint32_t kSaveRetryMs = 10;
constexpr uint64_t kMegabyte = 1048576;
// In bytes this is 10000 * 1048576 = 10485760000, which no longer fits 32 bits; the limit and the
// running total are therefore 64-bit.
constexpr uint64_t kDefaultQueueLimitMb = 10000;
// The fields in the order AddWithLock fills them: set, kind, file, removeAfterSending, name1,
// name2. The order is the file format, so a change here makes stored queues unreadable.
constexpr int kQueueWidth = 6;
constexpr int kQueueFileField = 2;

// The field of a record, or an empty text beyond its end.
KString FieldOf(const KStringArray &record, int index) {
  // There is no check below zero, so the index must not be negative.
  return index < record.GetSize() ? record.GetAt(index) : KString();
}

// The file a database is written to: the lines go, collected in chunks, to a file that replaces
// the old one only once everything was written (see CReplacementFile).
class CRecordFileWriter {
 public:
  int Open(const char16_t *target, CStringCharSetMode mode) {
    m_Mode = mode;
    return m_Output.Open(target);
  }

  // Adds a line (its "\r\n" included) to what goes to the file; 0 once a write failed.
  int AddLine(const KString &line) {
    m_Buffer.append(static_cast<const char16_t *>(line), static_cast<size_t>(line.GetLength()));
    m_Buffer.append(u"\r\n");
    // Lines are not split between chunks: a chunk goes out once it has reached kWriteChunk units
    // and may be longer by part of its last line.
    if (m_Buffer.size() >= kWriteChunk) return Flush();
    return m_Failed ? 0 : 1;
  }

  // Writes what is left, closes the file and puts it in the target's place. 0 (and nothing left
  // behind) when any step failed.
  int Commit() {
    // Returning here without a commit leaves the clean-up to m_Output, whose destructor removes
    // the unfinished file.
    if (!Flush()) return 0;
    return m_Output.Commit();
  }

 private:
  int Flush() {
    // A failure sticks: after one failed write no later chunk is written, so Commit cannot put a
    // file with a gap in the target's place.
    if (m_Failed) return 0;
    if (m_Buffer.empty()) return 1;
    KString chunk;
    const int length = static_cast<int>(m_Buffer.size());
    std::memcpy(chunk.GetBufferSetLength(length), m_Buffer.data(),
                m_Buffer.size() * sizeof(char16_t));
    m_Buffer.clear();
    if (CFileAPI::write_string(m_Output.GetHandle(), chunk, m_Mode) != 1) m_Failed = true;
    return m_Failed ? 0 : 1;
  }

  CReplacementFile m_Output;
  CStringCharSetMode m_Mode = CHARSET_UTF16;
  bool m_Failed = false;
  std::u16string m_Buffer;
};

KString SettingValue(const char16_t *name) {
  // Without the shared settings object a temporary storage object answers, so settings can be read
  // before pConfDB is set.
  return pConfDB != nullptr ? pConfDB->GetValue(name) : CCustrelSettingStorage().GetValue(name);
}

KString ProductConstant(int id) { return pConfDB != nullptr ? pConfDB->GetValue(id) : KString(); }

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The queue folder without a final separator, made when missing.
KString QueueFolder() {
  KString folder = SettingValue(u"QueueFolder");
  if (folder.IsEmpty()) folder = GetFNFromSessionBackupHome(u"queue", 0);
  // The loop stops at one character, so a folder given as a lone separator keeps it; "q\\/" is cut
  // down to "q".
  while (folder.GetLength() > 1 && IsSeparator(folder[folder.GetLength() - 1])) {
    folder = folder.Left(folder.GetLength() - 1);
  }
  if (!folder.IsEmpty()) MakeDirectory(folder);
  return folder;
}

// A decimal number of megabytes from the start of the text (blanks before it are passed over).
uint64_t ParseMegabytes(const KString &text) {
  const char16_t *digits = text;
  using namespace custrel;
  // The bound is the largest count of megabytes whose product with kMegabyte still fits 64 bits:
  // 17592186044415, for the multiplication in QueueSizeLimit.
  return ReadDecimal(digits, static_cast<const char16_t *>(nullptr),
                     DecimalRules{DecimalBlanks::kSpaceTab, false, UINT64_MAX / kMegabyte, true})
      .magnitude;
}

// The size limit of the send queue in bytes.
uint64_t QueueSizeLimit() {
  // The product constant wins over the user's setting, which is looked up only when the constant
  // is empty.
  KString text = ProductConstant(HT_QUEUE_SIZE_LIMIT);
  if (text.IsEmpty()) text = SettingValue(u"QueueSizeLimit");
  uint64_t megabytes = ParseMegabytes(text);
  // Zero does not mean "no limit" or "nothing allowed": it selects the default, as does a text
  // that yields zero.
  if (megabytes == 0) megabytes = kDefaultQueueLimitMb;
  return megabytes * kMegabyte;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CDBParser

CDBParser::CDBParser(const char16_t *path, CStringCharSetMode mode)
    : m_FileName(path), m_CharsetMode(mode), m_nNextLine(0), m_ParseType(PARSE_LINES) {}

CDBParser::CDBParser(const CDBParser &other) = default;
CDBParser &CDBParser::operator=(const CDBParser &other) = default;
CDBParser::~CDBParser() = default;

// Reads the whole file into memory and rewinds, so the parser can be used again with another type.
// For blocks it also moves to the first line after the first title, which is where GetNextLine
// expects to start.
int CDBParser::Parse(CParseType type) {
  m_ParseType = type;
  m_nNextLine = 0;
  m_BlockTitle.Empty();
  m_NextBlockTitle.Empty();
  if (m_Lines.ReadFromFile(m_FileName, kLineLimit, 1, m_CharsetMode) == 0) return 0;
  if (type == PARSE_BLOCKS) {
    // Lines before the first title are dropped. The test that finds the title also stores it in
    // m_NextBlockTitle for the first GetNextLine. Without any title the position ends at count and
    // the first GetNextLine returns -1.
    const int count = m_Lines.GetSize();
    while (m_nNextLine < count && !IsIniSeparator(m_Lines.GetAt(m_nNextLine))) ++m_nNextLine;
    if (m_nNextLine < count) ++m_nNextLine;  // past the title line
  }
  return 1;
}

// Does more than test: on a match it overwrites m_NextBlockTitle, so call it only on the line
// about to be consumed. "[abc]" has length 5 and gives Mid(1, 3), "abc"; "[]" gives an empty
// title. A blank after the bracket makes it an ordinary line.
int CDBParser::IsIniSeparator(const KString &line) {
  const int length = line.GetLength();
  if (length < 2 || line[0] != u'[' || line[length - 1] != u']') return 0;
  m_NextBlockTitle = line.Mid(1, length - 2);
  return 1;
}

// Returns 1 with the fields of one record, or -1 when there is none; callers loop while it is 1.
// In line mode a record is one line cut at '&', in block mode it is the non-empty lines up to the
// next title.
int CDBParser::GetNextLine(KStringArray &fields) {
  fields.RemoveAll();
  const int count = m_Lines.GetSize();
  if (m_ParseType == PARSE_LINES) {
    if (m_nNextLine >= count) return -1;
    const KString &line = m_Lines.ElementAt(m_nNextLine++);
    // An empty line still counts as a record, with no fields, and LoadFile widens it to a record
    // of empty ones.
    if (!line.IsEmpty()) line.DivideOnParts(fields, u'&');
    return 1;
  }
  if (m_ParseType != PARSE_BLOCKS) return -1;
  // The title that ended the previous block, or that Parse found, belongs to the block read now.
  // It must be taken before the loop, which overwrites m_NextBlockTitle at the next title.
  m_BlockTitle = m_NextBlockTitle;
  while (m_nNextLine < count) {
    const KString &line = m_Lines.ElementAt(m_nNextLine++);
    if (line.IsEmpty()) continue;
    if (IsIniSeparator(line)) break;
    fields.Add(line);
  }
  return fields.GetSize() > 0 ? 1 : -1;
}

void CDBParser::CloseFile() {
  m_Lines.RemoveAll();
  m_Lines.FreeExtra();
  m_nNextLine = 0;
}

// ---------------------------------------------------------------------------------------------
// CStructuredDatabase

CStructuredDatabase::CStructuredDatabase(const char16_t *path, CParseType type, unsigned width,
                                         int loadNow, CStringCharSetMode mode)
    : m_FileName(path), m_CharsetMode(mode), m_ParseType(type), m_nItemWidth(width) {
  // The call is qualified because an override in a derived class cannot run from this constructor.
  // A class with its own way of loading passes 0 and loads in its own constructor, as the queue
  // and the key hints do.
  if (loadNow != 0) CStructuredDatabase::Load();
}

// Takes over where and how the other database is stored, not its records: this object keeps its
// own until the next load.
CStructuredDatabase &CStructuredDatabase::operator=(const CStructuredDatabase &other) {
  if (this != &other) {
    m_FileName = other.m_FileName;
    m_CharsetMode = other.m_CharsetMode;
    m_ParseType = other.m_ParseType;
    m_nItemWidth = other.m_nItemWidth;
  }
  return *this;
}

CStructuredDatabase::~CStructuredDatabase() { Release(); }

int CStructuredDatabase::Load() { return LoadFile(m_FileName, m_CharsetMode); }

// Replaces the records in memory by those of the file. The old ones are released only after the
// file was read, so a failed read leaves them as they were; after a successful one, record
// pointers handed out earlier are no longer valid.
int CStructuredDatabase::LoadFile(const char16_t *path, CStringCharSetMode mode) {
  CDBParser parser(path, mode);
  if (parser.Parse(m_ParseType) == 0) return 0;
  Release();
  const int width = static_cast<int>(m_nItemWidth);
  KStringArray fields;
  while (parser.GetNextLine(fields) == 1) {
    // A record with too many fields is passed over, a shorter one is filled up. With a width of 2,
    // "a&b&c" is dropped and "a" becomes "a" and an empty field.
    if (fields.GetSize() > width) continue;
    KStringArray *record = new KStringArray(fields);
    record->SetSize(width);
    m_Records.Add(record);
  }
  return 1;
}

int CStructuredDatabase::Save() { return SaveFile(m_FileName); }

// Checks all records before the writer opens anything, so one that cannot be stored fails the save
// while the old file is still untouched. An early return after that lets the writer's destructor
// discard the partial output.
int CStructuredDatabase::SaveFile(const char16_t *path) {
  using CNode = ClassLinkList2<KStringArray>::CNode;
  // Walking the nodes directly leaves the list's cursor alone, so a save does not disturb a
  // GetFirst/GetNext walk. It also avoids the queue's GetFirst, which would reload the file over
  // the records about to be saved.
  for (CNode *node = m_Records.GetHeadNode(); node != nullptr; node = node->next) {
    if (IsStorable(*node->item) == 0) {
      pf::SetLastError(pf::ERROR_INVALID_DATA);
      return 0;
    }
  }
  CRecordFileWriter writer;
  if (writer.Open(path, m_CharsetMode) == 0) return 0;
  for (CNode *node = m_Records.GetHeadNode(); node != nullptr; node = node->next) {
    const KStringArray &record = *node->item;
    if (m_ParseType == PARSE_BLOCKS) {
      for (int i = 0; i < record.GetSize(); ++i) {
        if (writer.AddLine(record.GetAt(i)) == 0) return 0;
      }
      continue;
    }
    KString line;
    for (int i = 0; i < record.GetSize(); ++i) {
      // The separator goes between fields, also around empty ones, so positions survive a reload:
      // "a", "" and "c" become "a&&c".
      if (i > 0) line += u'&';
      line += record.GetAt(i);
    }
    if (writer.AddLine(line) == 0) return 0;
  }
  return writer.Commit();
}

// Tells whether a record would come back from the file as it is now. Characters that end a line or
// a field are refused, and so is a line longer than MAX_RECORD_LINE once encoded. Fewer fields
// than the width pass here; Add is stricter and wants the exact number.
int CStructuredDatabase::IsStorable(const KStringArray &record) const {
  if (record.GetSize() > static_cast<int>(m_nItemWidth)) return 0;
  int64_t lineLength = 0;
  for (int i = 0; i < record.GetSize(); ++i) {
    const KString &field = record.GetData()[i];
    const char16_t *text = field;
    const int length = field.GetLength();
    for (int k = 0; k < length; ++k) {
      const char16_t c = text[k];
      if (c == u'\r' || c == u'\n') return 0;
      if (c == u'&' && m_ParseType == PARSE_LINES) return 0;
    }
    // The length counted is the one in the file's character set, not the number of units. The last
    // argument is true for a field that begins a line: each field of a block, but only the first
    // one in line mode.
    const int64_t encoded =
        custrel::StoredLength(field, m_CharsetMode, m_ParseType == PARSE_BLOCKS || i == 0);
    if (encoded < 0) return 0;
    if (m_ParseType == PARSE_LINES) {
      // The extra 1 is the '&' before each field but the first: stored lengths 3, 2 and 4 add up
      // to 3 + 3 + 5 = 11.
      lineLength += encoded + (i > 0 ? 1 : 0);
    } else if (encoded > MAX_RECORD_LINE) {
      return 0;
    }
  }
  // In block mode lineLength stays 0 and this test passes, because each field was measured on its
  // own above.
  return lineLength <= MAX_RECORD_LINE ? 1 : 0;
}

KStringArray *CStructuredDatabase::GetFirst() { return m_Records.GetFirst(); }

KStringArray *CStructuredDatabase::GetNext() { return m_Records.GetNext(); }

// Counts from the head, so the cost grows with the index, and the list's cursor moves: do not call
// it in the middle of a GetFirst/GetNext walk. Returns null for a negative index or one past the
// end.
KStringArray *CStructuredDatabase::GetAt(int index) {
  if (index < 0) return nullptr;
  KStringArray *record = m_Records.GetFirst();
  for (int i = 0; i < index && record != nullptr; ++i) record = m_Records.GetNext();
  return record;
}

// The database owns the record only when this returns 1; after 0 the caller still has to delete
// it. The change is in memory until Save.
int CStructuredDatabase::Add(KStringArray *record) {
  if (record == nullptr || record->GetSize() != static_cast<int>(m_nItemWidth)) return 0;
  if (IsStorable(*record) == 0) {
    pf::SetLastError(pf::ERROR_INVALID_DATA);
    return 0;
  }
  m_Records.Add(record);
  return 1;
}

// Removes the first record whose field at this index equals the value, and no further ones.
// Returns 0 when the index is outside the width or nothing matches.
int CStructuredDatabase::Delete(int index, const char16_t *value) {
  if (index < 0 || index >= static_cast<int>(m_nItemWidth)) return 0;
  // A copy: the value may be the text of a record that the walk replaces.
  const KString wanted(value);
  for (KStringArray *record = GetFirst(); record != nullptr; record = GetNext()) {
    if (FieldOf(*record, index) == wanted) {
      // The cursor stands on the node whose record the walk has just returned, so nothing may move
      // it between the comparison and this call.
      m_Records.RemoveNode(m_Records.GetCursorNode(), 1);
      return 1;
    }
  }
  return 0;
}

int CStructuredDatabase::Delete(const KStringArray &record) {
  // A copy: the record may be one that the walk replaces.
  const KStringArray wanted(record);
  for (KStringArray *item = GetFirst(); item != nullptr; item = GetNext()) {
    if (*item == wanted) {
      m_Records.RemoveNode(m_Records.GetCursorNode(), 1);
      return 1;
    }
  }
  return 0;
}

void CStructuredDatabase::Release() { m_Records.RemoveAll(1); }

// ---------------------------------------------------------------------------------------------
// CDiskLabelsDatabase

CDiskLabelsDatabase::CDiskLabelsDatabase(const char16_t *path)
    : CStructuredDatabase(path, PARSE_LINES, 5, 1, CHARSET_UTF16) {}

// The returned record stays the property of the database and must not be deleted by the caller.
// The new label reaches the file only with a later Save.
KStringArray *CDiskLabelsDatabase::AddLabel(const char16_t *path, const char16_t *label) {
  KStringArray *record = new KStringArray;
  record->Add(GetShortFileName(path != nullptr ? path : u""));
  record->Add(label != nullptr ? label : u"");
  // Empty fields bring the record to the width of 5, without which Add would refuse it.
  for (int i = 0; i < 3; ++i) record->Add(u"");
  if (Add(record) == 0) {
    delete record;
    return nullptr;
  }
  return record;
}

// Compares only as many characters as the name has, so "disk" also finds "DISK1.bak". The result
// counts matching records, not labels: three matches with two different labels return 3 and add at
// most two. Labels already in the array stay and are not added twice.
int CDiskLabelsDatabase::GetLabels(const char16_t *name, KStringArray &labels) {
  const unsigned length = static_cast<unsigned>(KString::SafeStrlen(name));
  int matched = 0;
  for (KStringArray *record = GetFirst(); record != nullptr; record = GetNext()) {
    const KString file = FieldOf(*record, 0);
    if (CompareStringsNoCaseLen(file, name != nullptr ? name : u"", length) != 0) continue;
    ++matched;
    const KString label = FieldOf(*record, 1);
    if (labels.Find(label) < 0) labels.Add(label);
  }
  return matched;
}

// ---------------------------------------------------------------------------------------------
// CSendQueueDatabase

CLockSemaphore CSendQueueDatabase::lock(u"OrvantaSendQueueDatabaseLock", 0);

CSendQueueDatabase::CSendQueueDatabase()
    : CStructuredDatabase(GetFNFromSessionBackupHome(u"queue.dat", 0), PARSE_LINES, kQueueWidth, 0,
                          CHARSET_UTF16) {
  Read();
}

CSendQueueDatabase::~CSendQueueDatabase() = default;

// Loads the queue and drops, in memory only, the records whose local file is missing; the queue
// file is not rewritten here. DeleteDataBase gets here with the lock already held, so the lock
// must let one thread take it twice.
int CSendQueueDatabase::Read() {
  CLockGuard<CLockSemaphore> guard(lock);
  // Called for its side effect of making the folder; the name is not needed.
  QueueFolder();
  const int result = CStructuredDatabase::Load();
  using CNode = ClassLinkList2<KStringArray>::CNode;
  CNode *node = m_Records.GetHeadNode();
  while (node != nullptr) {
    // Taken before the node may be removed, since the removed node can no longer be followed.
    CNode *next = node->next;
    if (IsFileExist(FieldOf(*node->item, kQueueFileField)) == 0) m_Records.RemoveNode(node, 1);
    node = next;
  }
  return result;
}

// Each new walk begins with a fresh read, so it sees what others have queued, and records from an
// earlier walk must not be kept across it. GetNext does not read again, as that would lose the
// position.
KStringArray *CSendQueueDatabase::GetFirst() {
  Read();
  return CStructuredDatabase::GetFirst();
}

KStringArray *CSendQueueDatabase::GetNext() { return CStructuredDatabase::GetNext(); }

// Holds the lock from the load to the save, so that an entry another holder of the lock stored in
// the meantime is not overwritten by an older list. Returns 1 only when the new record is in the
// file.
int CSendQueueDatabase::AddWithLock(const char16_t *set, int kind, const char16_t *file,
                                    int removeAfterSending, const char16_t *name1,
                                    const char16_t *name2) {
  CLockGuard<CLockSemaphore> guard(lock);
  // The file as it is: records whose local file is out of reach just now stay queued.
  CStructuredDatabase::Load();
  uint64_t queued = 0;
  using CNode = ClassLinkList2<KStringArray>::CNode;
  for (CNode *node = m_Records.GetHeadNode(); node != nullptr; node = node->next) {
    const int64_t size = GetFileLength(FieldOf(*node->item, kQueueFileField));
    // A file that is empty or whose length cannot be had adds nothing to the total.
    if (size > 0) queued += static_cast<uint64_t>(size);
  }
  if (queued >= QueueSizeLimit()) return 0;

  KStringArray *record = new KStringArray;
  KString number;
  record->Add(set != nullptr ? set : u"");
  record->Add(number.Format(u"%d", kind));
  record->Add(file != nullptr ? file : u"");
  record->Add(number.Format(u"%d", removeAfterSending));
  record->Add(name1 != nullptr ? name1 : u"");
  record->Add(name2 != nullptr ? name2 : u"");
  if (Add(record) == 0) {
    delete record;
    return 0;
  }
  for (int attempt = 0; attempt < kSaveTries; ++attempt) {
    // Save builds the file anew each time, so a try that failed leaves nothing for the next one to
    // continue.
    if (attempt > 0) pf::SleepMs(kSaveRetryMs);
    if (Save() != 0) return 1;
  }
  // Not stored: the queue in memory stays as the file is.
  const DWORD error = pf::GetLastError();
  m_Records.RemoveNode(m_Records.FindNode(record), 1);
  // Removing the node may change the last error; the caller is to see the one of the failed save.
  pf::SetLastError(error);
  return 0;
}

// Removes every record that names the file, unlike Delete, which stops at the first. The list is
// saved even when none matched, and the result is that of the save.
int CSendQueueDatabase::DeleteByUploadFilenameWithLock(const char16_t *file, int removeFile) {
  // A copy: the name may be the text of a record that the load replaces.
  const KString target(file);
  CLockGuard<CLockSemaphore> guard(lock);
  CStructuredDatabase::Load();
  using CNode = ClassLinkList2<KStringArray>::CNode;
  CNode *node = m_Records.GetHeadNode();
  while (node != nullptr) {
    CNode *next = node->next;
    if (FieldOf(*node->item, kQueueFileField) == target) m_Records.RemoveNode(node, 1);
    node = next;
  }
  // The queue forgets the file before the file goes: a process killed in between leaves a file
  // that nothing names, never a record of a file that is gone.
  const int saved = Save();
  if (removeFile != 0 && saved != 0) RemoveFile(target);
  return saved;
}

int CSendQueueDatabase::DeleteDataBase() {
  CLockGuard<CLockSemaphore> guard(lock);
  {
    // The object is made to learn the path of the queue file. Its scope ends before the folder is
    // deleted.
    CSendQueueDatabase queue;
    RemoveFile(queue.GetFilename());
  }
  const KString folder = QueueFolder();
  if (!folder.IsEmpty()) DeleteDirectory(folder, nullptr);
  return 1;
}

// Returns a name in the queue folder under which the caller makes the file, or an empty text when
// there is no folder or no name could be generated. A name ending in ".tmp" gets ".dat" instead:
// "ab12.tmp" becomes "ab12.dat".
KString CSendQueueDatabase::GetTempLocalFileName() {
  KString folder = QueueFolder();
  if (folder.IsEmpty()) return KString();
  // QueueFolder cut the final separators off, so exactly one is added here.
  folder += u'\\';
  KString name = GenerateTempFileName(folder);
  if (name.IsEmpty()) return name;
  // The empty file that reserved the name is not needed under its ".tmp" name.
  RemoveFile(name);
  const int length = name.GetLength();
  if (length >= 4 && CompareStringsNoCase(name.Mid(length - 4), u".tmp") == 0) {
    name = name.Left(length - 4) + u".dat";
  }
  return name;
}

// ---------------------------------------------------------------------------------------------
// CKeysHintDatabase

CKeysHintDatabase::CKeysHintDatabase()
    : CStructuredDatabase(CBackupFileNames::GetKeyHintDB(), PARSE_LINES, 2, 0, CHARSET_UTF16) {
  // The base was told not to load, because its constructor would run its own Load, which reads
  // plain lines and not the compressed form.
  CKeysHintDatabase::Load();
}

// Load and Save keep the file compressed: they live with the compression, in archive/keyshints.cpp.

KString CKeysHintDatabase::GetHint(const char16_t *key) {
  const KString wanted(key);
  using CNode = ClassLinkList2<KStringArray>::CNode;
  for (CNode *node = m_Records.GetHeadNode(); node != nullptr; node = node->next) {
    if (FieldOf(*node->item, 0) == wanted) return FieldOf(*node->item, 1);
  }
  return KString();
}

// Sets, replaces or, with an empty hint, removes the hint of a key, in memory only.
int CKeysHintDatabase::AddHint(const char16_t *key, const char16_t *hint) {
  const KString wanted(key);
  const KString text(hint);
  if (!text.IsEmpty()) {
    // The pair is tested before the old record goes, so a refused hint leaves the previous one in
    // place.
    KStringArray probe;
    probe.Add(wanted);
    probe.Add(text);
    if (IsStorable(probe) == 0) {
      pf::SetLastError(pf::ERROR_INVALID_DATA);
      return 0;
    }
  }
  Delete(0, wanted);
  if (text.IsEmpty()) return 1;
  using CNode = ClassLinkList2<KStringArray>::CNode;
  // Delete took away only the first record of the key. If the list held another one, that record
  // gets the text, so the key does not gain a further record.
  for (CNode *node = m_Records.GetHeadNode(); node != nullptr; node = node->next) {
    if (FieldOf(*node->item, 0) == wanted) {
      node->item->SetAt(1, text);
      return 1;
    }
  }
  KStringArray *record = new KStringArray;
  record->Add(wanted);
  record->Add(text);
  if (Add(record) == 0) {
    delete record;
    return 0;
  }
  return 1;
}
