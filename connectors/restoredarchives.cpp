/*
 * Sorts the selected item archives of a finished restore into those that can be handed on and
 * those to be logged as failed, by pairing each file record with its queue.
 */
#include "connectors/restoredarchives.h"

#include "engine/dirinfo.h"
#include "foundation/fileutil.h"

namespace custrel::connectors {

namespace {

constexpr int kItemArchiveType = 3;

// The queue of a file record, or null when it has none.
const CRestoreInfo::CRestoreFileQueue *QueueOf(CRestoreInfo &request,
                                               const CRestoreInfo::CFileInfo *file) {
  for (auto *node = request.GetQueues().GetHeadNode(); node != nullptr; node = node->next)
    if (node->item->File == file) return node->item;
  return nullptr;
}

}  // namespace

KStringArray WholeRestoredArchives(CDirInfo &set, CRestoreInfo &request,
                                   CRestoreInfo::CRestoreFileQueueResult run,
                                   const char16_t *notRestored, int &failed) {
  KStringArray restored;
  for (auto *node = request.GetFiles().GetHeadNode(); node != nullptr; node = node->next) {
    const CRestoreInfo::CFileInfo *file = node->item;
    if (file->Selected == 0 || file->FileType != kItemArchiveType) continue;
    const CRestoreInfo::CRestoreFileQueue *queue = QueueOf(request, file);
    // Three volumes restored out of three is whole, two is not. A record without a queue has no
    // count of its own, so the result of the entire run decides.
    const bool whole = queue != nullptr ? queue->GetRestoredCount() == queue->Volumes.GetSize()
                                        : run == CRestoreInfo::RFQ_DONE;
    if (run != CRestoreInfo::RFQ_CANCELLED && whole && IsFileExist(file->NewName) != 0) {
      restored.Add(file->NewName);
      continue;
    }
    KString text;
    text.Format(notRestored, file->SourceName);
    set.WriteToLog(CDirInfo::ERR_TYPE, text);
    failed = 1;
  }
  // Needed when nothing was selected, as the loop then sets nothing. The flag is never cleared
  // here, so the caller provides its starting value.
  if (run == CRestoreInfo::RFQ_CANCELLED) failed = 1;
  return restored;
}

}  // namespace custrel::connectors
