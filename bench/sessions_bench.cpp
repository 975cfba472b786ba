// The list of files chosen for backup (adding, then looking up every name by both keys, and the
// order of likely duplicates), and the grouping and listing of a destination folder that holds
// many sessions.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/backupsetstorage.h"
#include "engine/filetobackup.h"
#include "tests/support/drive_path.h"

namespace {

// Times two engine tasks on inputs built before the timed loops, so making names and files stays
// out of the figures. The file list gets distinct paths, since the running number differs in each
// one while the folders repeat after 997. The session benchmark writes real files once into a
// scratch folder, which its iterations then read. Each iteration builds its engine object anew, so
// no result carries over to the next.
std::vector<std::u16string> Names(size_t count) {
  std::vector<std::u16string> names;
  names.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const std::string text =
        "C:\\data\\folder" + std::to_string(i % 997) + "\\file" + std::to_string(i) + ".dat";
    names.emplace_back(text.begin(), text.end());
  }
  return names;
}

void FileListAddAndFind(benchmark::State &state) {
  const size_t count = custrel_bench::EnvSize("CUSTREL_FILELIST_BENCH_NAMES", 1000000);
  const std::vector<std::u16string> names = Names(count);
  for (auto _ : state) {
    CFilesToBackupArray files;
    CFileSearcher::CFileInfo info;
    for (size_t i = 0; i < count; ++i) {
      info.Name = names[i].c_str();
      // Only 5000 sizes occur, 0 to 34,993 in steps of 7. With the default million names, 200
      // files share each size, which gives Normalize large groups of equal sizes.
      info.Stat.st_size = static_cast<int64_t>(i % 5000) * 7;
      files.Add(info, 0);
    }
    size_t found = 0;
    for (size_t i = 0; i < count; ++i) {
      found += files.Find(names[i].c_str()) != nullptr;
      // Skipping three characters drops the drive and its backslash, so the first name is looked
      // up again as data\folder0\file0.dat.
      found += files.Find(names[i].c_str() + 3) != nullptr;
    }
    files.Normalize(0, 1);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(FileListAddAndFind)->Unit(benchmark::kMillisecond);

void GroupAndListSessions(benchmark::State &state) {
  const size_t sessions = custrel_bench::EnvSize("CUSTREL_SESSIONS_BENCH_COUNT", 10000);
  custrel_bench::CBenchFolder folder("custrel_sessions_bench");
  const std::string setFolder = folder.path() + "/Orders";
  std::filesystem::create_directories(setFolder);
  for (size_t i = 0; i < sessions; ++i) {
    // One session a minute from 2010 on: a log and an archive each.
    const size_t minute = i % 60, hour = (i / 60) % 24, day = (i / 1440) % 28 + 1,
                 month = (i / 40320) % 12 + 1, year = 2010 + i / 483840;
    // Days stop at 28 so that the date is valid in every month: 40320 is 28 days in minutes,
    // 483840 twelve such months. For i = 50000 the stamp is 20100207_1720.
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04zu%02zu%02zu_%02zu%02zu", year, month, day, hour,
                  minute);
    std::ofstream(setFolder + "/log_" + stamp + ".txt") << "BEGIN\tFull backup - x\r\n";
    std::ofstream(setFolder + "/Orders_" + std::string(stamp) + ".zip.z01") << "archive";
  }
  const std::u16string path = custrel_test::DefaultDrivePath(setFolder);
  for (auto _ : state) {
    CBackupSetStorageAttay sets;
    CBackupSetStorageInfo *set = sets.AddFolder(path.c_str());
    sets.ReadBackups(0);
    KStringArray listing;
    set->GetStorageListing(nullptr, listing, CFileSearcher::SEARCH_FILES);
    benchmark::DoNotOptimize(set->GetBackupCount());
    benchmark::DoNotOptimize(listing.GetSize());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * sessions));
}
BENCHMARK(GroupAndListSessions)->Unit(benchmark::kMillisecond);

}  // namespace
