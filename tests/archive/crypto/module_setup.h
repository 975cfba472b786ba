// The set-up of a test of the provider choice and the external module: stores and settings of its
// own, the data folder (for the keyrings) in its temporary folder, the module that the build made,
// and a low key-stretching cost so that the tests stay quick.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "archive/crypto/crypto_files.h"
#include "archive/crypto/securityprovider.h"
#include "foundation/settings.h"
#include "support/drive_path.h"
#include "support/host_texts.h"
#include "support/test_stores.h"

namespace custrel_test {

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    UseOwnStores("cryptmodule", dir.File("registry"));
    MakeSettings();
    HostTexts()[-29] = dir.Path("data");
    pConfDB->SetValue(u"EncryptionModuleFolder", ModuleFolder().c_str());
    CCustrelState::SetFileNames(CBackupFileNames::GetSetDB(), u"");
    setenv("CUSTREL_CRYPT_COST", "10", 1);
  }
  void TearDown() override {
    CCustrelState::SetFileNames(u"", u"");
    HostTexts().clear();
    DeleteSettings();
    ReleaseOwnStores();
    unsetenv("CUSTREL_CRYPT_COST");
  }
  // The folder that holds the module, in Windows form (a test may point elsewhere).
  virtual std::u16string ModuleFolder() { return DefaultDrivePath(CUSTREL_CRYPT_MODULE_FOLDER); }

  CryptoFolder dir;
};

}  // namespace custrel_test
