// The operations around the restore of a file: before its first volume and after its last.
#include "engine/restoreinfo.h"

int CRestoreInfo::PerformPREOperationForQueueItem(CRestoreFileQueue *queue) {
  if (queue->Prepared != 0) return 1;
  queue->Prepared = 1;
  return 1;
}

int CRestoreInfo::PerformPOSTOperationForQueueItem(CRestoreFileQueue *queue) {
  if (queue->Prepared == 0) return 0;
  queue->Prepared = 0;
  PerformPOSTVersionOperations(queue);
  return 1;
}
