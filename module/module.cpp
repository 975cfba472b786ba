// The library's entry point and the first values of its module-wide globals.
//
// The globals of this unit are built in the order written here, before the entry point runs.
// Globals that belong to a class of their own (file names, the file layer's handle table, the
// thread list, named locks, destination prefixes...) are defined beside that class.
#include "module/module.h"

#include "connectors/dbitems.h"
#include "connectors/exchange/exchange.h"
#include "connectors/mailbox/mailboxbackup.h"
#include "connectors/mssql/mssql.h"
#include "connectors/mysql/mysql.h"
#include "connectors/sharepoint/sharepoint.h"
#include "connectors/toolentry.h"
#include "foundation/fileapi.h"
#include "foundation/platform/module.h"
#include "foundation/platform/stores/restartmove.h"
#include "foundation/platform/stores/winmsg.h"
#include "foundation/settings.h"
#include "net/networksocket.h"

UINT ORVANTA_MESSAGE = custrel::platform::RegisterWindowMessageW(u"ORVANTA_MESSAGE");

namespace {

// The module joins the floors: the connectors' tool runner and the entries of the database types
// go into the engine's tables before any set can run a statement. The tables are built before any
// code runs, so the order of the units' initialisers does not matter.
const bool g_DatabaseToolInstalled = (custrel::connectors::InstallDatabaseTool(), true);
const bool g_MySQLInstalled = (custrel::connectors::InstallMySQL(), true);
const bool g_DatabaseItemsInstalled = (custrel::connectors::InstallDatabaseItems(), true);
const bool g_SQLServerInstalled = (custrel::connectors::InstallSQLServer(), true);
const bool g_ExchangeInstalled = (custrel::connectors::InstallExchange(), true);
const bool g_MailboxInstalled = (custrel::connectors::InstallMailbox(), true);
const bool g_SharePointInstalled = (custrel::connectors::InstallSharePoint(), true);

}  // namespace

namespace {

void ProcessAttach(HINSTANCE module) {
  custrel::platform::SetLibraryModuleHandle(module);
  // Moves and deletions asked for "at the next restart" come before anything opens a file.
  custrel::platform::RunPendingRestartMoves();

  pConfDB = new CCustrelSettingStorage;
  pConfDB->SetRootKey(HKEY_CURRENT_USER);

  // The socket layer starts before any host call can open a connection.
  CNetworkSocket::InitNetwork(nullptr);

  // The run-time library's locale is left as the host set it. On Windows the library has a
  // run-time state of its own; here the locale belongs to the whole process, and changing it
  // would change the host's own number and text handling. Nothing in this library reads the
  // process locale: case tables, code pages and number formats are built without it.

  // The special file-name mode is chosen only by this exact word, case included.
  if (pConfDB->GetValue(u"FileNameEncodeMode") == u"SPECIAL_CHAR1")
    CFileAPI::AnsiCharEncodeMode = CFileAPI::ANSI_ENCODE_SPECIAL_CHAR1;
}

void ProcessDetach() {
  delete pConfDB;
  pConfDB = nullptr;
}

}  // namespace

BOOL DllMain(HINSTANCE hModule, DWORD reason, LPVOID /*reserved*/) {
  switch (reason) {
    case DLL_PROCESS_ATTACH: ProcessAttach(hModule); break;
    case DLL_PROCESS_DETACH: ProcessDetach(); break;
    default:  // thread attach and detach
      break;
  }
  return 1;
}
