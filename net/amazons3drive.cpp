// The S3 drive: the key tree of one bucket, its cache of local copies and its client slots.
#include "net/amazons3drive.h"

#include <cstring>
#include <sstream>

#include "foundation/datafile.h"
#include "foundation/filehandle.h"
#include "foundation/fileutil.h"
#include "foundation/kdateutil.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/secretfile.h"
#include "foundation/strconv.h"

namespace pf = custrel::platform;

// IsOurPath tests the first four characters of this prefix on their own before it compares the
// whole root, so a change here has to be made there too.
const char16_t *const CAmazonS3Drive::ROOT_PREFIX = u"\\\\AWS\\";
// The record lies directly in the cache folder, next to the copies that it describes.
const char16_t *const CAmazonS3Drive::COPY_RECORD_NAME = u".custrel-s3-copies";

namespace {

// Code page 65001 is UTF-8. Record names and ETags are kept as UTF-8 bytes, and FromUtf8 turns a
// name back before it is used as a path.
std::string Utf8(const char16_t *text) {
  return std::string(CImmutableANSIString(text, 65001).GetData());
}

KString FromUtf8(const std::string &text) {
  return KString::GetStringFromANSI(text.c_str(), 65001);
}

// The extension of a name from its last '.', without regard to case, is one of the list.
bool HasExtension(const char16_t *path, std::initializer_list<const char16_t *> extensions) {
  const KString text(path);
  const int dot = text.ReverseFind(u'.');
  if (dot < 0) return false;
  const KString extension = text.Mid(dot);
  for (const char16_t *e : extensions)
    if (CompareStringsNoCase(extension, e) == 0) return true;
  return false;
}

}  // namespace

// ---- the tree ----

CAmazonS3Drive::CFileObject::CFileObject() { std::memset(&Info.Stat, 0, sizeof Info.Stat); }
CAmazonS3Drive::CFileObject::~CFileObject() = default;

// Looks through the direct children only and ignores case. With create set, a missing name is
// added as a folder: its Info.Name stays empty, which is how the rest of the drive tells a folder
// from an object. The children are held by pointer, so the returned node does not move when
// siblings are added.
CAmazonS3Drive::CFileObject *CAmazonS3Drive::CFileObject::FindChildItem(const char16_t *name,
                                                                        int create) {
  for (auto &child : Children)
    if (CompareStringsNoCase(child->Name, name) == 0) return child.get();
  if (!create) return nullptr;
  auto child = std::make_unique<CFileObject>();
  child->Name = name;
  child->Info.Stat.st_mode = 0x4000;
  Children.push_back(std::move(child));
  return Children.back().get();
}

// ---- the drive ----

CAmazonS3Drive::CAmazonS3Drive() {
  m_Tree.Info.Stat.st_mode = 0x4000;
  m_Clients.reserve(kClientCount);
  for (int i = 0; i < kClientCount; ++i) m_Clients.push_back(std::make_unique<CClientSlot>());
}

// Removes every copy still queued by Close, whether or not its time has come. Copies that are
// recorded but not queued stay for a later run to reuse or expire.
CAmazonS3Drive::~CAmazonS3Drive() { RemoveOnClose_Check(1, 0); }

// Returns 1 on success, or 0 with the reason in m_InitError. The values are read into locals and
// checked first, so a refused description leaves the drive's earlier settings as they were.
int CAmazonS3Drive::Init(const char16_t *descriptionFile) {
  m_InitError.Empty();
  CDataFile description;
  if (descriptionFile == nullptr || description.LoadFileContent(descriptionFile) == 0) {
    m_InitError.Format(u"The drive description %s cannot be read", descriptionFile);
    return 0;
  }
  // The description holds the account's secret key: one that others may read is refused.
  if (pf::IsOwnerOnlyFile(descriptionFile) != 1) {
    m_InitError.Format(
        u"The drive description %s holds a secret key but others may read it; give it mode 0600",
        descriptionFile);
    return 0;
  }
  const KString name = description.GetValue(u"NAME");
  const KString localPath = description.GetValue(u"LOCAL_PATH");
  const KString userName = description.GetValue(u"USERNAME");
  const KString password = description.GetValue(u"PASSWORD");
  const KString host = description.GetValue(u"HOST");
  const int port = description.GetIntValue(u"PORT");
  const KString bucket = description.GetValue(u"BUCKET");
  const int allowDelete = description.GetIntValue(u"ALLOW_DELETE");
  const int keepTimeout = description.GetIntValue(u"KEEP_TIMEOUT");
  if (description.GetIntValue(u"ALLOW_DRIVE") != 1 || name.IsEmpty() || localPath.IsEmpty() ||
      userName.IsEmpty() || password.IsEmpty() || bucket.IsEmpty() || host.IsEmpty() || port <= 0) {
    m_InitError.Format(u"The drive description %s is incomplete or not allowed", descriptionFile);
    return 0;
  }
  // A name with a separator would make a root that claims another drive's paths.
  if (!IsPlainFileName(name)) {
    m_InitError.Format(u"The drive name \"%s\" cannot stand in a path", name);
    return 0;
  }
  // From here on nothing makes Init fail, so the members change together.
  m_Name = name;
  m_Bucket = bucket;
  m_UserName = userName;
  m_Password = password;
  m_Host = host;
  m_Port = port;
  m_bAllowDelete = allowDelete > 0 ? allowDelete : 0;
  // The timeout is in minutes, as RemoveOnClose_Add takes it; a missing, zero or negative value
  // gives 30.
  m_KeepTimeout = keepTimeout > 0 ? keepTimeout : 30;
  m_Root.Format(u"%s%s", ROOT_PREFIX, m_Name);
  m_LocalPath = localPath;
  // Later code joins m_LocalPath and a relative name without adding a separator, and RecordName
  // cuts by its length, so the path must have its final form before either happens.
  m_LocalPath.CheckCorrectPath();
  MakeDirectory(m_LocalPath);
  // The named server is the endpoint itself; "(ssl)" after the host selects TLS with the
  // server verified, as for every other use of the client.
  for (auto &slot : m_Clients) {
    slot->Client.SetLoginInfo(m_UserName, m_Password, m_Host, static_cast<unsigned>(m_Port),
                              nullptr);
  }
  // A build time of zero is older than the tree lifetime, so the next lookup lists the bucket
  // again with the new settings.
  m_TreeBuildTime = 0;
  // Needs m_LocalPath. It clears out the copies whose recorded expiry passed while no drive was
  // running.
  RemoveOnClose_Check(0, 1);
  return 1;
}

// Ignores case after the first four characters. With the root "\\AWS\A", 7 characters long,
// "\\AWS\A\x" has a separator at index 7 and is ours, while "\\AWS\AB" has 'B' there and is not.
int CAmazonS3Drive::IsOurPath(const char16_t *path) const {
  if (path == nullptr || m_Root.IsEmpty()) return 0;
  // Each test stops the chain at the first mismatch, so a string shorter than four characters is
  // not read past its terminator.
  if (path[0] != u'\\' || path[1] != u'\\' || path[2] != u'A' || path[3] != u'W') return 0;
  const int rootLength = m_Root.GetLength();
  // Guarantees that path[rootLength] below is at worst the terminator.
  if (KString::SafeStrlen(path) < rootLength) return 0;
  if (CompareStringsNoCaseLen(path, m_Root, static_cast<unsigned>(rootLength)) != 0) return 0;
  // The root claims itself and what lies below it, not a longer name ("\\AWS\A" and "\\AWS\AB").
  return path[rootLength] == 0 || path[rootLength] == u'\\' ? 1 : 0;
}

// Expects a path that IsOurPath accepts, since it cuts by length without comparing.
// "\\AWS\A\set\x" gives "set\x", and the root itself gives an empty string, which FindCacheItem
// resolves to the top of the tree.
KString CAmazonS3Drive::GetPrefixName(const char16_t *path) const {
  KString rest = KString(path).Mid(m_Root.GetLength());
  if (!rest.IsEmpty() && rest[0] == u'\\') rest = rest.Mid(1);
  return rest;
}

// Does not wait: the first slot whose lock is free is taken, and -1 means that all are busy. A
// caller that gets a slot must hand it to ReleaseClient on every way out, or that client is lost
// to later requests.
int CAmazonS3Drive::TakeClient() {
  for (int i = 0; i < kClientCount; ++i)
    if (m_Clients[static_cast<size_t>(i)]->Lock.TryLock()) return i;
  return -1;
}

void CAmazonS3Drive::ReleaseClient(int slot) {
  if (slot >= 0) m_Clients[static_cast<size_t>(slot)]->Lock.UnLock();
}

// Throws away all nodes and builds the tree anew from one listing. The caller must hold
// m_CacheLock, and no node pointer from before the call may be used after it.
void CAmazonS3Drive::ConstructFileCache(CAmazonS3API *client) {
  m_Tree.Children.clear();
  ClassLinkList2<CAmazonS3API::CObjectInfo> objects;
  const int listed = client->ListObjects(m_Bucket, objects, u"");
  const CAmazonS3API::CResponseInfo &outcome = client->GetRequestInfo();
  CAmazonS3FileSystem::Log(u"LIST OBJ: %s, %u, %s, %s\n", outcome.StatusText, outcome.Code,
                           outcome.ServiceErrorCode, outcome.ServiceErrorMessage);
  if (listed) {
    for (auto *object = objects.GetFirst(); object != nullptr; object = objects.GetNext())
      ConstructChildItem(*object);
  }
  // Set after a failed listing as well: the tree is then empty, and no new listing is asked for
  // until kTreeLifetime seconds have gone by.
  m_TreeBuildTime = pf::WallSeconds();
}

// Splits the key at '/' and files it in the tree. All parts are checked before the first node is
// made, so a refused key leaves no half-built folders behind.
void CAmazonS3Drive::ConstructChildItem(const CAmazonS3API::CObjectInfo &object) {
  CAmazonS3FileSystem::Log(u"OBJ: %s\n", object.Key);
  KStringArray parts;
  const KString &key = object.Key;
  int start = 0;
  // Runs one step past the last character so that the final part is added too. "a/b" gives "a" and
  // "b"; "a/" gives "a" and an empty part.
  for (int i = 0; i <= key.GetLength(); ++i) {
    if (i == key.GetLength() || key[i] == u'/') {
      parts.Add(key.Mid(start, i - start));
      start = i + 1;
    }
  }
  // A key whose parts could not each name one entry of a cache folder (empty parts, a leading
  // '/', "..", '\', colons, control characters) never enters the tree. A key that ends in '/'
  // is a folder marker: its folders are made, no object.
  const int count = parts.GetSize();
  // For "set/" the parts are "set" and an empty one, so only the first is checked as a name and
  // made into a folder. The test on count keeps an empty key, which has a single empty part, from
  // passing as a marker.
  const bool folderMarker = count > 1 && parts.GetAt(count - 1).IsEmpty();
  const int folders = folderMarker ? count - 1 : count;
  for (int i = 0; i < folders; ++i) {
    if (!IsPlainFileName(parts.GetAt(i))) {
      CAmazonS3FileSystem::Log(u"SKIP OBJ: %s\n", key);
      return;
    }
  }
  CFileObject *node = &m_Tree;
  for (int i = 0; i < count - 1; ++i) {
    KString shown = parts.GetAt(i);
    // The set folders that the S3 destination names "file" and "db" below a first folder are
    // shown under the names that the FTP destination gives the same places.
    if (i == 1 && shown == u"file") shown = u"ov";
    if (i == 1 && shown == u"db") shown = u"hotcopy";
    node = node->FindChildItem(shown, 1);
    if (!node->Info.Name.IsEmpty()) {
      // An object of that name came first: the folder takes its place.
      node->Info.Name.Empty();
      node->ETag.Empty();
    }
    node->Info.Stat.st_mode = 0x4000;
  }
  if (folderMarker) return;
  auto child = std::make_unique<CFileObject>();
  child->Name = parts.GetAt(count - 1);
  // The full key both addresses the object in the bucket and, by not being empty, marks the node
  // as an object.
  child->Info.Name = key;
  child->ETag = object.ETag;
  child->Info.Attributes = FILE_ATTRIBUTE_NORMAL;
  child->Info.Stat.st_mode = 0;
  child->Info.Stat.st_size = static_cast<int64_t>(object.Size);
  const int64_t modified = KDateUtil::SystemTimeToTime(object.LastModified);
  child->Info.Stat.st_mtime = modified;
  child->Info.Stat.st_atime = modified;
  child->Info.Stat.st_ctime = modified;
  CAmazonS3FileSystem::Log(u"ADD OBJ: %s\n", child->Name);
  node->Children.push_back(std::move(child));
}

// The caller must hold m_CacheLock and keep it for as long as it uses the result, because another
// thread's lookup may rebuild the tree and free the node. The client is used only when the tree
// has outlived kTreeLifetime.
CAmazonS3Drive::CFileObject *CAmazonS3Drive::FindCacheItem(const char16_t *relativePath,
                                                           CAmazonS3API *client) {
  if (m_TreeBuildTime < pf::WallSeconds() - kTreeLifetime) ConstructFileCache(client);
  CFileObject *node = &m_Tree;
  const KString path(relativePath);
  int start = 0;
  for (int i = 0; i <= path.GetLength() && node != nullptr; ++i) {
    if (i == path.GetLength() || path[i] == u'\\' || path[i] == u'/') {
      const KString part = path.Mid(start, i - start);
      start = i + 1;
      // Empty parts are skipped, so doubled or trailing separators do no harm and an empty path
      // yields the root. A part that is not found ends the loop with null.
      if (!part.IsEmpty()) node = node->FindChildItem(part, 0);
    }
  }
  return node;
}

// Knows four forms, tried in order: a leading '*', a trailing '*', '?' for single characters, and
// a plain name, all without regard to case. A '?' is therefore a wildcard only in a mask that
// neither begins nor ends with '*'.
int CAmazonS3Drive::MatchMask(const char16_t *name, const char16_t *mask) {
  const KString text(name);
  const KString pattern(mask);
  const int length = pattern.GetLength();
  if (length > 0 && pattern[0] == u'*') {
    // "*.*" and "*" stand for every name.
    if (pattern == u"*" || pattern == u"*.*") return 1;
    // The rest of the mask is compared with the name from its last '.', so "*.gz" matches
    // "a.tar.gz", and a name without a dot matches no such mask.
    const int dot = text.ReverseFind(u'.');
    if (dot < 0) return 0;
    return CompareStringsNoCase(pattern.Mid(1), text.Mid(dot)) == 0 ? 1 : 0;
  }
  // "set*" compares the first three characters; a name shorter than that fails before the
  // comparison.
  if (length > 0 && pattern[length - 1] == u'*') {
    const KString begin = pattern.Left(length - 1);
    return text.GetLength() >= begin.GetLength() &&
                   CompareStringsNoCaseLen(text, begin, static_cast<unsigned>(begin.GetLength())) ==
                       0
               ? 1
               : 0;
  }
  if (pattern.Find(u'?') >= 0) {
    // Each '?' stands for exactly one character, so the lengths must agree: "a?c" matches "abc"
    // but not "ac".
    if (text.GetLength() != length) return 0;
    for (int i = 0; i < length; ++i) {
      if (pattern[i] == u'?') continue;
      const char16_t a[2] = {pattern[i], 0};
      const char16_t b[2] = {text[i], 0};
      if (CompareStringsNoCase(a, b) != 0) return 0;
    }
    return 1;
  }
  return CompareStringsNoCase(text, pattern) == 0 ? 1 : 0;
}

// The masks are alternatives, and one match is enough. They are ignored when all is set, and an
// empty list lets every name through.
void CAmazonS3Drive::AddFileInfo(const CFileObject &node, int all, const KStringArray &masks,
                                 ClassLinkList2<CFileSearcher::CFileInfo> &entries) {
  if (!all && masks.GetSize() > 0) {
    bool matched = false;
    for (int i = 0; i < masks.GetSize() && !matched; ++i)
      matched = MatchMask(node.Name, masks.GetAt(i)) != 0;
    if (!matched) return;
  }
  auto *entry = new CFileSearcher::CFileInfo;
  entry->Name = node.Name;
  entry->Attributes = node.Info.Name.IsEmpty() ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  entry->Stat = node.Info.Stat;
  entries.Add(entry);
}

// A folder yields its direct children and an object yields itself. A path that is not in the tree
// still returns 1, with no entries added.
int CAmazonS3Drive::ListFiles(CAmazonS3API *client, const char16_t *relativePath, int all,
                              const KStringArray &masks,
                              ClassLinkList2<CFileSearcher::CFileInfo> &entries) {
  // Held while the entries are copied out of the nodes, and also during the bucket listing if
  // FindCacheItem has to rebuild, so other lookups wait for that.
  CLockGuard<CLockSemaphore> guard(m_CacheLock);
  CFileObject *node = FindCacheItem(relativePath, client);
  if (node == nullptr) return 1;
  if (node->Info.Name.IsEmpty()) {
    for (auto &child : node->Children) AddFileInfo(*child, all, masks, entries);
  } else {
    AddFileInfo(*node, all, masks, entries);
  }
  return 1;
}

// A result of 0 means that no client slot was free, not that nothing matched; entries is emptied
// either way.
int CAmazonS3Drive::FindFiles(const char16_t *path, int all, const KStringArray &masks,
                              ClassLinkList2<CFileSearcher::CFileInfo> &entries) {
  entries.RemoveAll(1);
  const int slot = TakeClient();
  if (slot < 0) return 0;
  const int result = ListFiles(&m_Clients[static_cast<size_t>(slot)]->Client, GetPrefixName(path),
                               all, masks, entries);
  ReleaseClient(slot);
  return result;
}

// Works through ListFiles without masks. An object gives one entry, whose record is copied out; a
// path that is not found gives none and so -1. record may be null when only existence matters.
int CAmazonS3Drive::Stat(const char16_t *path, _stat64 *record) {
  const int slot = TakeClient();
  if (slot < 0) return -1;
  ClassLinkList2<CFileSearcher::CFileInfo> entries;
  KStringArray none;
  ListFiles(&m_Clients[static_cast<size_t>(slot)]->Client, GetPrefixName(path), 1, none, entries);
  ReleaseClient(slot);
  if (entries.GetCount() != 1) return -1;
  if (record != nullptr) *record = entries.GetFirst()->Stat;
  return 0;
}

// The path must begin with m_LocalPath, because the cut is by length. The result, such as
// "set\a.cat", stays valid as a key in the record across runs.
std::string CAmazonS3Drive::RecordName(const char16_t *localPath) const {
  return Utf8(KString(localPath).Mid(m_LocalPath.GetLength()));
}

// The caller must hold m_RecordLock, and keep it until SaveCopyRecord if it means to write changes
// back; otherwise another thread's update between the two would be lost. A record that cannot be
// opened gives an empty map, so no copy counts as known.
std::map<std::string, CAmazonS3Drive::CCopyRecord> CAmazonS3Drive::LoadCopyRecord() const {
  // One line per copy: its expiry, its ETag and its path below the cache folder, tab-separated.
  std::map<std::string, CCopyRecord> record;
  CFileHandle file = CFileAPI::open_rb(m_LocalPath + COPY_RECORD_NAME);
  if (file.IsFailed()) return record;
  std::string bytes;
  char buffer[8192];
  for (int n; (n = file.read(buffer, sizeof buffer)) > 0;)
    bytes.append(buffer, static_cast<size_t>(n));
  file.close();
  std::istringstream lines(bytes);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t first = line.find('\t');
    const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
    // A line without two tabs is dropped. The name is everything after the second tab.
    if (second == std::string::npos) continue;
    CCopyRecord item;
    item.Expiry = std::strtoll(line.substr(0, first).c_str(), nullptr, 10);
    item.ETag = line.substr(first + 1, second - first - 1);
    const std::string name = line.substr(second + 1);
    // Only names that stay inside the cache folder are taken from the record.
    bool plain = !name.empty();
    // Checks each part between backslashes. The "<=" makes a trailing backslash produce an empty
    // last part, which is checked as well. "a\..\b" fails at its second part and the whole line is
    // ignored.
    for (size_t start = 0; plain && start <= name.size();) {
      size_t end = name.find('\\', start);
      if (end == std::string::npos) end = name.size();
      plain = IsPlainFileName(FromUtf8(name.substr(start, end - start))) != 0;
      start = end + 1;
    }
    if (plain) record[name] = item;
  }
  return record;
}

// Writes a temporary file and moves it over the record, so a failed write leaves the previous
// record in place. Nothing is reported to the caller. Needs m_RecordLock, as LoadCopyRecord does.
void CAmazonS3Drive::SaveCopyRecord(const std::map<std::string, CCopyRecord> &record) const {
  std::string bytes;
  for (const auto &[name, item] : record)
    bytes += std::to_string(item.Expiry) + "\t" + item.ETag + "\t" + name + "\n";
  const KString target = m_LocalPath + COPY_RECORD_NAME;
  const KString temp = GenerateTempFileName(target);
  if (temp.IsEmpty()) return;
  CFileHandle file = CFileAPI::open_wb(temp, CFileAPI::SHARE_DENYWR, FILE_ATTRIBUTE_NORMAL);
  const bool written =
      file.IsOK() &&
      (bytes.empty() || file.write(bytes.data(), static_cast<unsigned>(bytes.size())) ==
                            static_cast<int>(bytes.size()));
  // The file is closed before the move, which could fail on Windows while it is still open.
  file.close();
  if (!written || !DoMoveFile(temp, target)) RemoveFile(temp);
}

// Finds the object in the tree, reuses the recorded copy if it still fits, and otherwise downloads
// it. localPath is set even when no file is opened. The two locks are taken one after the other
// and neither is held during the download.
CFileHandle CAmazonS3Drive::OpenLocalFile(CAmazonS3API *client, const char16_t *path,
                                          KString &localPath) {
  KString key;
  KString etag;
  int64_t size = 0;
  const KString relative = GetPrefixName(path);
  {
    CLockGuard<CLockSemaphore> guard(m_CacheLock);
    CFileObject *node = FindCacheItem(relative, client);
    if (node != nullptr) {
      // Copied out under the lock, because the node may be gone as soon as the lock is released.
      key = node->Info.Name;
      etag = node->ETag;
      size = node->Info.Stat.st_size;
    }
  }
  CFileHandle handle;
  // The copy's path follows the names of the tree, which hold only plain names.
  localPath = m_LocalPath + relative;
  // An empty key means that the path is unknown or names a folder, and there is nothing to open.
  if (key.IsEmpty()) return handle;
  const std::string recordName = RecordName(localPath);
  const std::string etag8 = Utf8(etag);
  {
    // A copy is reused only when the drive made it from the same version of the object.
    CLockGuard<CLockSemaphore> guard(m_RecordLock);
    const auto record = LoadCopyRecord();
    const auto found = record.find(recordName);
    // The length is compared as well, so a copy that was cut short, replaced or deleted since it
    // was recorded is fetched again even though its ETag still matches.
    if (found != record.end() && found->second.ETag == etag8 && GetFileLength(localPath) == size)
      return CFileAPI::open_rb(localPath);
  }
  MakeDirectoryForFile(localPath);
  // The download goes to a temporary name, so a broken transfer never stands under the copy's own
  // name. The move is tried only after a successful download, and a failure of either removes the
  // temporary file.
  const KString temp = GenerateTempFileName(localPath);
  if (temp.IsEmpty()) return handle;
  if (client->GetObjectW(m_Bucket, key, temp, nullptr, nullptr) == 0 ||
      DoMoveFile(temp, localPath) == 0) {
    RemoveFile(temp);
    return handle;
  }
  {
    CLockGuard<CLockSemaphore> guard(m_RecordLock);
    // Loaded again, since other threads may have changed the record while the lock was free during
    // the download.
    auto record = LoadCopyRecord();
    // Expiry 0 means that no removal is planned; the folder scan passes over such entries until
    // Close sets a time.
    record[recordName] = CCopyRecord{etag8, 0};
    SaveCopyRecord(record);
  }
  return CFileAPI::open_rb(localPath);
}

CFileHandle CAmazonS3Drive::Open(const char16_t *path, KString &localPath) {
  const int slot = TakeClient();
  if (slot < 0) return CFileHandle();
  CFileHandle handle =
      OpenLocalFile(&m_Clients[static_cast<size_t>(slot)]->Client, path, localPath);
  ReleaseClient(slot);
  return handle;
}

// Closes first, so that the file is no longer held open by this handle when its removal is
// planned. Each call also sweeps out the copies whose time has come.
void CAmazonS3Drive::Close(CFileHandle &handle, const char16_t *localPath) {
  handle.close();
  const unsigned minutes = IsRemoveOnClose(localPath);
  if (minutes != 0) RemoveOnClose_Add(localPath, minutes);
  RemoveOnClose_Check(0, 0);
}

// Returns the minutes to keep a closed copy, with 0 meaning that it is not queued for removal.
// Copies with the three listed extensions therefore stay and can be reused while their ETag
// matches.
unsigned CAmazonS3Drive::IsRemoveOnClose(const char16_t *path) const {
  if (HasExtension(path, {u".cat", u".txt", u".ocf"})) return 0;
  return static_cast<unsigned>(m_KeepTimeout);
}

// Closing the same copy again moves its expiry forward instead of queueing it twice. With 30
// minutes at second 1000, the expiry is 1000 + 1800 = 2800.
void CAmazonS3Drive::RemoveOnClose_Add(const char16_t *localPath, unsigned minutes) {
  static CQuickStringSearcher searcher(0);
  const int64_t expiry = pf::WallSeconds() + static_cast<int64_t>(minutes) * 60;
  const DWORD id = searcher.GenerateFileNameID(localPath);
  {
    CLockGuard<CLockSemaphore> guard(m_RemoveLock);
    bool found = false;
    for (auto &item : m_RemoveList) {
      // The ID is a quick first test; the path comparison decides, so two paths with equal IDs
      // stay separate items.
      if (item.ID == id && CompareStringsNoCase(item.LocalPath, localPath) == 0) {
        item.Expiry = expiry;
        found = true;
      }
    }
    if (!found) m_RemoveList.push_back(CRemoveOnClose_Item{expiry, localPath, id});
  }
  // The record carries the expiry to a later process; the file times show it as well.
  {
    CLockGuard<CLockSemaphore> guard(m_RecordLock);
    auto record = LoadCopyRecord();
    const auto entry = record.find(RecordName(localPath));
    // A path that has no entry is not added here; only OpenLocalFile makes entries, because it
    // knows the ETag.
    if (entry != record.end()) {
      entry->second.Expiry = expiry;
      SaveCopyRecord(record);
    }
  }
  CFileAPI::SetFileTime(localPath, expiry, expiry);
}

// With all set, every queued copy goes, otherwise only the expired ones. scanFolder also goes
// through the record, which reaches copies queued by an earlier process. Expired paths are first
// collected under m_RemoveLock and deleted after its release, so the two locks are never held
// together.
void CAmazonS3Drive::RemoveOnClose_Check(int all, int scanFolder) {
  const int64_t now = pf::WallSeconds();
  std::vector<KString> removed;
  {
    CLockGuard<CLockSemaphore> guard(m_RemoveLock);
    for (auto item = m_RemoveList.begin(); item != m_RemoveList.end();) {
      if (all || item->Expiry < now) {
        removed.push_back(item->LocalPath);
        item = m_RemoveList.erase(item);
      } else {
        ++item;
      }
    }
  }
  if (m_LocalPath.IsEmpty()) return;
  // Only copies that the drive made (and recorded) are ever deleted from the cache folder.
  CLockGuard<CLockSemaphore> guard(m_RecordLock);
  auto record = LoadCopyRecord();
  bool changed = false;
  for (const KString &path : removed) {
    RemoveFile(path);
    // erase stands before the "||" so that it runs for every path; the other way round, it would
    // be skipped once changed is true.
    changed = record.erase(RecordName(path)) > 0 || changed;
  }
  if (scanFolder) {
    for (auto item = record.begin(); item != record.end();) {
      // Entries with expiry 0 were never queued for removal and are kept, whatever their age.
      if (item->second.Expiry != 0 && item->second.Expiry < now) {
        RemoveFile(m_LocalPath + FromUtf8(item->first));
        item = record.erase(item);
        changed = true;
      } else {
        ++item;
      }
    }
  }
  if (changed) SaveCopyRecord(record);
}

// Returns 0 when the object was deleted and -1 otherwise: deletion not allowed, no free slot, path
// not in the tree, a folder, or a failed request.
int CAmazonS3Drive::remove_file(const char16_t *path) {
  CAmazonS3FileSystem::Log(u"DELETE BEGIN: %s\n", path);
  int deleted = 0;
  if (m_bAllowDelete) {
    const int slot = TakeClient();
    if (slot >= 0) {
      CAmazonS3API *client = &m_Clients[static_cast<size_t>(slot)]->Client;
      KString key;
      {
        CLockGuard<CLockSemaphore> guard(m_CacheLock);
        CFileObject *node = FindCacheItem(GetPrefixName(path), client);
        // Copied under the lock, so that the request to the server can run without blocking other
        // lookups.
        if (node != nullptr) key = node->Info.Name;
      }
      // The key of the listed object, as it was listed (not the shown name).
      if (!key.IsEmpty()) deleted = client->DeleteObject(m_Bucket, key);
      ReleaseClient(slot);
    }
  }
  CAmazonS3FileSystem::Log(u"DELETE RESULT: [%u,%u] %s\n", deleted, m_bAllowDelete, path);
  return deleted ? 0 : -1;
}
