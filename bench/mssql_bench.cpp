// SQL Server's backup stream, in one run over the same bytes: the stream writer taking the
// stream in 64 KiB device commands into the volumes of an item on a folder destination of
// 50,000,000-byte volumes, with no compression processors (argument 1) and with one per
// processor (argument 0), against "pigz -6 -c" of the same bytes on every processor; and the
// device transport alone, a peer thread writing the stream through the virtual device set in
// 64 KiB commands that the engine's side completes (per_command_us: the cost of one command).
//
// Size in MB: CUSTREL_MSSQL_BENCH_MB (default 1024).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "connectors/mssql/mssqlwriter.h"
#include "foundation/platform/vdi.h"
#include "support/item_session.h"

namespace {

namespace pf = custrel::platform;

// Measures how fast a SQL Server backup stream can be taken in, using one block of generated bytes
// held both in memory and in a file. The stream writer gets the bytes from memory in commands of
// this size, and pigz reads the file as the yardstick for speed and ratio. The transport benchmark
// leaves storage out: a thread plays the server over a Unix socket, sending framed commands that
// the main thread completes one by one. Each benchmark gathers its results in one flag, and a
// failure ends in SkipWithError.
constexpr unsigned kCommand = 65536;

struct CStream {
  CStream() : folder("custrel_mssql_bench") {
    // The shift turns megabytes into bytes: 1024 becomes 1,073,741,824, which makes 16,384
    // commands of 64 KiB.
    const size_t mb = custrel_bench::EnvSize("CUSTREL_MSSQL_BENCH_MB", 1024);
    bytes = custrel_test::MixedBytes(mb << 20, 120);
    source = folder.File("stream");
    custrel_test::WriteBytes(source, bytes);
  }
  custrel_bench::CBenchFolder folder;
  std::string bytes;
  std::string source;
};

// Built on first use, so the data is not generated while the benchmarks are being registered.
CStream &Stream() {
  static CStream stream;
  return stream;
}

void BM_StreamWriter(benchmark::State &state) {
  CStream &s = Stream();
  bool ok = true;
  uint64_t compressed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Held by pointer so that it can be destroyed further down while the clock is stopped.
    auto session = std::make_unique<custrel_test::ItemSession>("custrel_mssql_bench_session",
                                                               std::map<int, std::u16string>{});
    session->storage.volumeSize = 50000000;
    COracleBackupFileInfo item;
    item.Init(&session->set, u"sales");
    item.FileType = 3;
    item.ArchiveName = u"sales.bak";
    ok = ok && item.OpenStorageFile(CDravonelVolume::PLAIN_STREAM) == 1;
    state.ResumeTiming();
    {
      // The inner block ends the writer's life before the item's storage file is closed, and
      // counts its destruction in the time.
      CMSSQLMultiThreadBackupWriter writer(&item, s.bytes.size(),
                                           static_cast<unsigned>(state.range(0)));
      // The last command carries what is left, which may be less than 64 KiB. A failed write ends
      // the loop, and Finish is still called.
      for (size_t at = 0; at < s.bytes.size() && ok; at += kCommand)
        ok = writer.Write(s.bytes.data() + at, static_cast<unsigned>(std::min<size_t>(
                                                   kCommand, s.bytes.size() - at))) != 0;
      writer.Finish();
      ok = ok && writer.IsOK() != 0;
    }
    ok = ok && item.CloseStorageFile() == 1;
    state.PauseTiming();
    // The volumes must have reached the destination before their sizes are added up. This wait is
    // not timed.
    session->queue.WaitForSendThreadFinish(0);
    // Set back to zero each time, so the ratio describes the last iteration and not a sum of all.
    compressed = 0;
    for (const auto &entry : std::filesystem::directory_iterator(session->dir.File("remote")))
      compressed += entry.file_size();
    session.reset();
    state.ResumeTiming();
  }
  if (!ok) state.SkipWithError("the stream was not written");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
  state.counters["ratio"] = static_cast<double>(compressed) / static_cast<double>(s.bytes.size());
}
BENCHMARK(BM_StreamWriter)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PigzReference(benchmark::State &state) {
  CStream &s = Stream();
  const std::string out = s.folder.File("stream.gz");
  bool ok = true;
  for (auto _ : state)
    ok = ok && std::system(("pigz -6 -c '" + s.source + "' > '" + out + "'").c_str()) == 0;
  if (!ok) state.SkipWithError("pigz failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
  state.counters["ratio"] =
      static_cast<double>(std::filesystem::file_size(out)) / static_cast<double>(s.bytes.size());
}
BENCHMARK(BM_PigzReference)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer's side: connect, the configuration, the stream in write commands, CLOSE.
void WriteThroughDevice(const std::string &path, const std::string &bytes, bool &ok) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The structure was zeroed and one byte is held back, so the path stays terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // Appends a number with its lowest byte first, whatever the byte order of the machine: 44
  // becomes 2C 00 00 00.
  auto put32 = [](std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // A stream socket may deliver a reply in pieces, so it reads until the size is complete. An
  // error or a closed connection gives false.
  auto readAll = [fd](void *buffer, size_t size) {
    auto *at = static_cast<uint8_t *>(buffer);
    while (size > 0) {
      const ssize_t n = ::recv(fd, at, size, 0);
      if (n <= 0) return false;
      at += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  };
  ok = ::connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
  std::vector<uint8_t> frame;
  // A frame is a type, the length of what follows, and that content. Here eleven values of four
  // bytes make the 44.
  put32(frame, 1);
  put32(frame, 44);
  for (uint32_t v : {1u, 0u, 0u, 0u, 0u, 0u, 0u, 65536u, 1u, kCommand, 0u}) put32(frame, v);
  ok = ok &&
       ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  uint8_t reply[8 + 44];
  ok = ok && readAll(reply, sizeof reply);
  for (size_t at = 0; at < bytes.size() && ok; at += kCommand) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kCommand, bytes.size() - at));
    frame.clear();
    put32(frame, 3);
    // The 16 bytes are the command code, the size and eight zeros; the data follows. A full
    // command announces 65,552 bytes and is 65,560 long with its header.
    put32(frame, 16 + n);
    put32(frame, pf::VDC_Write);
    put32(frame, n);
    for (int i = 0; i < 8; ++i) frame.push_back(0);
    frame.insert(frame.end(), bytes.data() + at, bytes.data() + at + n);
    // MSG_NOSIGNAL turns a connection closed by the other side into an error return; otherwise
    // SIGPIPE would end the whole benchmark.
    ok = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    uint8_t completion[8 + 16];
    // Waits for the completion before the next command, so one command at a time is under way and
    // the figure is a full round trip.
    ok = ok && readAll(completion, sizeof completion);
  }
  frame.clear();
  put32(frame, 5);
  put32(frame, 0);
  if (ok) ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  ::close(fd);
}

void BM_DeviceTransport(benchmark::State &state) {
  CStream &s = Stream();
  setenv("CUSTREL_VDI_DIR", s.folder.File("vdi").c_str(), 1);
  bool ok = true;
  uint64_t commands = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    void *object = nullptr;
    ok = ok && pf::CreateVirtualDeviceSet(pf::CLSID_MSSQL_ClientVirtualDeviceSet,
                                          pf::IID_IClientVirtualDeviceSet2, &object) == 0;
    if (!ok) break;
    auto *set = static_cast<pf::IClientVirtualDeviceSet2 *>(object);
    pf::VDConfig config{};
    config.deviceCount = 1;
    // The set is created before the thread starts, because the peer tries to connect just once.
    ok = set->CreateEx(nullptr, u"bv_sqlback_bench", &config) == 0;
    bool peerOk = false;
    // std::thread copies its arguments, so the bytes go by reference to avoid copying the whole
    // stream. Both referenced objects outlive the join.
    std::thread peer(WriteThroughDevice, pf::VirtualDeviceSocketPath(nullptr, u"bv_sqlback_bench"),
                     std::cref(s.bytes), std::ref(peerOk));
    pf::IClientVirtualDevice *device = nullptr;
    ok = ok && set->GetConfiguration(10000, &config) == 0 &&
         set->OpenDevice(u"bv_sqlback_bench", &device) == 0;
    HRESULT result = 0;
    while (ok) {
      pf::VDC_Command *command = nullptr;
      result = device->GetCommand(pf::VD_INFINITE, &command);
      // The stream's normal end also arrives as a negative result, so ok is left alone here and
      // the code is compared with VD_E_CLOSE after the join.
      if (result < 0) break;
      // Reports the full size as done without touching the data, so that the transport alone is
      // measured.
      ok = device->CompleteCommand(command, 0, command->size, 0) == 0;
      ++commands;
    }
    peer.join();
    // peerOk is written by the other thread and may be read only after the join.
    ok = ok && peerOk && result == pf::VD_E_CLOSE;
    if (device != nullptr) device->Release();
    set->Close();
    set->Release();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  unsetenv("CUSTREL_VDI_DIR");
  if (!ok) state.SkipWithError("the transport failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
  // Set-up and connection are spread over the commands too: 0.5 seconds for 16,384 commands gives
  // about 30.5.
  state.counters["per_command_us"] =
      commands > 0 ? seconds * 1e6 / static_cast<double>(commands) : 0;
}
BENCHMARK(BM_DeviceTransport)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
