#include "archive/patchmerge.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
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

// A version of the file told by where its bytes come from: runs of the chain's first version
// (by position) and runs of record bytes. The first version's length is not known while a chain
// is merged, so every such description ends with all of the first version from some position
// on. Two descriptions that agree give the same bytes whatever the first version holds.
class CVersionMap {
 public:
  static constexpr int64_t kToTheEnd = INT64_MAX;
  static constexpr int64_t kMostPerAdd = 1 << 30;

  // The first version itself.
  CVersionMap() : m_runs{CRun{nullptr, 0, kToTheEnd}} {}

  // Describes in out the version that the records (in the order of offset and type) make of
  // this one, as the engine applies them: each record takes over the bytes up to its offset,
  // then passes its length (a skip or a replace) from where the last one left off and gives its
  // bytes (an insert or a replace). False when memory runs out or a position passes 63 bits.
  bool Apply(CPatchBlockList &list, CVersionMap &out) const {
    out.m_runs.clear();
    if (list.Sort() == 0) return false;
    size_t run = 0;
    int64_t used = 0;      // bytes of m_runs[run] already passed
    int64_t position = 0;  // in this version
    // Passes count bytes (kToTheEnd: all the rest), handing them to out when keep is set.
    auto pass = [&](int64_t count, bool keep) {
      while (count > 0) {
        const CRun &r = m_runs[run];
        const int64_t left = r.length == kToTheEnd ? kToTheEnd : r.length - used;
        const int64_t n = std::min(count, left);
        if (n != kToTheEnd &&
            (position > kToTheEnd - n || (r.data == nullptr && r.from > kToTheEnd - used - n)))
          return false;
        if (keep && !out.Append(CRun{r.data != nullptr ? r.data + used : nullptr,
                                     r.data != nullptr ? 0 : r.from + used, n}))
          return false;
        if (n == kToTheEnd) return true;
        if (n == left) {
          ++run;
          used = 0;
        } else {
          used += n;
        }
        if (count != kToTheEnd) count -= n;
        position += n;
      }
      return true;
    };
    for (const CPatchBlock *b = list.GetFirst(); b != nullptr; b = list.GetNext()) {
      if (b->GetOffset() > position && !pass(b->GetOffset() - position, true)) return false;
      if (b->GetType() != PATCH_BLOCK_INSERT && !pass(b->GetLen(), false)) return false;
      if (b->GetType() != PATCH_BLOCK_SKIP && !out.Append(CRun{b->GetData(), 0, b->GetLen()}))
        return false;
    }
    return pass(kToTheEnd, true);
  }

  bool SameBytes(const CVersionMap &other) const {
    size_t a = 0, b = 0;
    int64_t usedA = 0, usedB = 0;
    for (;;) {
      const CRun &x = m_runs[a], &y = other.m_runs[b];
      if ((x.data == nullptr) != (y.data == nullptr)) return false;
      const int64_t leftX = x.length == kToTheEnd ? kToTheEnd : x.length - usedA;
      const int64_t leftY = y.length == kToTheEnd ? kToTheEnd : y.length - usedB;
      const int64_t n = std::min(leftX, leftY);
      if (x.data == nullptr) {
        if (x.from + usedA != y.from + usedB) return false;
        if (n == kToTheEnd) return true;
        if (x.from > kToTheEnd - usedA - n) return false;
      } else if (std::memcmp(x.data + usedA, y.data + usedB, static_cast<size_t>(n)) != 0) {
        return false;
      }
      usedA += n;
      usedB += n;
      if (usedA == x.length) {
        ++a;
        usedA = 0;
      }
      if (usedB == y.length) {
        ++b;
        usedB = 0;
      }
    }
  }

  // Records that make this version of the first one: between two runs of the first version
  // kept, the record bytes replace what they stand in for, and the difference is inserted or
  // skipped after them. False when memory runs out or the kept runs do not go forward (which no
  // patch can describe, and no chain of patches makes).
  bool ToRecords(CPatchBlockList &out) const {
    int64_t at = 0;  // in the first version
    for (size_t i = 0; i < m_runs.size();) {
      size_t kept = i;
      int64_t given = 0;
      for (; m_runs[kept].data != nullptr; ++kept) given += m_runs[kept].length;
      const CRun &next = m_runs[kept];
      if (next.from < at) return false;
      const int64_t passed = next.from - at;
      const int64_t replaced = std::min(given, passed);
      int64_t done = 0;
      for (size_t k = i; k < kept; ++k) {
        for (int64_t used = 0; used < m_runs[k].length;) {
          const bool replacing = done < replaced;
          const int64_t n = std::min(
              {m_runs[k].length - used, kMostPerAdd, replacing ? replaced - done : kToTheEnd});
          if (!out.Add(replacing ? PATCH_BLOCK_REPLACE : PATCH_BLOCK_INSERT,
                       replacing ? at : at + replaced, m_runs[k].data + used, static_cast<int>(n),
                       1))
            return false;
          used += n;
          done += n;
        }
      }
      for (int64_t skipped = replaced; skipped < passed;) {
        const int64_t n = std::min(passed - skipped, kMostPerAdd);
        if (!out.Add(PATCH_BLOCK_SKIP, at + skipped, nullptr, static_cast<int>(n), 1)) return false;
        skipped += n;
      }
      if (next.length == kToTheEnd) break;
      at = next.from + next.length;
      i = kept + 1;
    }
    return out.Sort() != 0;
  }

  void Clear() { std::vector<CRun>().swap(m_runs); }

 private:
  struct CRun {
    const BYTE *data;  // record bytes; null for bytes of the first version
    int64_t from;      // of the first version: the position of the run's first byte
    int64_t length;    // kToTheEnd: all the rest of the first version
  };
  // Joins a run of the first version to the one before it when it follows on.
  bool Append(const CRun &r) {
    if (r.length <= 0) return true;
    if (!m_runs.empty()) {
      CRun &last = m_runs.back();
      if (last.data == nullptr && r.data == nullptr && last.length != kToTheEnd &&
          last.from + last.length == r.from) {
        last.length = r.length == kToTheEnd ? kToTheEnd : last.length + r.length;
        return true;
      }
    }
    try {
      m_runs.push_back(r);
    } catch (const std::bad_alloc &) {
      return false;
    }
    return true;
  }

  std::vector<CRun> m_runs;
};

// What the two patches make of the first version, one after the other.
bool DescribeChain(CPatchBlockList &first, CPatchBlockList &second, CVersionMap &chained) {
  const CVersionMap start;
  CVersionMap middle;
  return start.Apply(first, middle) && middle.Apply(second, chained);
}

// Whether the records make of the first version the one described.
bool MakesVersion(CPatchBlockList &records, const CVersionMap &wanted) {
  const CVersionMap start;
  CVersionMap made;
  return start.Apply(records, made) && made.SameBytes(wanted);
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
            // A merged patch is handed out only when it is known to make the version that the
            // two it stands for make. Where the stretches cannot fold them (records of other
            // writers that overlap, or reach past the version), the records are made afresh
            // from what the two make of the first version.
            CVersionMap chained;
            if (!DescribeChain(*merged, *read, chained)) break;
            if (MergeBlocksLists(*merged, *read, *target) == 0 || !MakesVersion(*target, chained)) {
              target->Release();
              if (!chained.ToRecords(*target) || !MakesVersion(*target, chained)) break;
            }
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

  if (second.Sort() == 0) return 0;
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
        } else {
          if (to <= from) continue;
        }
        table[found++] = r;
      }
      if (AddResultBlocks(result, *s, table.get(), found) == 0) return 0;
    }
  } catch (const std::bad_alloc &) {
    return 0;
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
