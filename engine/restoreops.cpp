// The operations around the restore of a file: before its first volume and after its last. The
// database type's entry does its own part of each (an Oracle data file taken offline and the
// current file copied aside; SQL Server restarted single-user for master; afterwards the data file
// brought back, the database recovered); after the last volume the engine drops the copy of a
// file that was restored whole and puts it back over one that was not.
#include "engine/restoreinfo.h"

#include "archive/compress.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "engine/engine_text.h"
#include "foundation/fileutil.h"

namespace eng = custrel::engine;

namespace {

// Host messages.
constexpr int kMsgPutBackFailed = 27111;
constexpr int kMsgPuttingBack = 27208;

constexpr int kRestoreProblem = PM_RESTORE_TEXT + 2;

}  // namespace

int CRestoreInfo::PerformPREOperationForQueueItem(CRestoreFileQueue *queue) {
  if (queue == nullptr) return 0;
  if (queue->Prepared != 0) return 1;
  queue->Prepared = 1;
  int result = 1;
  CDirInfo *set = queue->Set != nullptr ? queue->Set : m_pBackupSet;
  if (set != nullptr && queue->File != nullptr) {
    const eng::CDatabaseTypeFunctions functions = eng::GetDatabaseTypeFunctions(set->GetDBType());
    if (functions.PrepareFile != nullptr)
      result = functions.PrepareFile(*this, *set, *queue) != 0 ? 1 : 0;
  }
  if (result == 0) queue->Prepared = 0;
  return result;
}

int CRestoreInfo::PerformPOSTOperationForQueueItem(CRestoreFileQueue *queue) {
  if (queue == nullptr || queue->Prepared == 0) return 0;
  queue->Prepared = 0;
  PerformPOSTVersionOperations(queue);
  CDirInfo *set = queue->Set != nullptr ? queue->Set : m_pBackupSet;
  CFileInfo *file = queue->File;
  if (set == nullptr || file == nullptr) return 1;
  const KString target = file->GetRealFilename();

  if (!queue->Copy.IsEmpty()) {
    // The copy goes only once every version of the file was applied: a file restored in part (a
    // volume missing, failed, given up or cancelled) gets its copy back, not an older version.
    if (queue->IsComplete() != 0) {
      RemoveFile(queue->Copy);
    } else {
      set->WriteRestoreLog(kRestoreProblem, eng::HostMessage(kMsgPuttingBack, target, queue->Copy));
      const int back = CompressCopies != 0 ? UnCompressFile(queue->Copy, target, nullptr)
                                           : DoMoveFile(queue->Copy, target);
      if (back == 0) {
        // The copy stays: it is all that is left of the file.
        set->WriteToLog(CDirInfo::ERR_TYPE,
                        eng::HostMessage(kMsgPutBackFailed, target, queue->Copy));
      } else {
        RemoveFile(queue->Copy);
      }
    }
    queue->Copy.Empty();
  }

  const eng::CDatabaseTypeFunctions functions = eng::GetDatabaseTypeFunctions(set->GetDBType());
  if (functions.FinishFile != nullptr && functions.FinishFile(*this, *set, *queue) == 0) return 0;
  return 1;
}
