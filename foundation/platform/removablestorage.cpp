/*
 * Keeps one table pointer for the process, atomic so that one thread may replace it while others
 * read it.
 */
#include "foundation/platform/removablestorage.h"

#include <atomic>

namespace custrel::platform {

namespace {

std::atomic<const RemovableStorageTable *> g_Table{nullptr};

}  // namespace

const RemovableStorageTable *LoadRemovableStorageLibrary() { return g_Table.load(); }

void SetRemovableStorageTable(const RemovableStorageTable *table) { g_Table.store(table); }

}  // namespace custrel::platform
