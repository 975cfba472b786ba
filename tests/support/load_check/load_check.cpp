// Loads the shared library as a host does, several times, finds exported functions by their plain
// names, and checks that it unloads cleanly. Including the umbrella header checks that the public
// headers compile on their own.
//
// Each load must start from the first values of the globals: the entry point has made the
// settings object and read the file-name mode from the settings (kept in a registry store in a
// temporary folder of this run), the host's text function is null again, and the registered
// window message keeps its number. After each unload the library must really be gone.
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "custrel.h"

namespace {

int g_failed = 0;

void Fail(int round, const char *what) {
  std::fprintf(stderr, "load %d: %s\n", round, what);
  ++g_failed;
}

template <typename T>
T *Data(void *lib, const char *name) {
  return static_cast<T *>(dlsym(lib, name));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s libcustrel.so\n", argv[0]);
    return 2;
  }
  const char *tmp = getenv("TMPDIR");
  std::string store =
      std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/custrel_load_XXXXXX";
  if (mkdtemp(store.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  setenv("CUSTREL_REGISTRY_DIR", (store + "/registry").c_str(), 1);

  static const char *const kPlainNames[] = {
      "ruOpenKey",    "ruGetValue", "CompareStringsNoCase", "patch_crc32", "patch_adler32",
      "CompressFile", "md5_init",   "md5_append",           "md5_finish",  "md5_test"};
  // The file-name mode each load must find, and the setting it leaves for the next load.
  struct Round {
    int mode;
    const char16_t *next;
  };
  static const Round kRounds[] = {{0, u"SPECIAL_CHAR1"}, {1, u"special_char1"}, {0, nullptr}};

  using SetValueFunc = void (*)(CCustrelSettingStorage *, const char16_t *, const char16_t *);
  UINT firstMessage = 0;
  int round = 0;
  for (const Round &r : kRounds) {
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      std::fprintf(stderr, "cannot load: %s\n", dlerror());
      return 1;
    }
    for (const char *name : kPlainNames) {
      if (!dlsym(lib, name)) {
        std::fprintf(stderr, "not exported: %s\n", name);
        ++g_failed;
      }
    }

    auto *conf = Data<CCustrelSettingStorage *>(lib, "pConfDB");
    auto *message = Data<UINT>(lib, "ORVANTA_MESSAGE");
    auto *mode = Data<CFileAPI::CAnsiCharEncode>(lib, "_ZN8CFileAPI18AnsiCharEncodeModeE");
    auto *getByID =
        Data<CCustrelSettingStorage::GetByIDFunc>(lib, "_ZN22CCustrelSettingStorage9lpGetByIDE");
    void *setValue = dlsym(lib, "_ZN22CCustrelSettingStorage8SetValueEPKDsS1_");
    if (!conf || !message || !mode || !getByID || !setValue) {
      Fail(round, "module data not exported");
      dlclose(lib);
      break;
    }
    if (*conf == nullptr) Fail(round, "no settings object after load");
    if (*message < 0xC000u || *message > 0xFFFFu) Fail(round, "window message out of range");
    if (round == 0) firstMessage = *message;
    if (*message != firstMessage) Fail(round, "window message changed after reload");
    if (int(*mode) != r.mode) Fail(round, "file-name mode not as set");
    if (*getByID != nullptr) Fail(round, "host text function set at load");

    // What a host leaves behind must not reach the next load.
    // (any non-null address will do: it is never called)
    std::memcpy(getByID, &setValue, sizeof *getByID);
    if (r.next != nullptr && *conf != nullptr) {
      SetValueFunc set;
      std::memcpy(&set, &setValue, sizeof set);
      set(*conf, u"FileNameEncodeMode", r.next);
    }

    if (dlclose(lib) != 0) {
      std::fprintf(stderr, "cannot unload: %s\n", dlerror());
      return 1;
    }
    if (void *still = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD)) {
      Fail(round, "still loaded after unload");
      dlclose(still);
    }
    ++round;
  }
  std::error_code ignored;
  std::filesystem::remove_all(store, ignored);
  if (g_failed) return 1;
  std::puts("1 passed, 0 failed");
  return 0;
}
