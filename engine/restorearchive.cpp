// The restore of one volume file into its target, and the opening and closing of a version.
#include "engine/restoreinfo.h"

int CRestoreInfo::PerformPOSTVersionOperations(CRestoreFileQueue *queue) {
  if (queue->Target.IsOK()) queue->Target.close();
  queue->Target.Reset();
  return 1;
}
