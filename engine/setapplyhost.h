// What the applier of database volumes reports to at restore: the set of the run. The set's own
// applier and each restore queue's applier use it.
#pragma once

#include "engine/dirinfo.h"
#include "engine/engine_text.h"
#include "engine/patchdb.h"
#include "engine/processmessage.h"

namespace custrel::engine {

// Polls the set's host and logs the applier's failures in the set's log, as an "ERROR" line and a
// restore message (the message's text and " [block, offset]").
class CSetApplyHost : public IDBVolumeApplyHost {
 public:
  explicit CSetApplyHost(CDirInfo &set) : m_Set(set) {}
  void PollHost() override { m_Set.SendProcessMessage(PM_GO_ON, 0); }
  void ReportApplyError(int message, DWORD blockIndex, DWORD offsetLow) override {
    KString where;
    where.Format(u" [%u, %u]", blockIndex, offsetLow);
    KString text = HostValue(message);
    text += where;
    m_Set.WriteToLog(CDirInfo::ERR_TYPE, text);
    m_Set.WriteRestoreLog(PM_RESTORE_TEXT + 2, text);
  }

 private:
  CDirInfo &m_Set;
};

}  // namespace custrel::engine
