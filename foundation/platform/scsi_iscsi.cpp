// iSCSI targets as host adapters, through libiscsi: one session per target, logged in at the
// first command and again after a failure; the target's LUNs stand at target 0 of the adapter.
// Commands run synchronously under the adapter's lock with the unit's time-out, so a target that
// stops answering fails the command and the session starts anew with the next one.
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "foundation/platform/scsi.h"

namespace custrel::platform {

namespace {

constexpr const char *kInitiatorName = "iqn.2026-01.org.custrel:initiator";
// Connecting and logging in are bounded too.
constexpr int kLoginTimeoutSeconds = 20;

class IscsiAdapter final : public ScsiAdapter {
 public:
  explicit IscsiAdapter(std::string url) : m_Url(std::move(url)) {}
  ~IscsiAdapter() override { Drop(); }

  std::string Identifier() override { return "iSCSI"; }

  BYTE Execute(SRB_ExecSCSICmd &srb, uint32_t timeoutMs) override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (srb.SRB_Target != 0) {
      srb.SRB_HaStat = HASTAT_SEL_TO;
      return srb.SRB_Status = SS_NO_DEVICE;
    }
    if (!Connect()) {
      srb.SRB_HaStat = HASTAT_SEL_TO;
      return srb.SRB_Status = SS_ERR;
    }
    const bool out = (srb.SRB_Flags & SRB_DIR_OUT) != 0;
    const int direction = srb.SRB_BufLen == 0 ? SCSI_XFER_NONE
                          : out               ? SCSI_XFER_WRITE
                                              : SCSI_XFER_READ;
    scsi_task *task =
        scsi_create_task(srb.SRB_CDBLen, srb.CDBByte, direction, static_cast<int>(srb.SRB_BufLen));
    if (task == nullptr) {
      srb.SRB_HaStat = HASTAT_PHASE_ERR;
      return srb.SRB_Status = SS_ERR;
    }
    // Data in goes straight into the caller's buffer: it arrives before the response, and
    // stays there also when the response is a check condition (a short read at a file mark).
    if (direction == SCSI_XFER_READ &&
        scsi_task_add_data_in_buffer(task, static_cast<int>(srb.SRB_BufLen), srb.SRB_BufPointer) !=
            0) {
      scsi_free_scsi_task(task);
      srb.SRB_HaStat = HASTAT_PHASE_ERR;
      return srb.SRB_Status = SS_ERR;
    }
    iscsi_data data{srb.SRB_BufLen, srb.SRB_BufPointer};
    const int seconds = static_cast<int>(std::max<uint32_t>(1, (timeoutMs + 999) / 1000));
    iscsi_set_timeout(m_Context, seconds);
    scsi_task *done = iscsi_scsi_command_sync(m_Context, srb.SRB_Lun, task,
                                              direction == SCSI_XFER_WRITE ? &data : nullptr);
    BYTE status = SS_ERR;
    if (done == nullptr || task->status == SCSI_STATUS_ERROR ||
        task->status == SCSI_STATUS_CANCELLED || task->status == SCSI_STATUS_TIMEOUT) {
      srb.SRB_HaStat =
          task->status == SCSI_STATUS_TIMEOUT ? HASTAT_COMMAND_TIMEOUT : HASTAT_PHASE_ERR;
      // The session goes first: nothing of it may still refer to the task when it is freed.
      Drop();
      scsi_free_scsi_task(task);
      return srb.SRB_Status = status;
    }
    srb.SRB_TargStat = static_cast<BYTE>(task->status);
    if (task->status == SCSI_STATUS_CHECK_CONDITION) {
      // The response's data: a two-byte length, then the sense data.
      if (task->datain.size > 2 && task->datain.data != nullptr) {
        const size_t length =
            std::min<size_t>(size_t(task->datain.size) - 2,
                             size_t(task->datain.data[0]) << 8 | task->datain.data[1]);
        StoreSense(srb, task->datain.data + 2, length);
      }
    }
    if (task->status == SCSI_STATUS_GOOD) status = SS_COMP;
    scsi_free_scsi_task(task);
    return srb.SRB_Status = status;
  }

 private:
  bool Connect() {
    if (m_Context != nullptr) return true;
    iscsi_context *context = iscsi_create_context(kInitiatorName);
    if (context == nullptr) return false;
    // The URL names the target; a LUN is given for the parser only.
    std::string full = m_Url;
    while (!full.empty() && full.back() == '/') full.pop_back();
    full += "/0";
    iscsi_url *url = iscsi_parse_full_url(context, full.c_str());
    bool ok = url != nullptr;
    if (ok) {
      iscsi_set_targetname(context, url->target);
      iscsi_set_session_type(context, ISCSI_SESSION_NORMAL);
      iscsi_set_header_digest(context, ISCSI_HEADER_DIGEST_NONE_CRC32C);
      if (url->user[0] != '\0') iscsi_set_initiator_username_pwd(context, url->user, url->passwd);
      iscsi_set_timeout(context, kLoginTimeoutSeconds);
      ok = iscsi_connect_sync(context, url->portal) == 0 && iscsi_login_sync(context) == 0;
      iscsi_destroy_url(url);
    }
    if (!ok) {
      iscsi_destroy_context(context);
      return false;
    }
    m_Context = context;
    return true;
  }

  void Drop() {
    if (m_Context == nullptr) return;
    iscsi_destroy_context(m_Context);
    m_Context = nullptr;
  }

  const std::string m_Url;
  std::mutex m_Mutex;
  iscsi_context *m_Context = nullptr;
};

}  // namespace

std::shared_ptr<ScsiAdapter> MakeIscsiAdapter(const std::string &url) {
  if (url.rfind("iscsi://", 0) != 0) return nullptr;
  return std::make_shared<IscsiAdapter>(url);
}

}  // namespace custrel::platform
