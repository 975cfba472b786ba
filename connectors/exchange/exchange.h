// Exchange storage groups (database type 3), installed into the engine's table of database types
// at load: the databases of the set's storage group as its items, a backup through the ESE
// backup client (every database stream, log and patch file in volumes of its own) and a restore
// through the restore queues into a temporary restore folder and then through the ESE restore.
#pragma once

#include "connectors/exchange/esebackup.h"
#include "foundation/kstring.h"

class CDirInfo;

namespace custrel::connectors {

void InstallExchange();

}  // namespace custrel::connectors

// The file callback of a backup (user: the run's CExchangeBackupContext): one file read through
// ESE into volumes of its own and recorded in the session catalog.
HRESULT ExchangeBackupFileCallback(CExchangeBackupAPIv2 *api, HCCX context,
                                   const char16_t *instance, const char16_t *file,
                                   DATABASE_BACKUP_INFO *database, void *user);
// The message callback of both runs (user: the set): the "ERROR" lines of a failed step, or the
// host's answer to a question (1 when the step is given up).
int ExchangeStatusCallback(int code, void *data, HRESULT status, void *user);
// The "ERROR" lines of a failure: the message, "> " and the status's text, an empty line.
void WriteExchangeFailure(CDirInfo &set, const KString &message, HRESULT status);

// 1 when a catalog item name is a database stream's, "<database> - {<GUID>}": its database's
// name and identifier then.
int IsExchangeDatabaseStream(const KString &item, KString &database, GUID &guid);
// The place below the restore folder of a chosen file: a database stream by its path on the
// server (without the drive and a leading "Program Files\" and "Exchsrvr\"), a log or patch
// file by its name. 0, and an empty target, when the recorded name would leave the folder (a
// root, a drive, "..").
int ExchangeRestoreTarget(const KString &folder, const KString &source, int stream,
                          KString &target);

// The state of a backup run that the file callback carries.
struct CExchangeBackupContext {
  CDirInfo *Set = nullptr;
  int Files = 0;  // files written so far
};
