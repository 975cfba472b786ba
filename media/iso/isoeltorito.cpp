// The ISO-9660 writer's El Torito boot catalog (version 1.0): the catalog file, the boot record,
// the catalog's entries with the checks of each boot image for its emulation, and the boot
// information table that goes into the copy of a boot image.
#include <cstring>
#include <string>
#include <vector>

#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "media/iso/isointernal.h"
#include "media/isofileapi.h"
#include "media/isoimagestorage.h"

using custrel::iso::RoundToSector;
using custrel::iso::ToAnsi;

namespace {

// Validation entry, default entry, section header and section entries all fill one slot of this
// size, so every offset in the catalog is a multiple of 32.
constexpr int kEntrySize = 32;
// The catalog is a single sector. With 2048-byte sectors that gives 64 slots: validation, default,
// section header and at most 61 further images.
constexpr int kCatalogSize = CISOFileAPI::SECTOR_SIZE;
// Media types of a catalog entry.
constexpr BYTE kNoEmulation = 0;
constexpr BYTE kFloppy12 = 1;
constexpr BYTE kFloppy144 = 2;
constexpr BYTE kFloppy288 = 3;
constexpr BYTE kHardDisk = 4;
// The header of the section that holds the entries after the default one: the last header.
constexpr BYTE kFinalSectionHeader = 0x91;
// The boot information table: at byte 8 of the image, 56 bytes; the checksum leaves out the
// first 64 bytes.
constexpr int kBootInfoOffset = 8;
// Four 32-bit values take the first 16 bytes of the table; the other 40 stay zero.
constexpr int kBootInfoSize = 56;
constexpr int kBootInfoChecked = 64;

// The folder part and the last component of a path with '\' separators.
std::string FolderPart(const std::string &path) {
  // "boot\boot.catalog" gives "boot". A path without a separator gives an empty string, which
  // insert_boot_cat takes as the root folder.
  const size_t at = path.rfind('\\');
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

std::string NamePart(const std::string &path) {
  const size_t at = path.rfind('\\');
  return at == std::string::npos ? path : path.substr(at + 1);
}

}  // namespace

// ---- the catalog file ----

void CISOFileAPI::insert_boot_cat() {
  // The date below comes from m_fstatbuf, which Init() merely zeroes, so it has to be set up
  // first.
  init_fstatbuf();
  const std::string path = ToAnsi(bootCatalogName);
  directory *dir = m_pRoot;
  const std::string folder = FolderPart(path);
  if (!folder.empty()) {
    // The search returns the folder's entry, whose filedir is the directory that contains it. The
    // folder's own directory node is therefore looked up by name among the subdirectories of that
    // parent.
    directory_entry *folderEntry = search_tree_file(m_pRoot, folder.c_str());
    directory *found = nullptr;
    if (folderEntry != nullptr && folderEntry->filedir != nullptr) {
      const std::string last = NamePart(folder);
      for (directory *sub = folderEntry->filedir->subdir; sub != nullptr; sub = sub->next)
        if (sub->de_name == last) found = sub;
    }
    if (found == nullptr) Fail(u"Can't find the boot catalog directory '%S'!", folder.c_str());
    dir = found;
  }

  // The node belongs to m_Entries; the contents list it is put at the head of holds plain
  // pointers.
  directory_entry *entry = NewEntry();
  entry->next = dir->contents;
  dir->contents = entry;
  entry->name = NamePart(path);
  entry->isorec.name_len[0] = static_cast<BYTE>(iso9660_file_length(entry->name.c_str(), entry, 0));
  entry->size = kCatalogSize;
  set_733(entry->isorec.size, kCatalogSize);
  iso9660_date(reinterpret_cast<char *>(entry->isorec.date), m_fstatbuf.st_mtime);
  set_723(entry->isorec.volume_sequence_number, unsigned(volumeSequenceNumber));
  entry->isorec.flags[0] = custrel::iso::kFlagExistence;
  // MEMORY_FILE says that the content lies in the entry's table and not in a file on disk;
  // get_torito_desc insists on this flag before it fills the table.
  entry->de_flags = HIDDEN_FILE | MEMORY_FILE | INHIBIT_ISO9660_ENTRY | INHIBIT_JOLIET_ENTRY;
  entry->filedir = dir;
  // The sector is only reserved here. Its content depends on the sector numbers of the boot
  // images, so get_torito_desc fills it in once those are known.
  entry->table.assign(kCatalogSize, 0);

  // A boot information table names this session's sectors: an image that asks for one is
  // written anew, even when the previous session holds it unchanged.
  for (eltorito_boot_entry_info *info = bootEntries.GetFirst(); info != nullptr;
       info = bootEntries.GetNext()) {
    if (!info->boot_info_table || info->boot_image == nullptr) continue;
    directory_entry *image = search_tree_file(m_pRoot, info->boot_image);
    if (image == nullptr || (image->de_flags & PREVIOUS_SESSION_ENTRY)) continue;
    // Clearing the flag alone would leave the previous session's sector number in the node and in
    // its directory record, so both are zeroed along with it.
    if (image->de_flags & SAFE_TO_REUSE_TABLE_ENTRY) {
      image->de_flags &= ~DWORD(SAFE_TO_REUSE_TABLE_ENTRY);
      image->starting_block = 0;
      std::memset(image->isorec.extent, 0, sizeof image->isorec.extent);
    }
  }
}

// ---- the boot record and the catalog ----

void CISOFileAPI::get_torito_desc(BYTE *descriptor) {
  std::memset(descriptor, 0, SECTOR_SIZE);
  const std::string catalogPath = ToAnsi(bootCatalogName);
  // Finds the node that insert_boot_cat made, so that method must have run before. The size check
  // guards the writes through the raw table pointer below, which reach up to kCatalogSize.
  directory_entry *catalog = search_tree_file(m_pRoot, catalogPath.c_str());
  if (catalog == nullptr || !(catalog->de_flags & MEMORY_FILE) ||
      catalog->table.size() < size_t(kCatalogSize)) {
    Fail(u"Cannot find the boot catalog '%S'!", catalogPath.c_str());
  }
  descriptor[0] = 0;
  std::memcpy(descriptor + 1, "CD001", 5);
  descriptor[6] = 1;
  std::memcpy(descriptor + 7, "EL TORITO SPECIFICATION", 23);
  // The catalog's address is copied now, so it must be final by this point; a later move of the
  // file would leave the descriptor pointing at the old sector.
  set_731(descriptor + 71, catalog->starting_block);

  BYTE *table = catalog->table.data();
  // Starting from zeros makes the result independent of earlier content, and the checksum field
  // must be zero while the words are summed.
  std::memset(table, 0, kCatalogSize);
  // The validation entry: its sixteen words sum to 0.
  table[0] = 1;
  table[1] = 0;  // 80x86
  // At most 23 bytes are copied, to bytes 4 to 26, so byte 27 stays zero. The text is part of the
  // checksum and has to be in place before the sum is taken.
  memcpy_max(reinterpret_cast<char *>(table + 4), publisherId, 23);
  table[30] = 0x55;
  table[31] = 0xAA;
  unsigned sum = 0;
  for (int i = 0; i < kEntrySize; i += 2) sum += custrel::Get16(table + i);
  // Storing the negated sum brings the total to 0 modulo 65536. With an empty publisher the words
  // 0001h and AA55h sum to AA56h, the field becomes 55AAh, and together they make 10000h.
  custrel::Put16(table + 28, static_cast<uint16_t>(-sum));

  // The first image is the default entry; the others follow in one section with its header, or
  // firmware would never see them.
  const unsigned count = bootEntries.GetCount();
  int offset = kEntrySize;
  unsigned index = 0;
  for (eltorito_boot_entry_info *info = bootEntries.GetFirst(); info != nullptr;
       info = bootEntries.GetNext(), ++index) {
    // The header is written when the second image turns up, so a lone image gets none. Three
    // images give the default entry at 32, the header at 64 with a count of 2, and the others at
    // 96 and 128.
    if (index == 1) {
      if (offset + kEntrySize > kCatalogSize) Fail(u"Too many El Torito boot entries");
      BYTE *header = table + offset;
      header[0] = kFinalSectionHeader;
      header[1] = 0;  // 80x86
      custrel::Put16(header + 2, static_cast<uint16_t>(count - 1));
      offset += kEntrySize;
    }
    if (offset + kEntrySize > kCatalogSize) Fail(u"Too many El Torito boot entries");
    BYTE entry[kEntrySize];
    fill_boot_desc(entry, info);
    std::memcpy(table + offset, entry, kEntrySize);
    offset += kEntrySize;
  }
}

// Builds the 32-byte entry of one image and also changes the image's node: it sets the hiding
// flags and, on request, attaches the boot information table. The image's size and starting block
// are copied, so both must be final when get_torito_desc calls this.
void CISOFileAPI::fill_boot_desc(BYTE *entry, eltorito_boot_entry_info *info) {
  if (entry == nullptr || info == nullptr) return;
  const char *imagePath = info->boot_image != nullptr ? info->boot_image : "";
  directory_entry *image = search_tree_file(m_pRoot, imagePath);
  if (image == nullptr) Fail(u"Can't find the boot image '%S' !", imagePath);
  // The image stays out of both trees; its data is still written.
  image->de_flags |= HIDDEN_FILE | INHIBIT_ISO9660_ENTRY | INHIBIT_JOLIET_ENTRY;
  image->isorec.flags[0] |= custrel::iso::kFlagExistence;
  // Its source file, where it has one of its own.
  const bool hasSource =
      !(image->de_flags & PREVIOUS_SESSION_ENTRY) && !image->whole_name.IsEmpty();

  std::memset(entry, 0, kEntrySize);
  // 88h marks an entry as bootable and 0 as not bootable; the partition check below reads this
  // byte again.
  entry[0] = info->not_bootable ? 0 : 0x88;
  custrel::Put16(entry + 2, static_cast<uint16_t>(info->load_addr));

  int sectors = info->load_size;
  // A load size of 0 means the whole image, counted in 512-byte units after rounding up to full
  // sectors. An image of 1,474,560 bytes gives 2880; one of 3000 bytes fills two 2048-byte sectors
  // and gives 8.
  if (sectors == 0) sectors = int(RoundToSector(image->size) / 512);
  SendISOMessage(Information, u"Size of boot image is %d sectors -> ", sectors);

  if (info->hard_disk_boot) {
    entry[1] = kHardDisk;
    SendISOMessage(Information, u"Emulating a hard disk");
    BYTE mbr[512];
    {
      // An image without a source file gets an empty handle, and the test of hasSource that
      // follows turns it into an error. The inner block closes the file as soon as the first 512
      // bytes are read.
      CAutoCloseFileHandle file(hasSource ? CFileAPI::open_rb(image->whole_name) : CFileHandle());
      if (!hasSource || file.IsFailed())
        Fail(u"Error opening boot image '%S' for read.", imagePath);
      if (CFileAPI::read_full(file, mbr, sizeof mbr) != int(sizeof mbr))
        Fail(u"Error reading MBR from boot image '%S'.", imagePath);
    }
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) {
      SendISOMessage(Information, u"Warning: boot image '%S' MBR is not a boot sector.", imagePath);
    }
    int type = 0;
    // The partition table is four 16-byte records from byte 446 on. Records of type 0 are unused
    // and skipped; a second used one is an error, because the catalog entry has room for just one
    // partition type.
    for (int i = 0; i < 4; ++i) {
      const BYTE *part = mbr + 446 + 16 * i;
      if (part[4] == 0) continue;
      if (type != 0) Fail(u"Boot image '%S' has multiple partitions.", imagePath);
      type = part[4];
      entry[4] = part[4];
      if (entry[0] == 0x88 && part[0] != 0x80)
        SendISOMessage(Information, u"Warning: partition not marked active.");
      // The sector byte holds the sector in its low six bits and bits 8 and 9 of the cylinder in
      // its top two. Bytes 41h and 05h mean sector 1 and cylinder 105h, which is 261.
      const unsigned startHead = part[1], startSector = part[2] & 0x3F;
      const unsigned startCylinder = part[3] | ((part[2] & 0xC0u) << 2);
      const unsigned endHead = part[5], endSector = part[6] & 0x3F;
      const unsigned endCylinder = part[7] | ((part[6] & 0xC0u) << 2);
      if (startCylinder != 0 || startHead != 1 || startSector != 1)
        SendISOMessage(Information, u"Warning: partition does not start at 0/1/1.");
      // Heads and cylinders count from 0 but sectors from 1, hence the two additions. A partition
      // ending at cylinder 9, head 15, sector 63 gives 16 * 10 * 63 = 10080 sectors. A mismatch is
      // only reported, since the entry does not store the geometry.
      const int geometry = int((endHead + 1) * (endCylinder + 1) * endSector);
      if (geometry != sectors)
        SendISOMessage(Information, u"Warning: image size does not match geometry (%d)", geometry);
      SendISOMessage(Information, u"Partition start %u/%u/%u", startCylinder, startHead,
                     startSector);
      SendISOMessage(Information, u"Partition end %u/%u/%u", endCylinder, endHead, endSector);
    }
    if (type == 0) Fail(u"Boot image '%S' has no partitions.", imagePath);
    SendISOMessage(Information, u"Partition type %u", unsigned(type));
    // For an emulated disk the size served the checks above; the entry itself asks for one sector
    // to be loaded.
    sectors = 1;
  } else if (info->no_emul_boot) {
    entry[1] = kNoEmulation;
    SendISOMessage(Information, u"No emulation");
  } else {
    // Without a flag for hard disk or no emulation, the floppy type follows from the sector count:
    // 2400 * 512 bytes is the 1.2 MB disk. A load size given by the caller is compared too, so it
    // must be one of these three counts.
    switch (sectors) {
      case 2400:
        entry[1] = kFloppy12;
        SendISOMessage(Information, u"Emulating a 1.2 meg floppy");
        break;
      case 2880:
        entry[1] = kFloppy144;
        SendISOMessage(Information, u"Emulating a 1.44 meg floppy");
        break;
      case 5760:
        entry[1] = kFloppy288;
        SendISOMessage(Information, u"Emulating a 2.88 meg floppy");
        break;
      default: Fail(u"Error - boot image '%S' is not the an allowable size.", imagePath);
    }
    sectors = 1;
  }
  SendISOMessage(Information, u"Boot %u sectors", unsigned(sectors));
  SendISOMessage(Information, u"Extent of boot images is %d", int(image->starting_block));
  custrel::Put16(entry + 6, static_cast<uint16_t>(sectors));
  set_731(entry + 8, image->starting_block);

  if (!info->boot_info_table) return;
  // The table goes into the copy that this session writes; the source file is only read.
  if (!hasSource) {
    Fail(
        u"Boot image '%S' lies only in the previous session: its boot information table "
        u"cannot be written",
        imagePath);
  }
  CAutoCloseFileHandle file(CFileAPI::open_rb(image->whole_name));
  if (file.IsFailed()) Fail(u"Error opening boot image file '%S' for read.", imagePath);
  std::vector<BYTE> block(SECTOR_SIZE);
  uint64_t read = 0;
  uint32_t checksum = 0;
  for (;;) {
    if (read % 4 != 0) Fail(u"Odd alignment at non-end-of-file in boot image '%S'.", imagePath);
    const int got = CFileAPI::read_full(file, block.data(), SECTOR_SIZE);
    if (got < 0) Fail(u"Error reading boot image file '%S'.", imagePath);
    if (got == 0) break;
    // Clears what the previous block left behind a short read, so that a last word that is not
    // complete is summed as if padded with zeros.
    std::memset(block.data() + got, 0, size_t(SECTOR_SIZE - got));
    // The position in the file decides what counts: in the first block the sum starts at byte 64,
    // past the place of the table itself, and later blocks are summed whole.
    for (int at = 0; at < got; at += 4)
      if (read + unsigned(at) >= unsigned(kBootInfoChecked))
        checksum += custrel::Get32(&block[size_t(at)]);
    read += unsigned(got);
    if (got < SECTOR_SIZE) break;
  }
  // The table records the size found earlier while the checksum comes from this reading; a file
  // that grew or shrank in between would make the two disagree.
  if (read != image->size) Fail(u"Boot image file '%S' changed underneath us!", imagePath);
  image->boot_info_table.assign(kBootInfoSize, 0);
  BYTE *table = image->boot_info_table.data();
  // The sector of the primary volume descriptor: it follows the 16 sectors of the system area, so
  // it is 16 when the session starts at 0.
  set_731(table, m_pOutput->GetSessionStart() + 16);
  set_731(table + 4, image->starting_block);
  set_731(table + 8, image->size);
  set_731(table + 12, checksum);
  image->boot_info_checksum = checksum;
  static_assert(kBootInfoOffset + kBootInfoSize == kBootInfoChecked);
}
