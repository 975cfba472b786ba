// The library's public interface: hosts include this one header and link libcustrel.so.
#pragma once

#include "custrel_export.h"
#include "foundation/wintypes.h"
#include "module/module.h"

// Foundation: text, containers, memory
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/strconv.h"
#include "foundation/lists.h"
#include "foundation/memblock.h"
#include "foundation/kdateutil.h"

// Foundation: locks, threads, processes, system
#include "foundation/locks.h"
#include "foundation/threadmanager.h"
#include "foundation/processstarter.h"
#include "foundation/sysutil.h"
#include "foundation/security.h"
#include "foundation/filesecurity.h"
#include "foundation/services.h"
#include "foundation/eventlog.h"

// Foundation: files, folders, settings
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/filesearcher.h"
#include "foundation/fileutil.h"
#include "foundation/fileversion.h"
#include "foundation/regtypes.h"
#include "foundation/registry.h"
#include "foundation/settings.h"
#include "foundation/datafile.h"
#include "foundation/encoders.h"
#include "foundation/filetypes.h"
#include "foundation/recordfiles.h"
#include "foundation/xmlreader.h"

// Archives
#include "archive/compress.h"
#include "archive/zipfile.h"
#include "archive/unzfile.h"
#include "archive/volumes.h"
#include "archive/md5.h"
#include "archive/patchfile.h"
#include "archive/patchsource.h"
#include "archive/patch.h"
#include "archive/patchmerge.h"
#include "archive/crypto/securityprovider.h"
#include "archive/crypto/builtinproviders.h"
#include "archive/crypto/gnupg.h"
#include "archive/crypto/dataprotection.h"

// Network and media records
#include "net/netrecords.h"
#include "net/dialup.h"
#include "net/networksocket.h"
#include "net/networkserver.h"
#include "net/httpserv.h"
#include "net/httprequest.h"
#include "net/smtpclient.h"
#include "net/wininetdownloader.h"
#include "net/amazons3.h"
#include "media/cdrecorderpath.h"

// Backup-set engine
#include "engine/setrecords.h"
#include "engine/dirinfo.h"
#include "engine/dirinfodb.h"
#include "engine/configuration.h"
#include "engine/processmessage.h"
#include "engine/logreader.h"
#include "engine/dravonelvolume.h"
#include "engine/patchdb.h"
#include "engine/sendqueue.h"
#include "engine/catalog.h"
#include "engine/backupitems.h"
#include "engine/fileintegrity.h"
#include "engine/filesecuritymanager.h"
#include "engine/folderscomparer.h"
#include "engine/filetobackup.h"
#include "engine/restoreinfo.h"
#include "engine/prebackupcommands.h"
#include "engine/backupinfo.h"
#include "engine/backupsetstorage.h"
#include "engine/usedspace.h"
#include "engine/backupcleaner.h"

// Destinations
#include "storage/storageinfo.h"
#include "storage/backupstorage.h"
#include "storage/catalogreader.h"
#include "storage/deletedlist.h"
#include "storage/copystorage.h"
#include "storage/diskstorage.h"
#include "storage/mailstorage.h"

// Database connectors
#include "connectors/oracle.h"
#include "connectors/oraclebackup.h"
#include "connectors/toolrunner.h"
// Mailboxes: MAPI sessions and profiles, the folder walk, permission tables, the message database
#include "connectors/exchangedump.h"
#include "connectors/mapifolderacls.h"
#include "connectors/mapimessagedb.h"

// Services
#include "services/usedspace.h"
#include "services/report.h"
