// Zip archives against Info-ZIP in one run, over the same tree of mixed files at the same level
// (5, the builder's level): writing (CZipFile::CreateZIPArchive against "zip -q -5 -r") and
// extracting to disk (CUnzFile::SaveCurrentFileOnDisk per entry against "unzip -qq -o"). The
// tools run as child processes, so their figures include their start-up. The tree's size in MB
// comes from CUSTREL_ZIP_BENCH_MB (default 16).
//
// Many entries: an archive of CUSTREL_ZIP_BENCH_ENTRIES small entries (default 20,000) is built,
// listed (every central entry read once) and every name looked up with LocateFile; the lookups
// check that each name is found at its own position.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive/unzfile.h"
#include "archive/zipfile.h"
#include "foundation/kstringarray.h"
#include "tests/support/mixed_data.h"

namespace {

// Turns each byte into one UTF-16 unit without decoding, so the text must be plain ASCII; a UTF-8
// path with other letters would come out wrong.
std::u16string Wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// A Windows-form path of the host path (drive C: is the host's root).
std::u16string WinPath(const std::string &host) {
  std::u16string out = u"C:" + Wide(host);
  std::replace(out.begin(), out.end(), u'/', u'\\');
  return out;
}

// An unset variable, text that does not start with a number, zero and negative values all give the
// fallback. Parsing stops at the first character that is no digit, so "32x" counts as 32.
size_t EnvNumber(const char *name, size_t fallback) {
  if (const char *env = std::getenv(name)) {
    const long v = std::strtol(env, nullptr, 10);
    if (v > 0) return static_cast<size_t>(v);
  }
  return fallback;
}

int Run(const std::string &command) { return std::system(command.c_str()); }

std::string Mixed(std::mt19937 &rng, size_t size) { return custrel_test::MixedBytes(rng, size); }

class CTree {
 public:
  // Writes the source files once and records them for both sides: the child tools read the folder
  // itself, while the archive classes get the lists of paths and names.
  CTree() {
    const size_t total = EnvNumber("CUSTREL_ZIP_BENCH_MB", 16) * 1024 * 1024;
    // The random number only names the folder, to keep runs side by side apart. The data comes
    // from the generator with the fixed seed 7, so runs with the same total size use the same
    // tree.
    std::random_device seed;
    folder =
        (std::filesystem::temp_directory_path() / ("custrel_zip_bench_" + std::to_string(seed())))
            .string();
    tree = folder + "/tree";
    std::mt19937 rng(7);
    size_t written = 0;
    for (int i = 0; written < total; ++i) {
      // Sizes from 1 KB to 4 MB, most of them small.
      const double exponent = 10.0 + 12.0 * (rng() % 1000) / 1000.0;
      // The cast cuts the exponent to a whole number from 10 to 21, so a size is a power of two
      // from 1 KB to 2 MB. A draw of 500 gives 10 + 12 * 0.5 = 16, hence 64 KB. The last file is
      // cut to what is left, which makes the total exact.
      size_t size = std::min(static_cast<size_t>(1) << static_cast<int>(exponent), total - written);
      if (size == 0) size = 1;
      std::string sub = "d";
      // Files go round the folders d0 to d7. MakeOutFolders creates the same eight, so a change of
      // this number must be made there too.
      sub += std::to_string(i % 8);
      const std::string name = sub + "/f" + std::to_string(i) + ".bin";
      std::filesystem::create_directories(tree + "/" + sub);
      std::ofstream out(tree + "/" + name, std::ios::binary);
      const std::string data = Mixed(rng, size);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
      written += size;
      std::u16string inside = Wide(name);
      std::replace(inside.begin(), inside.end(), u'/', u'\\');
      // The two lists run in parallel: entry i of files is the path on disk and entry i of names
      // is the path inside the archive, with backslashes.
      files.Add(WinPath(tree + "/" + name).c_str());
      names.Add(inside.c_str());
    }
    bytes = written;
    ours = folder + "/ours.zip";
    theirs = folder + "/theirs.zip";
    out = folder + "/out";
  }
  ~CTree() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // Gives each extraction an empty target with its subfolders in place. The extract benchmarks
  // call it with the clock stopped, so neither side is charged for deleting the previous output.
  void MakeOutFolders() {
    std::error_code ignored;
    std::filesystem::remove_all(out, ignored);
    for (int i = 0; i < 8; ++i) std::filesystem::create_directories(out + "/d" + std::to_string(i));
  }

  std::string folder, tree, ours, theirs, out;
  KStringArray files, names;
  // The uncompressed size of the tree. All four tree benchmarks report their throughput against
  // it, so the figures compare directly whatever the archives' sizes.
  size_t bytes = 0;
};

// Built on the first call and shared by the benchmarks on the tree, so a filtered run that needs
// no tree writes none. The static's destructor removes the folder at exit.
CTree &Tree() {
  static CTree tree;
  return tree;
}

// Leaves its archive in the tree's folder, where BM_ZipExtract_Ours picks it up.
void BM_ZipWrite_Ours(benchmark::State &state) {
  CTree &t = Tree();
  for (auto _ : state) {
    if (CZipFile::CreateZIPArchive(Wide(t.ours).c_str(), 1, t.files, t.names, 0, nullptr,
                                   nullptr) != 1)
      state.SkipWithError("CreateZIPArchive failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes));
  state.counters["archive_MB"] =
      static_cast<double>(std::filesystem::file_size(t.ours)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ZipWrite_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZipWrite_InfoZip(benchmark::State &state) {
  CTree &t = Tree();
  if (Run("command -v zip >/dev/null") != 0) {
    state.SkipWithError("Info-ZIP zip is not installed");
    return;
  }
  for (auto _ : state) {
    // zip updates an archive that already exists, so without the removal each later iteration
    // would time an update instead of a fresh write.
    std::filesystem::remove(t.theirs);
    // Changing into the tree first makes the stored names relative to it, and the && keeps zip
    // from packing another folder if the change fails.
    if (Run("cd '" + t.tree + "' && zip -q -5 -r -X '" + t.theirs + "' .") != 0)
      state.SkipWithError("zip failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes));
  state.counters["archive_MB"] =
      static_cast<double>(std::filesystem::file_size(t.theirs)) / (1024.0 * 1024.0);
}
// The work happens in a child process, whose CPU time is not counted as this process's own, so
// wall-clock time is the figure to use.
BENCHMARK(BM_ZipWrite_InfoZip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZipExtract_Ours(benchmark::State &state) {
  CTree &t = Tree();
  // With a filter that leaves out the write benchmark the archive does not exist yet, so it is
  // made here, outside the timed loop.
  if (!std::filesystem::exists(t.ours))
    CZipFile::CreateZIPArchive(Wide(t.ours).c_str(), 1, t.files, t.names, 0, nullptr, nullptr);
  const std::u16string outFolder = WinPath(t.out);
  for (auto _ : state) {
    state.PauseTiming();
    t.MakeOutFolders();
    state.ResumeTiming();
    CUnzFile unz;
    if (unz.Open(Wide(t.ours).c_str()) != 1) {
      state.SkipWithError("Open failed");
      break;
    }
    for (DWORD i = 0; i < unz.GetFilesNumber(); ++i) {
      // Open leaves the first entry current, so the walk steps forward only from the second entry
      // on.
      if (i > 0 && unz.GoToNextFile() != 0) state.SkipWithError("GoToNextFile failed");
      unz_file_info_s info;
      unz.GetCurrentFileInfo(&info);
      KString target;
      if (CUnzFile::GetExtractPath(outFolder.c_str(), info.name, target) == 0 ||
          unz.SaveCurrentFileOnDisk(target, nullptr, 0) == 0) {
        state.SkipWithError("extraction failed");
        break;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes));
}
BENCHMARK(BM_ZipExtract_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZipExtract_InfoZip(benchmark::State &state) {
  CTree &t = Tree();
  // zip is needed as well as unzip, because the archive to extract may have to be made first.
  if (Run("command -v unzip >/dev/null") != 0 || Run("command -v zip >/dev/null") != 0) {
    state.SkipWithError("Info-ZIP is not installed");
    return;
  }
  if (!std::filesystem::exists(t.theirs))
    Run("cd '" + t.tree + "' && zip -q -5 -r -X '" + t.theirs + "' .");
  for (auto _ : state) {
    state.PauseTiming();
    t.MakeOutFolders();
    state.ResumeTiming();
    // The -o switch overwrites without asking, so the child cannot stop at a prompt and wait for
    // input.
    if (Run("unzip -qq -o '" + t.theirs + "' -d '" + t.out + "'") != 0)
      state.SkipWithError("unzip failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes));
}
BENCHMARK(BM_ZipExtract_InfoZip)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- many small entries ----

class CMany {
 public:
  CMany() {
    count = EnvNumber("CUSTREL_ZIP_BENCH_ENTRIES", 20000);
    std::random_device seed;
    path = (std::filesystem::temp_directory_path() /
            ("custrel_zip_many_" + std::to_string(seed()) + ".zip"))
               .string();
    std::mt19937 rng(3);
    // The names are unique because each carries its own index: entry 205 is folder5\entry_205.txt.
    // The contents, 100 to 499 bytes each, are kept in memory so that building the archive does
    // not time their generation.
    for (size_t i = 0; i < count; ++i) {
      names.push_back(u"folder" + Wide(std::to_string(i % 100)) + u"\\entry_" +
                      Wide(std::to_string(i)) + u".txt");
      data.push_back(Mixed(rng, 100 + rng() % 400));
    }
  }
  ~CMany() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }

  // Writes the same entries in the same order to the same path each time, so the list and lookup
  // benchmarks can use whichever build came last. Open signals failure with 0, while the calls
  // after it signal success with 0.
  bool Build() {
    CZipFile zip;
    if (zip.Open(Wide(path).c_str(), 0, 1, 1) == 0) return false;
    zip_fileinfo info{1700000000, 0, 0};
    for (size_t i = 0; i < count; ++i) {
      if (zip.OpenNewFileInZip(names[i].c_str(), &info, 5, 0) != 0 ||
          zip.WriteInFileInZip(data[i].data(), static_cast<unsigned>(data[i].size())) != 0 ||
          zip.CloseFileInZip() != 0)
        return false;
    }
    return zip.Close(nullptr) == 0;
  }

  size_t count = 0;
  std::string path;
  std::vector<std::u16string> names;
  std::vector<std::string> data;
  bool built = false;
};

// The flag is set only after a successful build, so a failed one is tried again at the next call.
// Each caller calls this before its loop, which keeps the first build out of the timing.
CMany &Many() {
  static CMany many;
  if (!many.built) many.built = many.Build();
  return many;
}

void BM_ZipManyBuild(benchmark::State &state) {
  CMany &m = Many();
  for (auto _ : state) {
    if (!m.Build()) state.SkipWithError("build failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * m.count));
}
BENCHMARK(BM_ZipManyBuild)->Unit(benchmark::kMillisecond);

void BM_ZipManyList(benchmark::State &state) {
  CMany &m = Many();
  for (auto _ : state) {
    CUnzFile unz;
    // Comparing the entry count first means that a short archive counts as an error and not as a
    // fast listing.
    if (unz.Open(Wide(m.path).c_str()) != 1 || unz.GetFilesNumber() != m.count) {
      state.SkipWithError("open failed");
      break;
    }
    unz_file_info_s info;
    for (DWORD i = 0; i < m.count; ++i) {
      if ((i > 0 && unz.GoToNextFile() != 0) || unz.GetCurrentFileInfo(&info) != 0) {
        state.SkipWithError("walk failed");
        break;
      }
    }
    benchmark::DoNotOptimize(info.crc);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * m.count));
}
BENCHMARK(BM_ZipManyList)->Unit(benchmark::kMillisecond);

void BM_ZipManyLookup(benchmark::State &state) {
  CMany &m = Many();
  for (auto _ : state) {
    CUnzFile unz;
    if (unz.Open(Wide(m.path).c_str()) != 1) {
      state.SkipWithError("open failed");
      break;
    }
    for (DWORD i = 0; i < m.count; ++i) {
      // Build adds the names in the order of the vector, so name i must be found at position i.
      // The second test catches a lookup that succeeds but lands on another entry.
      if (unz.LocateFile(m.names[i].c_str(), 0) != 0 || unz.GetCurrentFilePosition() != i) {
        state.SkipWithError("lookup gave a wrong entry");
        break;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * m.count));
}
BENCHMARK(BM_ZipManyLookup)->Unit(benchmark::kMillisecond);

}  // namespace
