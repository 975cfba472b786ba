// A host built against an installed copy of the library: it includes only the installed headers,
// links the installed library, tells the library its texts and its data folder first, as a host
// does, and asks for a few results. Prints "host ok" and exits with 0 when every answer is right.
#include <cstdio>
#include <string>

#include <custrel.h>

namespace {

std::u16string g_dataFolder;

// The host's texts and product constants: the data folder (-29) and one message.
KString HostText(int id) {
  if (id == -29) return KString(g_dataFolder.c_str());
  if (id == 3287) return KString(u"Backup of %s");
  return KString();
}

int g_failed = 0;

void Check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "host: %s\n", what);
    ++g_failed;
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2 || argv[1][0] != '/') {
    std::fprintf(stderr, "usage: host <absolute data folder>\n");
    return 2;
  }
  for (const char *p = argv[1]; *p != 0; ++p) g_dataFolder.push_back(char16_t(*p));
  CCustrelSettingStorage::lpGetByID = HostText;
  CCustrelState::SetFileNames(u"", u"");

  Check(pConfDB != nullptr, "the library made its settings object at load");
  KString title;
  title.Format(pConfDB->GetValue(3287), u"Ledger");
  Check(title == static_cast<const char16_t *>(u"Backup of Ledger"), "message text formatted");
  // A host path starting with '/' is taken as it is.
  const std::u16string expected = g_dataFolder + u"\\hotcopy.dat";
  Check(CBackupFileNames::GetSetDB() == static_cast<const char16_t *>(expected.c_str()),
        "set database in the host's data folder");
  Check(CBackupFileNames::IsCatalogFile(u"x.OCF") == 1, "catalog file kind");
  // Without a setting of its own the library finds its encryption module in its module folder.
  Check(CCustrelCrypt::IsAvailable() == 1, "encryption module found");
  if (g_failed != 0) return 1;
  std::printf("host ok\n");
  return 0;
}
