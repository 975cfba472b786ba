// The lookup of the SharePoint administration tool, which the SharePoint connector puts in place.
// Without it no tool is known and the SharePoint API counts as not available.
#pragma once

#include "foundation/kstring.h"

struct SharePointToolHooks {
  int (*IsAvailable)();      // looks for the tool; 1 when it is there
  KString (*GetToolPath)();  // the tool path found or stored
  void (*SetToolPath)(const KString &path);
};

// nullptr removes the hooks. The caller keeps the structure alive.
void SetSharePointToolHooks(const SharePointToolHooks *hooks);
const SharePointToolHooks *GetSharePointToolHooks();
