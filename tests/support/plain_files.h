// The plain-files database type of the tests: every file of a folder is one item, named by its
// file name, backed up whole (or against its patch database) by the real workers into volumes.
// Tests point it at a folder, install it for a database type and run real sessions with it.
#pragma once

#include <string>
#include <vector>

#include "engine/dbtypes.h"

namespace custrel_test {

struct PlainFiles {
  std::string folder;   // host folder whose files are the items
  int compatible = 0;   // what the compatibility check answers
  bool listFails = false;
  int result = 1;       // what the backup answers once every item was sent
  std::vector<std::string> backedUp;  // the items' names, in the order they were backed up

  // Makes this the plain-files database for `databaseType` (one at a time per process) and
  // gives back the functions it replaced, for Uninstall.
  custrel::engine::CDatabaseTypeFunctions Install(int databaseType);
  void Uninstall(int databaseType, const custrel::engine::CDatabaseTypeFunctions &previous);

  // The functions themselves, for tests that mix them with others of their own.
  static int IsCompatible(CDirInfo &set, KStringArray &output);
  static int ListItems(CDirInfo &set, ClassLinkList2<COracleTableSpaceInfo> &items);
  static int Backup(CDirInfo &set, int type, ClassLinkList2<COracleTableSpaceInfo> &items,
                    int option);
};

}  // namespace custrel_test
