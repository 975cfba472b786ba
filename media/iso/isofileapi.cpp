// The ISO-9660 writer's interface and flow: construction and options, messages, the numeric
// and date fields of ECMA-119, and the order in which the fragments of an image are sized,
// generated and written.
#include "media/isofileapi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/platform/localtime.h"
#include "foundation/strconv.h"
#include "media/iso/isointernal.h"
#include "media/isoimagestorage.h"

namespace pf = custrel::platform;

namespace {

// Messages are cut where the formatter's buffer would have ended.
constexpr int kMessageLimit = 10239;

}  // namespace

// Options are set once here and survive Init(), which resets just the state of a run, so one
// object can generate several images with the same settings. The identification text serves as
// preparer, publisher and application id alike; a null text becomes an empty one.
CISOFileAPI::CISOFileAPI(const char16_t *volumeIdText, const char16_t *identification,
                         int jolietOption, int rockRidgeOption)
    : transTableName(u"TRANS.TBL"),
      bootCatalogName(u"boot.catalog"),
      relocationDirName(u"rr_moved"),
      rockRidge(rockRidgeOption),
      joliet(jolietOption),
      volumeSetSize(1),
      volumeSequenceNumber(1),
      isoLevel(1),
      isoNameLength(31),
      longIsoNames(1),
      relaxedNames(0),
      allowLowercase(0),
      allowMultipleDots(0),
      translateHashAndTilde(0),
      allowLeadingDots(0),
      keepFileVersions(0),
      checkOldNames(1),
      omitPeriod(0),
      omitVersion(0),
      ignoreOldRockRidge(1),
      maxDirectoryDepth(32767) {
  Init();
  preparerId = identification != nullptr ? identification : u"";
  publisherId = preparerId;
  applicationId = preparerId;
  volumeId = volumeIdText != nullptr ? volumeIdText : u"";
}

CISOFileAPI::~CISOFileAPI() = default;

// Puts the state of a run back to its start. It runs from the constructor, before each generation
// and after a successful one. Options, ids and boot entries are left alone.
void CISOFileAPI::Init() {
  m_pOutput = nullptr;
  m_pPrevious = nullptr;
  m_pathlist.clear();
  m_nNextPathIndex = 1;
  m_deferredWrites.clear();
  m_pathTable.path_table_size = 0;
  for (int &sector : m_pathTable.path_table) sector = 0;
  m_pathTable.path_blocks = 0;
  m_pathTable.path_table_l.clear();
  m_pathTable.path_table_m.clear();
  std::memset(&m_rootRecord, 0, sizeof m_rootRecord);
  std::memset(m_pvd, 0, sizeof m_pvd);
  m_pRoot = nullptr;
  m_pReloc = nullptr;
  std::memset(&m_rootStatus, 0, sizeof m_rootStatus);
  std::memset(&m_fstatbuf, 0, sizeof m_fstatbuf);
  m_bFstatbufSet = 0;
  for (int &slot : m_Fragments) slot = NoFragment;
  // The nodes of an earlier run, also of one that failed, go with it.
  m_Entries.clear();
  m_Directories.clear();
}

// A size of 0 gives null without an error, so callers must not take null for a failure. The block
// comes from malloc and has to be released with free.
void *CISOFileAPI::e_malloc(unsigned int size) {
  if (size == 0) return nullptr;
  void *block = std::malloc(size);
  if (block == nullptr) Fail(u"Failed to allocate %u bytes.", size);
  return block;
}

// Makes a blank entry that lives in m_Entries until the next Init(). Callers link it into the tree
// by plain pointer and must not delete it.
CISOFileAPI::directory_entry *CISOFileAPI::NewEntry() {
  m_Entries.push_back(std::make_unique<directory_entry>());
  directory_entry *entry = m_Entries.back().get();
  entry->next = nullptr;
  entry->jnext = nullptr;
  std::memset(&entry->isorec, 0, sizeof entry->isorec);
  entry->starting_block = 0;
  entry->size = 0;
  entry->jreclen = 0;
  entry->filedir = nullptr;
  entry->subdirectory = nullptr;
  entry->parent_rec = nullptr;
  entry->de_flags = 0;
  entry->rr_attr_size = 0;
  entry->total_rr_attr_size = 0;
  entry->got_rr_name = 0;
  return entry;
}

// As with NewEntry, m_Directories keeps ownership. The node comes unlinked: the caller sets
// parent, subdir and next.
CISOFileAPI::directory *CISOFileAPI::NewDirectory() {
  m_Directories.push_back(std::make_unique<directory>());
  directory *dir = m_Directories.back().get();
  dir->next = nullptr;
  dir->subdir = nullptr;
  dir->parent = nullptr;
  dir->contents = nullptr;
  dir->jcontents = nullptr;
  dir->self = nullptr;
  dir->ce_bytes = 0;
  dir->depth = 0;
  dir->size = 0;
  dir->extent = 0;
  dir->jsize = 0;
  dir->jextent = 0;
  dir->path_index = 0;
  dir->jpath_index = 0;
  dir->dir_flags = 0;
  return dir;
}

// ---- messages ----

void CISOFileAPI::SendFormattedMessage(CMessageType type, const KString &format,
                                       const KFormatArg *args, size_t count) {
  KString text;
  text.FormatV(format, args, count);
  if (text.GetLength() > kMessageLimit) text = text.Left(kMessageLimit);
  SendISOMessage(type, text);
}

// Errors are stored first and then end the run by throwing the int 1, so code after such a call is
// not reached. Information and skipped files are just collected; other types are dropped.
void CISOFileAPI::SendISOMessage(CMessageType type, const KString &text) {
  switch (type) {
    case Error:
    case FileError: errorTexts.Add(text); throw 1;
    case Information:
    case FileSkipped: messageTexts.Add(text); break;
    default: break;
  }
}

// ---- fields of ECMA-119 ----

int CISOFileAPI::iso9660_date(char *out, int64_t time) {
  std::tm local{};
  if (!pf::LocalTime64(time, local)) {
    // A time that cannot be converted is written as seven zero bytes. The result is 0 in both
    // cases, so a caller cannot tell the two apart by it.
    std::memset(out, 0, 7);
    return 0;
  }
  // The field counts years from 1900 just as tm_year does, so 2024 is stored as 124. Months count
  // from 1 in the field but from 0 in tm_mon.
  out[0] = static_cast<char>(local.tm_year);
  out[1] = static_cast<char>(local.tm_mon + 1);
  out[2] = static_cast<char>(local.tm_mday);
  out[3] = static_cast<char>(local.tm_hour);
  out[4] = static_cast<char>(local.tm_min);
  out[5] = static_cast<char>(local.tm_sec);
  // The offset from UTC is stored in quarter hours, as a signed byte: 19800 seconds (+5:30) give
  // 22, and -18000 seconds (-5:00) give -20.
  out[6] = static_cast<char>(pf::UtcOffsetAt(time) / (15 * 60));
  return 0;
}

// The limit counts bytes after the conversion from UTF-16, not characters. Neither a terminator
// nor padding is written, so the caller fills the field beforehand; null or empty text leaves it
// untouched.
void CISOFileAPI::memcpy_max(char *dest, const char16_t *text, int max) {
  const CImmutableANSIString bytes(text != nullptr ? text : u"");
  int n = bytes.GetLength();
  if (n > max) n = max;
  if (n > 0) std::memcpy(dest, bytes.GetData(), size_t(n));
}

int CISOFileAPI::isonum_711(const BYTE *p) { return p[0]; }
int CISOFileAPI::isonum_721(const BYTE *p) { return p[0] | (p[1] << 8); }
// Both-endian fields hold the value twice, little-endian first. This reader and isonum_733 use the
// first copy and ignore the second.
int CISOFileAPI::isonum_723(const BYTE *p) { return isonum_721(p); }
unsigned int CISOFileAPI::isonum_733(const BYTE *p) { return get_731(p); }

// Each byte is widened to unsigned before the shift; as an int, a top byte of 80h or more would be
// shifted into the sign bit.
unsigned int CISOFileAPI::get_731(const BYTE *p) {
  return unsigned(p[0]) | (unsigned(p[1]) << 8) | (unsigned(p[2]) << 16) | (unsigned(p[3]) << 24);
}

unsigned int CISOFileAPI::get_732(const BYTE *p) {
  return unsigned(p[3]) | (unsigned(p[2]) << 8) | (unsigned(p[1]) << 16) | (unsigned(p[0]) << 24);
}

unsigned int CISOFileAPI::get_733(const BYTE *p) { return get_731(p); }

// Stores the low 16 bits; higher bits of the value are dropped.
void CISOFileAPI::set_721(BYTE *p, unsigned int value) {
  p[0] = BYTE(value);
  p[1] = BYTE(value >> 8);
}

void CISOFileAPI::set_722(BYTE *p, unsigned int value) {
  p[0] = BYTE(value >> 8);
  p[1] = BYTE(value);
}

// Writes four bytes, the little-endian copy and then the big-endian one: 0102h becomes 02 01 01
// 02.
void CISOFileAPI::set_723(BYTE *p, unsigned int value) {
  set_721(p, value);
  set_722(p + 2, value);
}

void CISOFileAPI::set_731(BYTE *p, unsigned int value) {
  for (int i = 0; i < 4; ++i) p[i] = BYTE(value >> (8 * i));
}

void CISOFileAPI::set_732(BYTE *p, unsigned int value) {
  for (int i = 0; i < 4; ++i) p[3 - i] = BYTE(value >> (8 * i));
}

// Writes eight bytes, so the field must have room for both copies: 800h becomes 00 08 00 00
// followed by 00 00 08 00.
void CISOFileAPI::set_733(BYTE *p, unsigned int value) {
  set_731(p, value);
  set_732(p + 4, value);
}

int CISOFileAPI::stat_filter(const char16_t *path, _stat64 *status) {
  const int result = CFileAPI::stat(path, status);
  // Any failure comes out as a negative number, also where stat returned a positive one. The
  // status is not adjusted then, so callers must test the result before they use it.
  if (result != 0) return result < 0 ? result : -1;
  // Owner and group are cleared so that the ids of the building machine do not get into the image.
  status->st_uid = 0;
  status->st_gid = 0;
  // The file type stays; everyone may read and execute, nobody write; no set-id or sticky bits.
  status->st_mode = static_cast<uint16_t>((status->st_mode & custrel::iso::kModeTypeMask) |
                                          custrel::iso::kModeReadExecuteAll);
  return 0;
}

// ---- boot entries ----

void CISOFileAPI::AddBootEntry(eltorito_boot_entry_info &info) {
  // The list holds its own copy of the structure. It stays there until GenerateISOImage empties
  // the list after a successful run; a failed run leaves the entries in place.
  bootEntries.Add(new eltorito_boot_entry_info(info));
}

void CISOFileAPI::AddBootFileName(const char *path) {
  // Just the path is set. While both emulation flags are zero, fill_boot_desc picks a floppy type
  // from the image size.
  eltorito_boot_entry_info info{};
  info.boot_image = path;
  AddBootEntry(info);
}

// ---- the flow ----

void CISOFileAPI::GenerateISOImage(const char *folder, COutputImageStorage *output,
                                   COutputImageStorage *previous) {
  // The cast picks the wide overload. The converted string is a temporary that lives until the
  // call has ended, which is as long as the pointer is needed. A null folder is passed on as an
  // empty path.
  GenerateISOImage(
      static_cast<const char16_t *>(KString::GetStringFromANSI(folder != nullptr ? folder : "", 0)),
      output, previous);
}

void CISOFileAPI::GenerateISOImage(const char16_t *folder, COutputImageStorage *output,
                                   COutputImageStorage *previous) {
  // Clears what a failed run may have left behind. It must come before the two assignments, since
  // Init() sets both storage pointers to null.
  Init();
  m_pPrevious = previous;
  m_pOutput = output;
  try {
    RunGeneration(KString(folder != nullptr ? folder : u""));
  } catch (const std::bad_alloc &) {
    // Running out of memory is turned into an ordinary error message, and Fail throws again from
    // here. The int thrown for other errors passes this handler, so neither of them reaches the
    // cleanup below.
    Fail(u"Failed to allocate memory for the image.");
  }
  // Releases the tree and forgets the storages, which belong to the caller and may be gone before
  // the next run.
  Init();
  bootEntries.RemoveAll(1);
}

// Builds the tree from the folder and then takes the fragments through three passes in slot order:
// sizes, contents, output. Directory records and path tables hold sector numbers, so every address
// must be settled before the first byte is written.
void CISOFileAPI::RunGeneration(const KString &folder) {
  COutputImageStorage *output = m_pOutput;
  if (output == nullptr) Fail(u"cannot write to output file");
  // The extensions that later steps of the writer bring; until then a run that asks for one
  // fails before it writes anything.
  if (rockRidge) Fail(u"Rock Ridge attributes cannot be written yet");
  if (joliet) Fail(u"Joliet trees cannot be written yet");
  if (bootEntries.GetCount() > 0) Fail(u"El Torito boot catalogs cannot be written yet");
  if (m_pPrevious != nullptr) Fail(u"Previous sessions cannot be merged yet");

  output->SetLastExtent(output->GetSessionStart());
  for (int &slot : m_Fragments) slot = NoFragment;

  // The root folder must be there: an image of a folder that cannot be read is no image of it.
  _stat64 rootStatus;
  if (stat_filter(folder, &rootStatus) != 0 ||
      (rootStatus.st_mode & custrel::iso::kModeTypeMask) != custrel::iso::kModeFolder) {
    Fail(u"cannot open %s: %s", folder, custrel::iso::CrtErrorText(2));
  }
  m_rootStatus = rootStatus;

  directory_entry *rootEntry = NewEntry();
  // With no parent and depth 0 this creates the root. m_pRoot is null after Init() and is used on
  // the next line, so the order of the two calls matters.
  find_or_create_directory(nullptr, folder, rootEntry, 0);
  scan_directory_tree(m_pRoot, folder, rootEntry);

  sort_tree(m_pRoot);
  // The first entry of the list stands for the directory itself, and the sorting decides which one
  // is first, so this has to wait for sort_tree.
  m_pRoot->self = m_pRoot->contents;

  m_pathTable.path_blocks = custrel::iso::EvenSectors(m_pathTable.path_table_size);

  int slot = 0;
  // Slot order is the order in the image. For a session that starts at 0 the primary descriptor
  // lies in sector 16, the terminator in 17, the empty sector in 18, and the path tables begin at
  // 19.
  m_Fragments[slot++] = SystemArea;
  m_Fragments[slot++] = PrimaryVolumeDescriptor;
  m_Fragments[slot++] = DescriptorTerminator;
  m_Fragments[slot++] = EmptySector;
  m_Fragments[slot++] = PathTables;
  m_Fragments[slot++] = DirectoryTree;
  m_Fragments[slot++] = DirectoryTreeCleanup;
  const int fileDataSlot = slot;
  m_Fragments[slot++] = FileData;

  output->SetLastExtent(output->GetSessionStart());
  // The current last extent is passed as the start of the fragment, which then moves it on by its
  // own size; a fragment sized out of order would shift all that follow.
  for (int type : m_Fragments)
    FragmentSize(static_cast<COutputFragmentType>(type), int(output->GetLastExtent()));
  for (int type : m_Fragments) FragmentGenerate(static_cast<COutputFragmentType>(type));
  // FileData adds nothing in the sizing pass, because file addresses are handed out while
  // generating. The end of the data is known only now, so the padding gets its slot and its size
  // here, just before the writing pass.
  m_Fragments[fileDataSlot + 1] = EndPadding;
  FragmentSize(EndPadding, int(output->GetLastExtent()));
  for (int type : m_Fragments) FragmentWrite(static_cast<COutputFragmentType>(type));
}

// ---- the three passes ----

int CISOFileAPI::FragmentSize(COutputFragmentType type, int lastExtent) {
  COutputImageStorage *out = m_pOutput;
  switch (type) {
    case NoFragment: break;
    // Sets an absolute position instead of adding 16, so sizing this fragment twice would not move
    // anything.
    case SystemArea: out->SetLastExtent(out->GetSessionStart() + 16); break;
    case PrimaryVolumeDescriptor:
    case JolietVolumeDescriptor:
    case BootRecord:
    case DescriptorTerminator:
    case EmptySector: out->MoveLastExtent(1); break;
    case PathTables: TableInfoSize(m_pathTable, lastExtent); break;
    case DirectoryTree:
      // Numbering starts at 1, the number of the root in a path table. The tables are filled in
      // the next pass, when the directory addresses assigned here are known.
      m_nNextPathIndex = 1;
      assign_directory_addresses(m_pRoot);
      break;
    case DirectoryTreeCleanup:
    case JolietPathTables:
    case JolietDirectoryTree:
    case ExtensionRecord:
    case FileData: break;
    // Adds 16 sectors and rounds up to a multiple of 16: 100 becomes 128 and 96 becomes 112.
    // FragmentWrite computes the same amount from the written count; the two formulas must change
    // together.
    case EndPadding: out->SetLastExtent((out->GetLastExtent() + 16 + 15) & ~DWORD(15)); break;
    default: return -1;
  }
  return 0;
}

int CISOFileAPI::FragmentGenerate(COutputFragmentType type) {
  switch (type) {
    case PrimaryVolumeDescriptor: {
      init_fstatbuf();
      iso_directory_record &root = m_rootRecord;
      std::memset(&root, 0, sizeof root);
      // 33 fixed bytes and a name of one byte. That name is a single zero byte, which stands for
      // the directory itself.
      root.length[0] = 34;
      // The extent was assigned when the directory tree was sized, so this record cannot be built
      // before that pass is complete.
      set_733(root.extent, m_pRoot->extent);
      set_733(root.size, custrel::iso::RoundToSector(unsigned(m_pRoot->size)));
      iso9660_date(reinterpret_cast<char *>(root.date), m_fstatbuf.st_mtime);
      root.flags[0] = custrel::iso::kFlagDirectory;
      set_723(root.volume_sequence_number, unsigned(volumeSequenceNumber));
      root.name_len[0] = 1;
      root.name[0] = 0;
      break;
    }
    case PathTables: generate_path_tables(); break;
    case FileData:
      m_deferredWrites.clear();
      assign_file_addresses(m_pRoot);
      break;
    case NoFragment:
    case SystemArea:
    case JolietVolumeDescriptor:
    case BootRecord:
    case DescriptorTerminator:
    case EmptySector:
    case JolietPathTables:
    case DirectoryTree:
    case DirectoryTreeCleanup:
    case JolietDirectoryTree:
    case ExtensionRecord:
    case EndPadding: break;
    default: return -1;
  }
  return 0;
}

int CISOFileAPI::FragmentWrite(COutputFragmentType type) {
  COutputImageStorage *out = m_pOutput;
  switch (type) {
    case SystemArea: {
      const unsigned int target = out->GetSessionStart() + 16;
      const unsigned int written = out->GetWrittenExtentsCount();
      // Fills up to the descriptor with zeros and leaves sectors that are already there alone. The
      // comparison also keeps the unsigned difference from wrapping around when more has been
      // written.
      if (written < target) WriteZeroSectors(out, target - written);
      break;
    }
    case PrimaryVolumeDescriptor: pvd_write(out); break;
    case DescriptorTerminator: {
      BYTE sector[SECTOR_SIZE] = {};
      // Type 255 closes the set of volume descriptors; the identifier and version 1 are the same
      // as in the other descriptors, and the rest of the sector stays zero.
      sector[0] = 255;
      std::memcpy(sector + 1, "CD001", 5);
      sector[6] = 1;
      out->Write(sector, SECTOR_SIZE);
      break;
    }
    case EmptySector: WriteZeroSectors(out, 1); break;
    case PathTables: TableInfoWrite(m_pathTable); break;
    case DirectoryTree: generate_iso9660_directories(m_pRoot, out); break;
    // Has to follow the slot that writes the directories, since that step still walks the tree
    // from m_pRoot.
    case DirectoryTreeCleanup: free_directories(m_pRoot); break;
    case FileData: write_files(out); break;
    case EndPadding: {
      const unsigned int k = out->GetWrittenExtentsCount() % 16;
      // 100 written sectors leave a remainder of 4 and get 28 more, ending at 128; at 96 a full 16
      // are added. There are thus at least 16 sectors of padding.
      WriteZeroSectors(out, k == 0 ? 16 : 32 - k);
      break;
    }
    case NoFragment:
    case JolietVolumeDescriptor:
    case BootRecord:
    case JolietPathTables:
    case JolietDirectoryTree:
    case ExtensionRecord: break;
    default: return -1;
  }
  return 0;
}

// Writes in pieces from one buffer of at most 16 sectors, so a large count needs little memory: 40
// sectors go out as 16, 16 and 8. A count of 0 writes nothing.
void CISOFileAPI::WriteZeroSectors(COutputImageStorage *out, unsigned int count) {
  std::vector<BYTE> zeros(size_t(count < 16 ? count : 16) * SECTOR_SIZE, 0);
  while (count > 0) {
    const unsigned int piece = count < 16 ? count : 16;
    out->Write(zeros.data(), int(piece) * SECTOR_SIZE);
    count -= piece;
  }
}
