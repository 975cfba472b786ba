// The stores a test of the engine works in: named locks of its own (a prefix of its own), a
// registry store in its temporary folder, and the settings object that answers the host's texts.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "foundation/platform/stores/registry.h"
#include "foundation/settings.h"
#include "support/host_texts.h"

namespace custrel_test {

// Named locks with a prefix made of the name and the process, and the registry store in folder.
inline void UseOwnStores(const std::string &name, const std::string &registryFolder) {
  const std::string prefix = name + "-" + std::to_string(getpid()) + "-";
  setenv("CUSTREL_LOCK_PREFIX", prefix.c_str(), 1);
  setenv("CUSTREL_REGISTRY_DIR", registryFolder.c_str(), 1);
  custrel::platform::RegistryStoreReset();
}

inline void ReleaseOwnStores() {
  custrel::platform::RegistryStoreReset();
  unsetenv("CUSTREL_REGISTRY_DIR");
}

// The settings object (pConfDB) with the host's texts from the callback.
inline void MakeSettings(KString (*texts)(int) = HostTextStub) {
  CCustrelSettingStorage::lpGetByID = texts;
  pConfDB = new CCustrelSettingStorage;
}

inline void DeleteSettings() {
  delete pConfDB;
  pConfDB = nullptr;
  CCustrelSettingStorage::lpGetByID = nullptr;
}

}  // namespace custrel_test
