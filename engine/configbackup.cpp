/*
 * Packs databases, the configuration file, list files, catalogs, registry settings and key rings
 * into one compressed container, and puts them back from it. Save writes a magic number and then
 * one entry per file: name length, name, content length, content. Restore inflates the whole
 * container into memory, walks it with NextEntry and picks each target by the last component of
 * the stored name; of the stored folder it uses only the set's folder name, for catalogs. Both
 * work with fixed file names in the object's working folder, so two calls on one object must not
 * overlap.
 */
#include "engine/configbackup.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "archive/compress.h"
#include "archive/compress_memory.h"
#include "archive/crypto/securityprovider.h"
#include "engine/configuration.h"
#include "engine/configurationlock.h"
#include "engine/dirinfo.h"
#include "engine/dirinfodb.h"
#include "engine/privatecopy.h"
#include "engine/setrecord_keys.h"
#include "engine/winregistrybackup.h"
#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/fileutil.h"
#include "foundation/memblock.h"
#include "foundation/platform/codepage.h"
#include "foundation/platform/pagebuffer.h"
#include "foundation/replacementfile.h"
#include "foundation/settings.h"

namespace pf = custrel::platform;

namespace {

// The step in which Save copies contents; PlaceFile reads 16 of these at a time.
constexpr DWORD kCopyBlock = 4096;
// Compared with a set's StorageType: AddCatalogFiles passes over sets of any other type.
constexpr int kTapeStorage = 2;
const char16_t kMaker[] = u"Brunvik";
const char16_t kEdition[] = u"Dravonel";

// The last path component (after the last '\' or '/').
KString LastComponent(const KString &path) {
  // The later of the two separators counts: in "C:\a/b.reg" they stand at 2 and 4, so the result
  // is "b.reg". A path that ends in a separator gives an empty name.
  const int cut = std::max(path.ReverseFind(u'\\'), path.ReverseFind(u'/'));
  return path.Mid(cut + 1);
}

// A name that stands for one entry of one folder: not empty, not "." or "..", without a
// separator, a drive colon or a control character.
bool HasExtension(const KString &name, const char16_t *extension) {
  // The name must be longer than the extension, so ".reg" alone does not count as a registry file.
  const int n = KString::SafeStrlen(extension);
  return name.GetLength() > n &&
         CompareStringsNoCase(static_cast<const char16_t *>(name) + name.GetLength() - n,
                              extension) == 0;
}

bool BeginsWithNoCase(const KString &name, const char16_t *prefix) {
  return CompareStringsNoCaseLen(name, prefix,
                                 static_cast<unsigned>(KString::SafeStrlen(prefix))) == 0;
}

bool SameName(const KString &a, const KString &b) {
  // An empty name equals nothing, not even another empty one, so an entry without a last component
  // cannot match a database whose path is empty.
  return !a.IsEmpty() && CompareStringsNoCase(a, b) == 0;
}

// The path in the ANSI code page; false when it does not convert without loss.
bool AnsiName(const KString &path, std::string &bytes) {
  if (path.IsEmpty()) return false;
  // Two bytes for each UTF-16 unit plus four to spare: 10 units get 24 bytes. The string is cut to
  // the real length afterwards.
  bytes.assign(static_cast<size_t>(path.GetLength()) * 2 + 4, '\0');
  BOOL used = 0;
  const int n = pf::WideCharToMultiByte(pf::kAnsiCodePage, 0, path, path.GetLength(), bytes.data(),
                                        static_cast<int>(bytes.size()), nullptr, &used);
  // The used flag tells that a character was replaced by a substitute. Such a name would not lead
  // back to the same file, so it is refused.
  if (n <= 0 || used) return false;
  bytes.resize(static_cast<size_t>(n));
  return true;
}

bool WriteAll(const CFileHandle &file, const void *bytes, unsigned size) {
  // A short write counts as a failure. An empty content succeeds without a call.
  return size == 0 || CFileAPI::write(file, bytes, size) == static_cast<int>(size);
}

// The first n inflated bytes of a compressed file; false when the stream does not give them.
// The head of a stream is read a little at a time, so that a file of another kind costs no more
// than the look at its first bytes.
bool InflatedHead(const char16_t *file, BYTE *head, unsigned n) {
  CAutoCloseFileHandle in(CFileAPI::open_rb(file));
  if (!in.IsOK()) return false;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_out = head;
  stream.avail_out = n;
  BYTE input[4096];
  // Far more than the header of a deflate block and the bytes that begin it.
  for (int piece = 0; piece < 16 && stream.avail_out > 0; ++piece) {
    const int got = CFileAPI::read(in, input, sizeof input);
    if (got <= 0) break;
    stream.next_in = input;
    stream.avail_in = static_cast<uInt>(got);
    const int code = inflate(&stream, Z_SYNC_FLUSH);
    // Z_BUF_ERROR only means that no progress was possible with this input, so the next piece is
    // tried. The end of the stream also leaves the loop; the test of avail_out below decides
    // whether enough came out.
    if (code != Z_OK && code != Z_BUF_ERROR) break;
  }
  const bool whole = stream.avail_out == 0;
  inflateEnd(&stream);
  return whole;
}

// The limit of an inflated container: the setting's number of bytes, else the default.
uint64_t ContainerLimit() {
  const KString setting =
      pConfDB != nullptr ? pConfDB->GetValue(CBackupRestoreConfiguration::MAX_CONTAINER_SETTING)
                         : KString();
  const char16_t *text = setting;
  custrel::DecimalRules rules;
  rules.sign = false;
  rules.limit = UINT32_MAX;  // a block in memory holds no more
  const custrel::DecimalNumber<char16_t> number =
      custrel::ReadDecimal(text, static_cast<const char16_t *>(nullptr), rules);
  // The whole text has to be one number above zero. An empty setting, "0" or "100x" gives the
  // default, so a mistyped value does not switch the limit off.
  if (!number.digits || *number.next != 0 || number.magnitude == 0)
    return CBackupRestoreConfiguration::DEFAULT_MAX_CONTAINER_SIZE;
  return number.magnitude;
}

}  // namespace

const char16_t *const CBackupRestoreConfiguration::MAX_CONTAINER_SETTING =
    u"ConfigurationContainerLimit";

int CBackupRestoreConfiguration::ReadContainer(const char16_t *file, CDynamicMemoryBlock &block,
                                               DWORD &magic) {
  block.SetFilledSize(0);
  magic = 0;
  BYTE head[4];
  // The magic number is checked on the first 4 inflated bytes before the rest is unpacked, so a
  // file of another kind never fills the block.
  if (file == nullptr || !InflatedHead(file, head, sizeof head)) return RESTORE_DAMAGED;
  magic = custrel::Get32(head);
  if (magic != kMagic && magic != kOlderMagic) return RESTORE_DAMAGED;
  // The inflated size is bounded by ContainerLimit, because a small compressed file can expand to
  // a very large one. On failure the block is emptied, but magic may already be set, so callers
  // must go by the return value.
  if (UnCompressDataLimited(file, block, ContainerLimit()) != 1 || block.GetSize() < 4 ||
      custrel::Get32(block.GetData()) != magic) {
    block.SetFilledSize(0);
    return RESTORE_DAMAGED;
  }
  return 0;
}

// Returns 1 for an entry, 0 for a damaged one and -1 at the exact end of the container. The
// position moves only on success: from 4, an entry with a 5-byte name and 10 bytes of content
// takes 4 + 5 + 4 + 10 = 23 bytes and leaves it at 27. The content pointer points into the
// container's own block, so it holds only while that block is unchanged.
int CBackupRestoreConfiguration::NextEntry(const CDynamicMemoryBlock &container, DWORD &at,
                                           KString &name, const BYTE *&content, DWORD &length) {
  const BYTE *bytes = container.GetData();
  const DWORD size = container.GetSize();
  if (at >= size) return -1;
  DWORD pos = at;
  // The next n bytes; null when the container ends before.
  auto take = [&](DWORD n) -> const BYTE * {
    // pos never passes size, so the subtraction cannot wrap, whereas pos + n could with a huge
    // length from the file.
    if (n > size - pos) return nullptr;
    const BYTE *p = bytes + pos;
    pos += n;
    return p;
  };
  const BYTE *number = take(4);
  if (number == nullptr) return 0;
  const DWORD nameLength = custrel::Get32(number);
  // The upper bound also protects nameBytes below, which has room for kMaxNameLength bytes and a
  // terminator.
  if (nameLength < 1 || nameLength > kMaxNameLength) return 0;
  const BYTE *namePart = take(nameLength);
  if (namePart == nullptr || (number = take(4)) == nullptr) return 0;
  length = custrel::Get32(number);
  if (length > kMaxContentLength || (content = take(length)) == nullptr) return 0;
  // Zero-filled and one byte longer than the longest name, so the copied name is always
  // terminated.
  char nameBytes[kMaxNameLength + 1] = {};
  std::memcpy(nameBytes, namePart, nameLength);
  name = KString::GetStringFromANSI(nameBytes, 0);
  at = pos;
  return 1;
}

// Copies one file over another through a replacement file. Commit is reached only after the input
// was read to its end, so a read or write error returns 0 before the copy takes the target's
// place.
int PlaceFile(const KString &from, const KString &to) {
  CAutoCloseFileHandle input(CFileAPI::open_rb(from));
  if (!input.IsOK()) return 0;
  CReplacementFile output;
  if (!output.Open(to, true)) return 0;
  pf::CPageBuffer buffer(kCopyBlock * 16);
  if (!buffer) return 0;
  for (;;) {
    const int n = CFileAPI::read(input, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n < 0) return 0;
    if (n == 0) break;
    if (!output.Write(buffer.data(), static_cast<unsigned>(n))) return 0;
  }
  return output.Commit();
}

namespace {

// The key-ring files that the default provider names (empty without a provider).
bool KeyRings(KString &publicRing, KString &secretRing) {
  // Without a provider both strings stay as the caller passed them. Save relies on this: it
  // ignores the result and treats an empty ring name as no ring.
  CCustrelCryptProvider provider;
  if (!provider.IsAvailable()) return false;
  std::vector<char16_t> pub(CSecurityProvider::FIELD_LENGTH), sec(CSecurityProvider::FIELD_LENGTH);
  provider->GetKeyRingFileNames(pub.data(), sec.data());
  publicRing = pub.data();
  secretRing = sec.data();
  return true;
}

// The set database as compressed UTF-16 text without the lines that hold passwords.
bool WriteSetDatabaseWithoutSecrets(const KString &from, const KString &to) {
  CDynamicMemoryBlock plain(0, 1u << 20);
  if (UnCompressData(from, plain) == 0) return false;
  const DWORD units = plain.GetSize() / 2;
  const BYTE *b = plain.GetData();
  std::string kept;
  std::u16string line;
  // The loop runs one step past the text and supplies a line end there, so that a last line
  // without one is judged like the others. For "A=1" the step at index 3 completes the line.
  for (DWORD i = 0; i <= units; ++i) {
    const char16_t c = i < units ? static_cast<char16_t>(custrel::Get16(b + 2 * i)) : u'\n';
    line.push_back(c);
    if (c != u'\n') continue;
    const size_t eq = line.find(u'=');
    // A section header is kept even if it contains '='. The second position is tested too, because
    // a byte order mark may stand before the first header.
    const bool header = !line.empty() && (line[0] == u'[' || (line.size() > 1 && line[1] == u'['));
    // A line is dropped only when the part before its first '=' is a secret key. Headers, empty
    // lines and lines without '=' stay as they are.
    if (header || eq == std::u16string::npos ||
        !IsSecretSetRecordKey(std::u16string_view(line).substr(0, eq))) {
      // Takes back the line end that the extra step added, so the text ends as it did before.
      if (i == units) line.pop_back();
      custrel::AppendUtf16LE(kept, line);
    }
    line.clear();
  }
  std::string packed;
  if (CompressBytes(reinterpret_cast<const BYTE *>(kept.data()), kept.size(), packed) == 0)
    return false;
  CReplacementFile output;
  return output.Open(to, true) &&
         output.Write(reinterpret_cast<const BYTE *>(packed.data()),
                      static_cast<unsigned>(packed.size())) &&
         output.Commit();
}

// The configuration file without its passwords (dial-up line, proxies, log mail account).
bool WriteConfigurationWithoutSecrets(const KString &from, const KString &to) {
  CConfigurationInfo info;
  if (info.Load(from) == 0) return false;
  // The passwords are emptied in the loaded object, which is then saved under another name; the
  // live configuration file is not written.
  info.DialUp.Password.Empty();
  info.HTTPProxy.Password.Empty();
  info.FTPProxy.ProxyPassword.Empty();
  info.LogDelivery.Mail.POPPassword.Empty();
  return info.Save(to) != 0;
}

// The folder of the list files ("*.ovl", "*.ovt"): the data folder, as for every file that the
// engine keeps by default; the folder of the shared object is no place for data.
KString ListFileFolder() { return GetFNFromSessionBackupHome(u"", 0); }

// The product's settings key below root ("%s\SOFTWARE\<maker>\<edition>").
KString ProductKey(const char16_t *root) {
  KString key;
  key.Format(u"%s\\SOFTWARE\\%s\\%s", root, kMaker, kEdition);
  return key;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

CBackupRestoreConfiguration::CBackupRestoreConfiguration()
    : m_WorkingFolder(GenerateTempFolder()) {}

// A copy gets a working folder of its own. With a shared one, the first destructor would delete
// the folder that the other object still uses. The lists of skipped and refused names are not
// copied.
CBackupRestoreConfiguration::CBackupRestoreConfiguration(const CBackupRestoreConfiguration &)
    : m_WorkingFolder(GenerateTempFolder()) {}

CBackupRestoreConfiguration &CBackupRestoreConfiguration::operator=(
    const CBackupRestoreConfiguration &) {
  // Assignment changes nothing: each object keeps the folder that it must delete itself.
  return *this;
}

CBackupRestoreConfiguration::~CBackupRestoreConfiguration() {
  // This also removes the registry exports, which Save leaves in the folder.
  if (!m_WorkingFolder.IsEmpty()) DeleteDirectory(m_WorkingFolder, nullptr);
}

void CBackupRestoreConfiguration::AddCatalogFiles(KStringArray &files, const char16_t *setDatabase,
                                                  const char16_t *extension) {
  // Adds the catalogs and the disk labels file of each set of the one storage type. The catalogs
  // are listed from the set's folder and not through GetCatalogFiles, so a custom list plays no
  // part. A null extension takes them all; the labels file is added whatever the extension.
  CDirInfoDatabase database(setDatabase, 1);
  for (CDirInfo *set = database.GetNext(); set != nullptr; set = database.GetNext()) {
    if (set->StorageInfo.StorageType != kTapeStorage) continue;
    KStringArray catalogs;
    set->GetListingOfCatalogFiles(set->GetCatalogFolder(), catalogs);
    for (int i = 0; i < catalogs.GetSize(); ++i)
      if (extension == nullptr || HasExtension(catalogs[i], extension)) files.Add(catalogs[i]);
    const KString labels = set->GetDiskLabelsDBFileName();
    if (IsFileExist(labels)) files.Add(labels);
  }
}

void CBackupRestoreConfiguration::AddRegistryFile(KStringArray &files, const char16_t *edition,
                                                  const char16_t *root, int &counter) {
  KString key;
  key.Format(u"%s\\SOFTWARE\\%s\\%s", root, kMaker, edition);
  KString target;
  // The counter keeps the exports apart: the two calls in GetFilesList write repair00.reg and
  // repair01.reg. It moves on even when an export gives no file.
  target.Format(u"%s\\repair%02d.reg", m_WorkingFolder, counter);
  ++counter;
  const KString written = CWinRegistryBackup::Export(key, target);
  if (!written.IsEmpty()) files.Add(written);
}

// Gathers the full paths to be saved and leaves out files that do not exist. It is more than a
// listing: the registry keys are exported to files in the working folder on the way, so that
// folder must exist first.
void CBackupRestoreConfiguration::GetFilesList(KStringArray &files) {
  const KString databases[] = {CBackupFileNames::GetSetDB(),     CBackupFileNames::GetFileTypesDB(),
                               CBackupFileNames::GetHotKeyDB(),  CCustrelState::GetConfigFile(),
                               CBackupFileNames::GetKeyHintDB(), CBackupFileNames::GetSetGroupDB()};
  for (const KString &file : databases)
    if (!file.IsEmpty() && IsFileExist(file)) files.Add(file);
  const DWORD options = CFileSearcher::SEARCH_FILES | CFileSearcher::SEARCH_FULL_PATH;
  GetDirectoryListing(ListFileFolder(), u"*.ovl", files, options);
  GetDirectoryListing(ListFileFolder(), u"*.ovt", files, options);
  if (IsFileExist(CBackupFileNames::GetSetDB()))
    AddCatalogFiles(files, CBackupFileNames::GetSetDB(), nullptr);
  int counter = 0;
  AddRegistryFile(files, kEdition, u"HKEY_CURRENT_USER", counter);
  AddRegistryFile(files, kEdition, u"HKEY_LOCAL_MACHINE", counter);
  KString publicRing, secretRing;
  if (KeyRings(publicRing, secretRing)) {
    if (!publicRing.IsEmpty() && IsFileExist(publicRing)) files.Add(publicRing);
    if (!secretRing.IsEmpty() && IsFileExist(secretRing)) files.Add(secretRing);
  }
}

// Returns 1 when the container is in place, even if some files were left out; their names are then
// in m_Skipped. With withoutSecrets the secret ring is omitted, and the set database and the
// configuration file are replaced by copies without passwords.
int CBackupRestoreConfiguration::Save(const KString &file, int withoutSecrets) {
  m_Skipped.RemoveAll();
  if (m_WorkingFolder.IsEmpty() || file.IsEmpty()) return 0;
  KStringArray files;
  GetFilesList(files);
  KString publicRing, secretRing;
  // Needed here only to recognise the secret ring among the listed files.
  KeyRings(publicRing, secretRing);
  const KString setDatabase = CBackupFileNames::GetSetDB();
  const KString configFile = CCustrelState::GetConfigFile();
  const KString total = m_WorkingFolder + u"\\container.total";
  int ok = 0;
  {
    CAutoCloseFileHandle out(CFileAPI::open_wb(total, CFileAPI::SHARE_DENYWR, 0));
    if (!out.IsOK()) return 0;
    std::string head;
    custrel::Append32(head, kMagic);
    ok = WriteAll(out, head.data(), 4);
    for (int i = 0; ok && i < files.GetSize(); ++i) {
      const KString &name = files[i];
      KString source = name;
      if (withoutSecrets != 0) {
        if (SameName(name, secretRing)) continue;
        if (SameName(name, setDatabase)) {
          source = m_WorkingFolder + u"\\sets.plain";
          if (!WriteSetDatabaseWithoutSecrets(name, source)) {
            // When the reduced copy cannot be made, the file is left out and not saved with its
            // passwords.
            m_Skipped.Add(name);
            continue;
          }
        } else if (SameName(name, configFile)) {
          source = m_WorkingFolder + u"\\config.plain";
          if (!WriteConfigurationWithoutSecrets(name, source)) {
            m_Skipped.Add(name);
            continue;
          }
        }
      }
      // Only what a restore takes is saved: a name it reads and a content it accepts.
      std::string ansi;
      const int64_t length = GetFileLength(source);
      // The limits are those that NextEntry enforces. One entry beyond them would make Restore
      // report the whole container as damaged, so the file is skipped here.
      if (!AnsiName(name, ansi) || ansi.size() > kMaxNameLength || length < 0 ||
          length > static_cast<int64_t>(kMaxContentLength)) {
        m_Skipped.Add(name);
        continue;
      }
      CAutoCloseFileHandle in(CFileAPI::open_rb(source));
      // A file that was listed and measured but cannot be opened fails the whole save, unlike the
      // skipped ones above.
      if (!in.IsOK()) {
        ok = 0;
        break;
      }
      std::string entry;
      custrel::Append32(entry, static_cast<DWORD>(ansi.size()));
      // The entry carries the original name even when the content comes from sets.plain or
      // config.plain, because Restore recognises the file by that name.
      entry += ansi;
      custrel::Append32(entry, static_cast<DWORD>(length));
      ok = WriteAll(out, entry.data(), static_cast<unsigned>(entry.size()));
      std::vector<BYTE> block(kCopyBlock);
      // Copies exactly the length already written in the entry's head: 10000 bytes go as 4096,
      // 4096 and 1808. A file that has shrunk since then fails the save, as the next entry would
      // otherwise be read from the wrong place; bytes added since then are not copied.
      for (int64_t done = 0; ok && done < length;) {
        const unsigned n = static_cast<unsigned>(std::min<int64_t>(kCopyBlock, length - done));
        ok = CFileAPI::read_full(in, block.data(), n) == static_cast<int>(n) &&
             WriteAll(out, block.data(), n);
        done += n;
      }
    }
    // A failed close may mean that data was not written, so it counts as a failed write. The file
    // must also be closed before CompressFile reads it.
    if (CFileAPI::close(out) != 0) ok = 0;
  }
  // The container holds passwords and key rings: it is compressed inside the private working
  // folder and put in place as a file of the owner's alone.
  const KString packed = m_WorkingFolder + u"\\container.packed";
  if (ok) ok = CompressFile(total, packed, nullptr) && PlaceFile(packed, file);
  // The uncompressed container and the reduced copies go away after success and failure alike, and
  // do not wait for the destructor.
  RemoveFile(total);
  RemoveFile(packed);
  RemoveFile(m_WorkingFolder + u"\\sets.plain");
  RemoveFile(m_WorkingFolder + u"\\config.plain");
  return ok != 0 ? 1 : 0;
}

// Returns 0 or a RESTORE_ code. The flags settings, keys and sets choose groups of entries; an
// entry of a group not chosen is passed over without a word in m_Refused. List files and catalogs
// are restored whatever the flags. Entries are placed as they are read, so when damage is found
// later in the container, the earlier ones are already in place.
int CBackupRestoreConfiguration::Restore(const char16_t *file, int settings, int keys, int sets) {
  m_Refused.RemoveAll();
  if (m_WorkingFolder.IsEmpty()) return RESTORE_TEMP_FAILED;
  KString publicRing, secretRing;
  // Without a provider there are no ring names to write to, so the key entries, the key hint
  // database included, are passed over.
  if (!KeyRings(publicRing, secretRing)) keys = 0;
  const KString entryFile = m_WorkingFolder + u"\\entry.tmp";
  const KString unpacked = m_WorkingFolder + u"\\entry.unpacked";
  int result = 0;
  try {
    CDynamicMemoryBlock container(0, 1u << 20);
    DWORD magic = 0;
    const int read = ReadContainer(file, container, magic);
    if (read != 0) throw int{read};
    // The entries begin behind the 4 bytes of the magic number.
    DWORD at = 4;
    for (;;) {
      KString name;
      const BYTE *content = nullptr;
      DWORD length = 0;
      const int next = NextEntry(container, at, name, content, length);
      if (next < 0) break;
      if (next == 0) throw int{RESTORE_DAMAGED};
      {
        CAutoCloseFileHandle out(CFileAPI::open_wb(entryFile, CFileAPI::SHARE_DENYWR, 0));
        // The file is read again by name below, so it must be complete and closed by then.
        if (!out.IsOK() || !WriteAll(out, content, length) || CFileAPI::close(out) != 0)
          throw int{RESTORE_TEMP_FAILED};
      }
      const KString shortName = LastComponent(name);
      KString source = entryFile;
      const bool catalog = HasExtension(shortName, CBackupFileNames::CATALOG_EXT);
      // In a container with the older magic number the entries other than catalogs may be
      // compressed once more. If unpacking fails, the entry is used as it is.
      if (magic == kOlderMagic && !catalog && UnCompressFile(entryFile, unpacked, nullptr) != 0)
        source = unpacked;

      bool placed = true;
      // This test comes first because several branches below append the short name to a folder. A
      // name that is not plain must not reach them.
      if (IsPlainFileName(shortName) == 0) {
        placed = false;
      } else if (SameName(shortName, LastComponent(CBackupFileNames::GetSetDB()))) {
        // Through the set database's own replacement, which checks the file and takes its lock.
        CDirInfoDatabase database(0);
        // A replacement that the database turns down is reported under the entry's full stored
        // name.
        if (sets && database.ReplaceDatabaseFile(source) == 0) m_Refused.Add(name);
      } else if (SameName(shortName, LastComponent(CBackupFileNames::GetFileTypesDB())) ||
                 SameName(shortName, LastComponent(CBackupFileNames::GetHotKeyDB())) ||
                 SameName(shortName, LastComponent(CBackupFileNames::GetSetGroupDB())) ||
                 SameName(shortName, LastComponent(CCustrelState::GetConfigFile()))) {
        if (settings) {
          const KString targets[] = {
              CBackupFileNames::GetFileTypesDB(), CBackupFileNames::GetHotKeyDB(),
              CBackupFileNames::GetSetGroupDB(), CCustrelState::GetConfigFile()};
          // The live path of the file with this name is the target; the folder stored in the
          // container is ignored, so a container from another machine fits this one's folders.
          for (const KString &target : targets)
            if (SameName(shortName, LastComponent(target))) {
              if (SameName(target, CCustrelState::GetConfigFile())) {
                // The configuration file is replaced under its lock, as its every writer does.
                CLockGuard<CLockSemaphore> guard(custrel::engine::ConfigurationLock());
                PlaceFile(source, target);
              } else {
                PlaceFile(source, target);
              }
              break;
            }
        }
      } else if (SameName(shortName, LastComponent(CBackupFileNames::GetKeyHintDB()))) {
        if (keys) PlaceFile(source, CBackupFileNames::GetKeyHintDB());
      } else if (HasExtension(shortName, u".ovl") || HasExtension(shortName, u".ovt")) {
        PlaceFile(source, ListFileFolder() + shortName);
      } else if (BeginsWithNoCase(shortName, u"pubring") ||
                 BeginsWithNoCase(shortName, u"secring")) {
        // Only the beginning of the stored name decides which ring it is. The content goes to the
        // file that the local provider names, whatever the rest of the name says.
        const KString &ring = BeginsWithNoCase(shortName, u"pubring") ? publicRing : secretRing;
        if (keys && !ring.IsEmpty()) {
          // An existing ring is copied to ".bak" first. If that copy fails the ring is left alone,
          // since replacing it could lose the only copy of a key.
          if (!IsFileExist(ring) || PlaceFile(ring, ring + u".bak")) PlaceFile(source, ring);
        }
      } else if (catalog || HasExtension(shortName, u".dsk")) {
        // The set's folder and the file, below the root catalog folder.
        const KString folderPath = name.Left(name.GetLength() - shortName.GetLength());
        KString parent = folderPath;
        parent.RemoveLastPathSymbol();
        parent.TrimRight(u"\\/");
        const KString setFolder = LastComponent(parent);
        if (folderPath.IsEmpty() || IsPlainFileName(setFolder) == 0) {
          placed = false;
        } else {
          KString root = CDirInfo::GetRootCatalogFolder();
          root.CheckCorrectPath();
          KString target;
          target.Format(u"%s%s%c%s", root, setFolder, u'\\', shortName);
          // The first attempt fails when the set's folder does not exist here yet; the folder is
          // then made and the file placed again.
          if (!PlaceFile(source, target)) {
            MakeDirectoryForFile(target);
            PlaceFile(source, target);
          }
        }
      } else if (HasExtension(shortName, u".reg")) {
        if (settings) {
          // The import is given the two product keys that GetFilesList exports as the only allowed
          // ones, so that a registry file in the container is not a way to write elsewhere.
          KStringArray allowed;
          allowed.Add(ProductKey(u"HKEY_CURRENT_USER"));
          allowed.Add(ProductKey(u"HKEY_LOCAL_MACHINE"));
          // The settings that name programs and modules the library runs or loads stay as
          // they are: a restored file must not choose what runs here.
          KStringArray kept;
          kept.Add(CWinRegistryBackup::EDITOR_FILE_SETTING);
          kept.Add(u"EncryptionModuleFolder");
          kept.Add(u"EncryptionModuleFile");
          if (!CWinRegistryBackup::Import(source, allowed, kept)) m_Refused.Add(name);
        }
      } else {
        placed = false;
      }
      if (!placed) m_Refused.Add(name);
      // Both names are used again for the next entry.
      RemoveFile(entryFile);
      RemoveFile(unpacked);
    }
  } catch (int error) {
    // The throws above carry the result code as an int and leave the loop from any depth, so that
    // the removal below runs on every path.
    result = error;
  }
  RemoveFile(entryFile);
  RemoveFile(unpacked);
  return result;
}
