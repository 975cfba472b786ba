// The plain-files database type of the tests: every file of a folder is one item, named by its
// file name, backed up whole (or against its patch database) by the real workers into volumes.
// Tests point it at a folder, install it for a database type and run real sessions with it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/dbtypes.h"

namespace custrel_test {

struct PlainFiles {
  std::string folder;  // host folder whose files are the items
  int compatible = 0;  // what the compatibility check answers
  bool listFails = false;
  int result = 1;                     // what the backup answers once every item was sent
  std::vector<std::string> backedUp;  // the items' names, in the order they were backed up
  // The restore: every data file of the catalogs with its versions from the newest session back
  // to its last full copy, through the engine's restore queues (from the set's destination or
  // the request's local folders, decoded when encrypted). Into this host folder under the files'
  // names when it is not empty, else in place.
  std::string restoreFolder;
  std::vector<std::string> restored;  // the targets whose every volume was applied, host paths
  // Called when the restore function begins.
  std::function<void(CDirInfo &set, CRestoreInfo &request)> onRestore;

  // Makes this the plain-files database for `databaseType` (one at a time per process): its
  // check, listing, backup and restore take the place of the type's, whose other steps (the
  // workers among them) stay. Gives back the functions it replaced, for Uninstall.
  custrel::engine::CDatabaseTypeFunctions Install(int databaseType);
  void Uninstall(int databaseType, const custrel::engine::CDatabaseTypeFunctions &previous);

  // The functions themselves, for tests that mix them with others of their own.
  static int IsCompatible(CDirInfo &set, KStringArray &output);
  static int ListItems(CDirInfo &set, ClassLinkList2<COracleTableSpaceInfo> &items);
  static int Backup(CDirInfo &set, int type, ClassLinkList2<COracleTableSpaceInfo> &items,
                    int option);
  // 0 when every file was restored, 1 otherwise.
  static int Restore(CDirInfo &set, CRestoreInfo &request);
};

}  // namespace custrel_test
