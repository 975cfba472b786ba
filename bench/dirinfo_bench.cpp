// The set database of 1,000 sets: loading every set, and saving one set (which reads the file
// afresh and rewrites it whole). The reference is the bare inflation of the same file, the part
// of a load that is zlib's and not the record parser's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "archive/compress.h"
#include "engine/dirinfo.h"
#include "engine/dirinfodb.h"
#include "foundation/memblock.h"
#include "foundation/settings.h"

namespace {

// Builds one set database in a temporary folder on first use and times work on that file in three
// ways. Bench() hands the same CBenchDatabase to each benchmark, so they share the file, the
// settings object and the text function that its constructor installs. That setup has to come
// before a CDirInfoDatabase is opened, which is why each benchmark calls Bench() ahead of its
// timed loop.
constexpr int kSets = 1000;

// Each byte becomes one UTF-16 unit with no decoding, which holds for ASCII text only.
std::u16string Wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

std::u16string g_dataFolder;
// Only id -29 has a text, the data folder; other ids get an empty string. The global is read at
// the time of the call, so it must be filled before a text is asked for.
KString HostText(int id) { return id == -29 ? KString(g_dataFolder.c_str()) : KString(); }

class CBenchDatabase {
 public:
  CBenchDatabase() {
    std::random_device seed;
    // The random number keeps the folders of two runs apart.
    folder = (std::filesystem::temp_directory_path() /
              ("custrel_dirinfo_bench_" + std::to_string(seed())))
                 .string();
    std::filesystem::create_directories(folder);
    g_dataFolder = Wide(folder);
    CCustrelSettingStorage::lpGetByID = HostText;
    pConfDB = new CCustrelSettingStorage;
    database = Wide(folder + "/hotcopy.dat");
    CCustrelState::SetFileNames(database.c_str(), u"");
    // Sets with a destination, commands, an account and a selection, as a host keeps them.
    KStringArray text;
    // Each pass adds its set to the same text array, and the file is made from all of them in one
    // go after the loop. Names and stamps differ by index: set 7 is "Database set 0007" with stamp
    // 800000007.
    for (int i = 0; i < kSets; ++i) {
      CDirInfo set;
      KString name;
      name.Format(u"Database set %04d", i);
      set.Description = name;
      set.VisualGroup = u"Production";
      set.StorageInfo.StorageType = CBackupStorageInfo::STORAGE_FTP;
      set.StorageInfo.FTPLogon.Host = u"ftp.backup.example.org";
      set.StorageInfo.FTPLogon.User = u"backup";
      set.StorageInfo.FTPLogon.Password = u"s3cr3t-pass";
      set.StorageInfo.Security.KeyName = u"AES-256";
      set.StorageInfo.Security.Password = u"archive-key";
      set.StartCommands.Add(u"net stop \"Some Service\"");
      set.AfterCommands.Add(u"net start \"Some Service\"");
      set.Database.InstanceName = u"ORCL";
      set.UserName = u"system";
      set.Password = u"manager";
      set.TablespacesToBackup = u"USERS;SYSTEM;SYSAUX;UNDOTBS1";
      set.LastBackupStamp = 800000000 + i;
      set.GetStringsFromItem(text, 0);
    }
    const std::u16string source = Wide(folder + "/source.txt");
    text.SaveToFile(source.c_str(), 0, CHARSET_UTF16);
    CDirInfoDatabase db(database.c_str(), 1);
    ok = db.ReplaceDatabaseFile(source.c_str()) == 1;
  }
  ~CBenchDatabase() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    delete pConfDB;
    pConfDB = nullptr;
  }

  std::string folder;
  std::u16string database;
  bool ok = false;
};

// The static is built by the first caller and destroyed at program exit, which removes the folder.
CBenchDatabase &Bench() {
  static CBenchDatabase bench;
  return bench;
}

void BM_LoadAllSets(benchmark::State &state) {
  CBenchDatabase &bench = Bench();
  if (!bench.ok) {
    state.SkipWithError("the database could not be made");
    return;
  }
  for (auto _ : state) {
    CDirInfoDatabase db(bench.database.c_str(), 1);
    int count = 0;
    // Walks to the null that ends the sets; the count then proves that the whole file was parsed.
    for (CDirInfo *set = db.GetNext(); set != nullptr; set = db.GetNext()) ++count;
    if (count != kSets) state.SkipWithError("sets missing");
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * kSets);
}
BENCHMARK(BM_LoadAllSets)->Unit(benchmark::kMillisecond);

void BM_SaveOneSet(benchmark::State &state) {
  CBenchDatabase &bench = Bench();
  if (!bench.ok) {
    state.SkipWithError("the database could not be made");
    return;
  }
  CDirInfoDatabase first(bench.database.c_str(), 0);
  CDirInfo *set = first.GetNext();
  int level = 0;
  for (auto _ : state) {
    // Runs through 0 to 9 and starts again, so each save differs from the one before it: the
    // eleventh pass sets 0 after the tenth set 9.
    set->CompressLevel = level++ % 10;
    CDirInfoDatabase db(bench.database.c_str(), 1);
    if (db.Save(set) != CDirInfo::SAVE_OK) state.SkipWithError("not saved");
  }
  delete set;
}
BENCHMARK(BM_SaveOneSet)->Unit(benchmark::kMillisecond);

void BM_ReferenceInflateOnly(benchmark::State &state) {
  CBenchDatabase &bench = Bench();
  for (auto _ : state) {
    CDynamicMemoryBlock block;
    if (UnCompressData(bench.database.c_str(), block) == 0) state.SkipWithError("no data");
    benchmark::DoNotOptimize(block.GetSize());
  }
}
BENCHMARK(BM_ReferenceInflateOnly)->Unit(benchmark::kMillisecond);

}  // namespace
