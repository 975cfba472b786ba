// The host through which a set's destinations see the set (IBackupStorageHost).
#pragma once

class CDirInfo;
class IBackupStorageHost;

namespace custrel::engine {

// A new host that forwards to the set; the set owns it and deletes it.
IBackupStorageHost *NewSetStorageHost(CDirInfo &set);

}  // namespace custrel::engine
