// The dial-up line of a network destination.
#include "storage/backupstorage.h"

KString CBackupStorage::OpenDialUpConnection() { return KString(); }

void CBackupStorage::CloseDialUpConnection() {}

void CBackupStorage::GetDialUpLines(KStringArray &lines) { lines.RemoveAll(); }
