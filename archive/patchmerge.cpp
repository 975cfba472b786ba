#include "archive/patchmerge.h"

#include <algorithm>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "archive/patch_guard.h"
#include "foundation/fileapi.h"

namespace {

constexpr DWORD kPieceStep = 4096;

struct CPiece {
  const BYTE *data;
  DWORD length;
};

int ReadPatchHeader(const KString &path, CPatchAPIFile::CHeader &header) {
  CPatchAPIFile file;
  return file.Open(path, 1) != 0 && file.ReadHeader(header) != 0;
}

}  // namespace

// ---- CMergePatchBlockList ----

int CMergePatchBlockList::Add(int64_t start, int64_t origin, int64_t length,
                              const CPatchBlock *record) {
  if (length <= 0) return 1;
  try {
    CMergePatchBlock *stretch = GetNewItem();
    *stretch = CMergePatchBlock{start, origin, length, record};
  } catch (const std::bad_alloc &) {
    return 0;
  }
  return 1;
}

// ---- CMergePatchFilesAPI ----

CMergePatchFilesAPI::CMergePatchFilesAPI() : m_pieces(0, kPieceStep) {}
CMergePatchFilesAPI::CMergePatchFilesAPI(const CMergePatchFilesAPI &) : CMergePatchFilesAPI() {}
CMergePatchFilesAPI &CMergePatchFilesAPI::operator=(const CMergePatchFilesAPI &) { return *this; }
CMergePatchFilesAPI::~CMergePatchFilesAPI() {}

int CMergePatchFilesAPI::AddPiece(const BYTE *data, int64_t length) {
  if (length <= 0) return 1;
  const CPiece piece{data, static_cast<DWORD>(length)};
  return m_pieces.Append(&piece, sizeof piece);
}

CPatchCode CMergePatchFilesAPI::Do(const KStringArray &files, const char16_t *path) {
  return custrel::patchguard::Guarded(
      [&]() -> CPatchCode {
        CPatchAPIFile::CHeader header;
        CPatchBlockList list;
        CPatchCode result = Do(files, header, list);
        if (result == PATCH_CODE_MERGED &&
            CPatchAPIFile::CreatePatchFile(header, list, path) == 0) {
          CFileAPI::remove_file(path);
          result = PATCH_CODE_MERGE_FAILED;
        }
        list.Release();
        return result;
      },
      PATCH_CODE_MERGE_FAILED);
}

CPatchCode CMergePatchFilesAPI::Do(const KStringArray &files, CPatchAPIFile::CHeader &header,
                                   CPatchBlockList &list) {
  return custrel::patchguard::Guarded(
      [&]() -> CPatchCode {
        header = CPatchAPIFile::CHeader();
        list.Release();
        const int count = files.GetSize();
        // Every list read or made lives here until the end, whichever way the merge ends.
        std::vector<std::unique_ptr<CPatchBlockList>> kept;
        CPatchBlockList *merged = nullptr;
        for (int i = 0; i < count; ++i) {
          const bool last = i == count - 1;
          CPatchBlockList *read = count == 1 ? &list : new (std::nothrow) CPatchBlockList;
          if (read == nullptr) break;
          if (read != &list) kept.emplace_back(read);
          CPatchAPIFile file;
          CPatchAPIFile::CHeader fileHeader;
          if (file.Open(files[i], 1) == 0 || file.ReadFile(fileHeader, *read) == 0) break;
          if (i == 0) {
            header = fileHeader;
            merged = read;
          } else {
            if (fileHeader.dwPrevCRC != header.dwNewCRC) break;
            CPatchBlockList *target = last ? &list : new (std::nothrow) CPatchBlockList;
            if (target == nullptr) break;
            if (target != &list) kept.emplace_back(target);
            if (MergeBlocksLists(*merged, *read, *target) == 0) break;
            merged->Release();
            read->Release();
            merged = target;
          }
          header.dwNewCRC = fileHeader.dwNewCRC;
          if (last) return PATCH_CODE_MERGED;
        }
        if (count == 0) return PATCH_CODE_MERGED;
        list.Release();
        header = CPatchAPIFile::CHeader();
        return PATCH_CODE_MERGE_FAILED;
      },
      PATCH_CODE_MERGE_FAILED);
}

int CMergePatchFilesAPI::MergeBlocksLists(CPatchBlockList &first, CPatchBlockList &second,
                                          CPatchBlockList &result) {
  int64_t end = 0;
  for (CPatchBlock *b = first.GetFirst(); b != nullptr; b = first.GetNext()) {
    end = std::max(end, b->GetOffset() + int64_t(b->GetLen()));
  }
  for (CPatchBlock *b = second.GetFirst(); b != nullptr; b = second.GetNext()) {
    end = std::max(end, b->GetOffset() + int64_t(b->GetLen()));
  }

  // The intermediate version as stretches of the previous version and of the first's records.
  CMergePatchBlockList stretches;
  int64_t p0 = 0, p1 = 0;
  for (CPatchBlock *b = first.GetFirst(); b != nullptr; b = first.GetNext()) {
    const int64_t gap = std::max<int64_t>(0, b->GetOffset() - p0);
    if (!stretches.Add(p1, p0, gap, nullptr)) return 0;
    p0 += gap;
    p1 += gap;
    const int64_t length = b->GetLen();
    if (b->GetType() == PATCH_BLOCK_SKIP) {
      p0 += length;
    } else {
      if (!stretches.Add(p1, b->GetOffset(), length, b)) return 0;
      p1 += length;
      if (b->GetType() == PATCH_BLOCK_REPLACE) p0 += length;
    }
  }
  if (end - p1 > 0 && !stretches.Add(p1, p0, end - p1, nullptr)) return 0;

  // How much of each record of second the stretches took: a record that does not translate
  // whole (one outside the intermediate version) would make a wrong patch.
  if (second.Sort() == 0) return 0;
  std::unordered_map<const CPatchBlock *, int64_t> taken;
  std::unique_ptr<CPatchBlock *[]> table(new (std::nothrow)
                                             CPatchBlock *[std::max<DWORD>(1, second.GetSize())]);
  if (!table) return 0;
  try {
    for (CMergePatchBlock *s = stretches.GetFirst(); s != nullptr; s = stretches.GetNext()) {
      const int64_t stop = s->start + s->length;
      DWORD found = 0;
      for (CPatchBlock *r = second.GetFirstOverlappedBlock(s->start, stop);
           r != nullptr && r->GetOffset() <= stop; r = second.GetNext()) {
        const int64_t from = std::max(s->start, r->GetOffset());
        const int64_t to = std::min(r->GetOffset() + int64_t(r->GetLen()), stop);
        if (r->GetType() == PATCH_BLOCK_INSERT) {
          if (r->GetOffset() < s->start || r->GetOffset() >= stop) continue;
          taken[r] += r->GetLen();
        } else {
          if (to <= from) continue;
          taken[r] += to - from;
        }
        table[found++] = r;
      }
      if (AddResultBlocks(result, *s, table.get(), found) == 0) return 0;
    }
  } catch (const std::bad_alloc &) {
    return 0;
  }
  for (CPatchBlock *r = second.GetFirst(); r != nullptr; r = second.GetNext()) {
    auto at = taken.find(r);
    if (at == taken.end() || at->second != int64_t(r->GetLen())) return 0;
  }
  for (CPatchBlock *b = first.GetFirst(); b != nullptr; b = first.GetNext()) {
    if (b->GetType() == PATCH_BLOCK_SKIP && !result.Add(b, 1)) return 0;
  }
  return result.Sort();
}

int CMergePatchFilesAPI::AddResultBlocks(CPatchBlockList &result, const CMergePatchBlock &stretch,
                                         CPatchBlock **records, DWORD count) {
  const int64_t stop = stretch.start + stretch.length;
  auto span = [&](const CPatchBlock *r, int64_t &from, int64_t &inner, int64_t &to) {
    from = std::max(stretch.start, r->GetOffset());
    inner = std::max<int64_t>(0, from - r->GetOffset());
    to = std::max<int64_t>(0, std::min(r->GetOffset() + int64_t(r->GetLen()), stop));
  };
  int64_t from = 0, inner = 0, to = 0;
  if (stretch.record == nullptr) {
    for (DWORD i = 0; i < count; ++i) {
      const CPatchBlock *r = records[i];
      span(r, from, inner, to);
      const int64_t at = stretch.origin + (from - stretch.start);
      const int64_t length =
          r->GetType() == PATCH_BLOCK_INSERT ? int64_t(r->GetLen()) - inner : to - from;
      const BYTE *data = r->GetData() != nullptr ? r->GetData() + inner : nullptr;
      if (length > 0 && !result.Add(r->GetType(), at, data, static_cast<int>(length), 1)) return 0;
    }
    return 1;
  }

  const CPatchBlock *a = stretch.record;
  m_pieces.Reset();
  if (count == 0) {
    if (!AddPiece(a->GetData(), a->GetLen())) return 0;
  } else {
    int64_t pos = stretch.start, skipped = 0, inserted = 0, total = 0;
    auto own = [&](int64_t fromPos, int64_t length) {
      total += std::max<int64_t>(0, length);
      return AddPiece(a->GetData() + (fromPos - stretch.start), length);
    };
    for (DWORD i = 0; i < count; ++i) {
      const CPatchBlock *r = records[i];
      span(r, from, inner, to);
      if (from > pos) {
        if (!own(pos, from - pos)) return 0;
        pos = from;
      }
      if (r->GetType() == PATCH_BLOCK_INSERT) {
        const int64_t length = int64_t(r->GetLen()) - inner;
        if (!AddPiece(r->GetData() + inner, length)) return 0;
        inserted += length;
        total += length;
      } else if (r->GetType() == PATCH_BLOCK_SKIP) {
        skipped += to - from;
        pos = to;
      } else {
        if (to - from > 0) {
          if (!AddPiece(r->GetData() + inner, to - from)) return 0;
          total += to - from;
        }
        pos = to;
      }
    }
    const int64_t missing = int64_t(a->GetLen()) - skipped + inserted - total;
    if (missing > 0 && !own(stop - missing, missing)) return 0;
  }

  const CPiece *pieces = reinterpret_cast<const CPiece *>(m_pieces.GetData());
  const DWORD n = m_pieces.GetSize() / sizeof(CPiece);
  uint64_t sum = 0;
  for (DWORD i = 0; i < n; ++i) sum += pieces[i].length;
  const bool asReplace = a->GetType() == PATCH_BLOCK_REPLACE && sum == a->GetLen();
  for (DWORD i = 0; i < n; ++i) {
    const PatchBlockType type = asReplace ? PATCH_BLOCK_REPLACE : PATCH_BLOCK_INSERT;
    if (!result.Add(type, a->GetOffset(), pieces[i].data, static_cast<int>(pieces[i].length), 1))
      return 0;
  }
  if (a->GetType() == PATCH_BLOCK_REPLACE && !asReplace &&
      !result.Add(PATCH_BLOCK_SKIP, a->GetOffset(), nullptr, static_cast<int>(a->GetLen()), 1)) {
    return 0;
  }
  return 1;
}

int CMergePatchFilesAPI::FindPatchFileByCRC1(const KStringArray &files, DWORD crc, DWORD &nextCrc) {
  for (int i = 0; i < files.GetSize(); ++i) {
    CPatchAPIFile::CHeader header;
    if (ReadPatchHeader(files[i], header) && header.dwPrevCRC == crc) {
      nextCrc = header.dwNewCRC;
      return i;
    }
  }
  return -1;
}

void CMergePatchFilesAPI::SortPatchFiles(DWORD crc, const KStringArray &files, KStringArray &sorted,
                                         KStringArray &rest) {
  KStringArray left(files);
  for (;;) {
    DWORD next = 0;
    const int index = FindPatchFileByCRC1(left, crc, next);
    if (index < 0) break;
    sorted.Add(left[index]);
    left.RemoveAt(index);
    crc = next;
  }
  rest.Append(left);
}

void CMergePatchFilesAPI::RemoveEmptyPatchFiles(KStringArray &files) {
  for (int i = files.GetSize() - 1; i >= 0; --i) {
    CPatchAPIFile::CHeader header;
    if (ReadPatchHeader(files[i], header) && header.dwRecords == 0 &&
        CFileAPI::remove_file(files[i]) == 0) {
      files.RemoveAt(i);
    }
  }
}
