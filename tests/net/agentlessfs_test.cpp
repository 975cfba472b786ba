// The agentless file system against the agent program of the build on a loopback address: the
// installation through the remote-host layer (the service, its files, its start), TLS with the
// agent's pinned certificate, reads of files of many sizes, the file sent whole with its open,
// listings and their 30-second cache on the fake clock, status, attributes, and the writes that
// are refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/filehandle.h"
#include "foundation/fileutil.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/stores/remotehost.h"
#include "foundation/platform/stores/services.h"
#include "net/agentless.h"
#include "support/mixed_data.h"
#include "support/test_stores.h"
#include "tests/net/agentless_support.h"

namespace pf = custrel::platform;
using namespace custrel_test;
using CComputerData = CAgentlessFileSystem::CComputerData;
using CComputerInfo = CAgentlessFileSystem::CComputerInfo;

namespace {

KString Wide(const std::string &text) { return AgentlessText(text); }
KString Engine(const std::string &host) { return EnginePath(host); }

// The fixture puts this name into m_Data. Tests that look up the agent's process, or plant another
// service in its place, must use the same name.
constexpr char kService[] = "CustrelAgentTest";

// SetUp only prepares the ground: a folder, stores, a key pair, a simulated remote host and a
// registered computer. No agent runs yet when a test body begins. The first access through the
// file layer installs and starts it, so a test that needs a running agent does a read first.
class AgentlessFsTest : public ::testing::Test {
 protected:
  // The order matters. The stores and settings must exist before pConfDB is written, the address
  // must be known before the certificate is made for it, and the computer must be complete before
  // the file system is registered.
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    UseOwnStores("agentlessfs", m_Dir.File("registry"));
    MakeSettings();
    pConfDB->SetValue(CComputerInfo::ENGINE_FOLDER_SETTING, Engine(CUSTREL_AGENT_FOLDER));
    m_Address = OwnLoopbackAddress();
    m_Port = FreePort();
    ASSERT_NE(m_Port, 0u);
    // This must leave agent.key and agent.crt in the folder, because m_Data names those two files
    // below.
    ASSERT_TRUE(MakeAgentKeyPair(m_Dir.path(), "agent", m_Address));
    std::filesystem::create_directories(m_Dir.File("root/share/sub"));
    std::filesystem::create_directories(m_Dir.File("engine"));
    pf::LocalRemoteHost host;
    host.user = u"CORP\\backup";
    host.password = u"pa55 word";
    // The agent takes its served folder from this variable, so the remote path "\\share\\a.txt" is
    // root/share/a.txt on the local disk. Tests prepare and check files there directly, behind the
    // agent's back.
    host.environment = {"CUSTREL_AGENT_ROOT=" + m_Dir.File("root")};
    ASSERT_TRUE(pf::AddLocalRemoteHost(Wide(m_Address), host));
    m_Data.Address = Wide(m_Address);
    m_Data.User = u"CORP\\backup";
    m_Data.Password = u"pa55 word";
    m_Data.Port = static_cast<int>(m_Port);
    m_Data.SSL = 1;
    m_Data.PrivateKeyFile = Engine(m_Dir.File("agent.key"));
    m_Data.CertificateFile = Engine(m_Dir.File("agent.crt"));
    m_Data.ServiceName = Wide(kService);
    m_Data.RemotePath = Engine(m_Dir.File("engine"));
    m_Data.IdleTimeout = 120;
    m_Data.LogFile = Engine(m_Dir.File("connection.log"));
    ASSERT_EQ(m_Data.IsValid(), 1);
    // The file layer keeps the file systems it was given: each test's computer has an address of
    // its own, so that none claims another's paths.
    m_Fs = new CAgentlessFileSystem;
    m_Fs->AddComputer(m_Data);
    ASSERT_EQ(CFileAPI::add_file_system(m_Fs), 1);
  }
  // GoogleTest calls this also when an assertion in SetUp failed, so it has to cope with a
  // half-built fixture.
  void TearDown() override {
    // The listing test's FakeClock is a local of the test body and is gone by now. Clearing the
    // pointer first keeps the calls below from asking a destroyed clock.
    pf::SetClock(nullptr);
    // The connection's log tells what went wrong.
    if (HasFailure()) std::cerr << ReadBytes(m_Dir.File("connection.log"));
    pf::RemoveLocalRemoteHost(Wide(m_Address));
    DeleteSettings();
    ReleaseOwnStores();
  }

  std::string Root() const { return "//" + m_Address + "\\share"; }
  KString Remote(const std::string &below) const { return Wide(Root() + below); }

  // The whole file read through the file layer in reads of the size.
  std::string ReadAll(const std::string &below, unsigned chunk, int *failed = nullptr) {
    // A caller tells an empty file from a failed one only by the flag, since both give an empty
    // string. The flag is set to 1 on failure and otherwise left alone, so it must start at 0.
    CFileHandle file = CFileAPI::open(Remote(below), CFileAPI::OPEN_RDONLY | CFileAPI::OPEN_BINARY,
                                      CFileAPI::SHARE_DENYNO, 0);
    if (file.IsFailed()) {
      if (failed != nullptr) *failed = 1;
      return std::string();
    }
    std::string out;
    std::vector<char> buffer(chunk);
    // A positive count is appended, 0 is the end and a negative count is an error. With chunk 4000
    // and full reads, 65537 bytes come as sixteen reads of 4000, one of 1537 and a last one of 0.
    for (;;) {
      const int n = CFileAPI::read(file, buffer.data(), chunk);
      if (n < 0 && failed != nullptr) *failed = 1;
      // An error in the middle also ends the loop, and the bytes read before it are still
      // returned.
      if (n <= 0) break;
      out.append(buffer.data(), static_cast<size_t>(n));
    }
    CFileAPI::close(file);
    return out;
  }

  // Declared first and so destroyed last: the folder outlives the other members, which hold paths
  // into it.
  TextTempFolder m_Dir{"agentlessfs"};
  std::string m_Address;
  unsigned m_Port = 0;
  CComputerData m_Data;
  // Kept so that tests can call remove_file and the attribute methods directly. The file layer
  // holds the same pointer after SetUp.
  CAgentlessFileSystem *m_Fs = nullptr;
};

TEST_F(AgentlessFsTest, InstallsTheAgentAndReadsFilesByteEqual) {
  // The list has the empty file, a single byte, both sides of 65536 and 10 MB. The last is
  // 10,485,760 bytes, which needs at least ten reads of 1 << 20.
  const size_t sizes[] = {0, 1, 4096, 5000, 65536, 65537, 10u << 20};
  for (size_t size : sizes)
    ASSERT_TRUE(WriteBytes(m_Dir.File("root/share/f" + std::to_string(size)),
                           MixedBytes(size, static_cast<unsigned>(size))));
  // The size doubles as the seed, so the files differ in content as well as length and an answer
  // from the wrong file would show.
  for (size_t size : sizes) {
    int failed = 0;
    const std::string got = ReadAll("\\f" + std::to_string(size), 1u << 20, &failed);
    EXPECT_EQ(failed, 0) << size;
    // Compared with == inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of
    // bytes.
    EXPECT_TRUE(got == MixedBytes(size, static_cast<unsigned>(size))) << size << ": " << got.size();
  }
  // Small reads of a file that is not sent whole.
  EXPECT_TRUE(ReadAll("\\f65537", 4000) == MixedBytes(65537, 65537));

  // The installation: the service runs the agent copied into the remote path, under the account
  // in the computer's form, with the four start arguments.
  EXPECT_TRUE(std::filesystem::exists(m_Dir.File("engine/custrel-agent")));
  // The word struct is needed, because the function stat hides the type of the same name.
  struct stat st {};
  ASSERT_EQ(::stat(m_Dir.File("engine/custrel-agent.conf").c_str(), &st), 0);
  // The mask 077 picks the rights of group and others: mode 0600 gives 0 and passes, mode 0640
  // gives 040 and fails.
  EXPECT_EQ(st.st_mode & 077, 0u);
  const std::string conf = ReadBytes(m_Dir.File("engine/custrel-agent.conf"));
  EXPECT_EQ(conf.find("pa55"), std::string::npos) << conf;
  // The account was given as "CORP\\backup"; the file holds it without the domain.
  EXPECT_NE(conf.find("USER=backup\n"), std::string::npos) << conf;
  EXPECT_NE(pf::LocalRemoteServiceProcess(Wide(m_Address), Wide(kService)), 0u);
  const std::vector<std::vector<std::u16string>> starts =
      pf::StartRequests(Wide(m_Address), Wide(kService));
  ASSERT_FALSE(starts.empty());
  // The last start is the one compared. Its second, third and fourth arguments are the address,
  // port and idle timeout that SetUp put into m_Data.
  EXPECT_EQ(starts.back(),
            (std::vector<std::u16string>{u"1", std::u16string(Wide(m_Address)),
                                         std::u16string(Wide(std::to_string(m_Port))), u"120"}));
}

// Readers of several files on one connection at once: each reply is read by its own request.
TEST_F(AgentlessFsTest, ConcurrentReadersEachGetTheirOwnFile) {
  // Lengths run from 300000 to 303000, seeds from 100 to 103 and read sizes from 7000 to 7300. A
  // reply handed to the wrong thread would therefore change bytes or length. The files are also
  // too long to come whole with their open, so the threads really send reads.
  constexpr int kReaders = 4;
  for (int i = 0; i < kReaders; ++i)
    ASSERT_TRUE(WriteBytes(m_Dir.File("root/share/r" + std::to_string(i)),
                           MixedBytes(300000 + 1000 * i, 100 + i)));
  std::vector<std::string> got(kReaders);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of a vector that is already at full size, so no lock
  // is needed. The index is captured by copy because the loop goes on changing it.
  for (int i = 0; i < kReaders; ++i)
    threads.emplace_back([&, i] { got[i] = ReadAll("\\r" + std::to_string(i), 7000 + 100 * i); });
  for (std::thread &t : threads) t.join();
  for (int i = 0; i < kReaders; ++i)
    EXPECT_TRUE(got[i] == MixedBytes(300000 + 1000 * i, 100 + i)) << i << ": " << got[i].size();
}

TEST_F(AgentlessFsTest, FileSentWithItsOpenNeedsNoRead) {
  const std::string data = MixedBytes(5000, 7);
  ASSERT_TRUE(WriteBytes(m_Dir.File("root/share/small.bin"), data));
  CFileHandle file =
      CFileAPI::open(Remote("\\small.bin"), CFileAPI::OPEN_RDONLY | CFileAPI::OPEN_BINARY,
                     CFileAPI::SHARE_DENYNO, 0);
  ASSERT_FALSE(file.IsFailed());
  // The agent goes: a READ would fail now.
  const DWORD pid = pf::LocalRemoteServiceProcess(Wide(m_Address), Wide(kService));
  ASSERT_NE(pid, 0u);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // The kill takes effect some time after the call returns, so this waits for the process to be
  // gone, at most 500 times 10 ms, or 5 seconds.
  for (int i = 0; i < 500 && pf::LocalRemoteServiceProcess(Wide(m_Address), Wide(kService)) != 0;
       ++i)
    usleep(10000);
  std::vector<char> buffer(4096);
  // The 5000 bytes must now come from what the open brought: 4096, then the remaining 904, then 0
  // for the end.
  EXPECT_EQ(CFileAPI::read(file, buffer.data(), 4096), 4096);
  std::string got(buffer.data(), 4096);
  EXPECT_EQ(CFileAPI::read(file, buffer.data(), 4096), 904);
  got.append(buffer.data(), 904);
  EXPECT_EQ(CFileAPI::read(file, buffer.data(), 4096), 0);
  EXPECT_TRUE(got == data);
  EXPECT_EQ(CFileAPI::close(file), 0);
}

TEST_F(AgentlessFsTest, EmptyFileGivesItsEndAtOnce) {
  ASSERT_TRUE(WriteBytes(m_Dir.File("root/share/empty"), ""));
  CFileHandle file = CFileAPI::open(
      Remote("\\empty"), CFileAPI::OPEN_RDONLY | CFileAPI::OPEN_BINARY, CFileAPI::SHARE_DENYNO, 0);
  ASSERT_FALSE(file.IsFailed());
  char c;
  // The very first read must give 0, the end of the file, and not -1.
  EXPECT_EQ(CFileAPI::read(file, &c, 1), 0);
  EXPECT_EQ(CFileAPI::close(file), 0);
}

// The scan's callback. The context is the set to fill; a set makes the checks independent of the
// order in which names arrive. It only adds, so callers clear the set between scans.
int Collect(const CFileSearcher::CFileInfo &info, void *context) {
  static_cast<std::set<std::string> *>(context)->insert(NarrowText(info.Name));
  return 1;
}

TEST_F(AgentlessFsTest, ListingsAndTheirCache) {
  ASSERT_TRUE(WriteBytes(m_Dir.File("root/share/a.txt"), "a"));
  ASSERT_TRUE(WriteBytes(m_Dir.File("root/share/b.dat"), "bb"));
  ASSERT_TRUE(WriteBytes(m_Dir.File("root/share/sub/c.txt"), "ccc"));
  std::set<std::string> names;
  // The 1 makes the scan go down into folders, which is why sub\\c.txt is expected here. The later
  // scans pass 0 and stay in the top folder.
  ASSERT_EQ(ScanDirectory(Remote(""), u"*", 1, &Collect, &names), 1);
  const std::string r = Root();
  EXPECT_EQ(names,
            (std::set<std::string>{r + "\\a.txt", r + "\\b.dat", r + "\\sub", r + "\\sub\\c.txt"}));
  _stat64 st{};
  ASSERT_EQ(CFileAPI::stat(Remote("\\b.dat"), &st), 0);
  EXPECT_EQ(st.st_size, 2);
  EXPECT_EQ(CFileAPI::stat(Remote("\\missing"), &st), -1);

  // From here on the fake clock: a listing holds for 30 seconds and lapses after 31.
  pf::FakeClock clock(int64_t{1800000000} * 10000000);
  pf::SetClock(&clock);
  KStringArray masks;
  masks.Add(u"*.txt");
  names.clear();
  ASSERT_EQ(ScanDirectory(Remote(""), masks, 0, &Collect, &names), 1);
  EXPECT_EQ(names, (std::set<std::string>{r + "\\a.txt"}));
  ASSERT_TRUE(WriteBytes(m_Dir.File("root/share/new.txt"), "n"));
  // The new file was written straight to disk, so only a fresh listing can show it. At exactly 30
  // seconds the old listing must still be given.
  clock.Advance(30000);
  names.clear();
  ASSERT_EQ(ScanDirectory(Remote(""), masks, 0, &Collect, &names), 1);
  EXPECT_EQ(names, (std::set<std::string>{r + "\\a.txt"}));
  // Now 31 seconds have passed since the listing was fetched. The scan at 30 seconds must not have
  // renewed its life, or new.txt would still be hidden.
  clock.Advance(1000);
  names.clear();
  ASSERT_EQ(ScanDirectory(Remote(""), masks, 0, &Collect, &names), 1);
  EXPECT_EQ(names, (std::set<std::string>{r + "\\a.txt", r + "\\new.txt"}));
}

TEST_F(AgentlessFsTest, WritesAreRefusedAttributesAreSet) {
  ASSERT_TRUE(WriteBytes(m_Dir.File("root/share/keep.txt"), "keep"));
  // Truncation is asked for on purpose: had the open reached the disk, the content check further
  // down would find the file empty.
  EXPECT_TRUE(CFileAPI::open(Remote("\\keep.txt"),
                             CFileAPI::OPEN_WRONLY | CFileAPI::OPEN_BINARY | CFileAPI::OPEN_TRUNC,
                             CFileAPI::SHARE_DENYNO, 0)
                  .IsFailed());
  EXPECT_TRUE(CFileAPI::open(Remote("\\made.txt"),
                             CFileAPI::OPEN_WRONLY | CFileAPI::OPEN_CREAT | CFileAPI::OPEN_BINARY,
                             CFileAPI::SHARE_DENYNO, 0)
                  .IsFailed());
  // A failed handle alone would not prove that nothing was created, so the disk is asked.
  EXPECT_FALSE(std::filesystem::exists(m_Dir.File("root/share/made.txt")));
  CFileHandle file =
      CFileAPI::open(Remote("\\keep.txt"), CFileAPI::OPEN_RDONLY | CFileAPI::OPEN_BINARY,
                     CFileAPI::SHARE_DENYNO, 0);
  ASSERT_FALSE(file.IsFailed());
  // Cleared first, so that the value 1 (EPERM on Linux) can only come from the write below.
  errno = 0;
  EXPECT_EQ(CFileAPI::write(file, "x", 1), -1);
  EXPECT_EQ(errno, 1);
  CFileAPI::close(file);
  EXPECT_EQ(m_Fs->remove_file(Remote("\\keep.txt")), -1);
  EXPECT_EQ(ReadBytes(m_Dir.File("root/share/keep.txt")), "keep");

  // Paths that leave the served folder are refused by the agent.
  int failed = 0;
  // From root/share the two steps up lead to the test folder, where the fixture keeps its registry
  // store. The path thus aims outside root, the folder that the agent serves.
  ReadAll("\\..\\..\\registry", 4096, &failed);
  EXPECT_EQ(failed, 1);

  const DWORD before = m_Fs->get_file_attributes(Remote("\\keep.txt"));
  ASSERT_NE(before, CFileAPI::BAD_FILE_ATTR);
  // Bit 1 is the read-only attribute of Windows. It is added to the attributes just read so that
  // the others are passed back unchanged.
  EXPECT_EQ(m_Fs->set_file_attributes(Remote("\\keep.txt"), before | 1u), 1);
  EXPECT_EQ(m_Fs->get_file_attributes(Remote("\\keep.txt")) & 1u, 1u);
  EXPECT_EQ(m_Fs->get_file_attributes(Remote("\\missing")), CFileAPI::BAD_FILE_ATTR);
}

TEST_F(AgentlessFsTest, SeekReadsAtTheNewPosition) {
  const std::string data = MixedBytes(200000, 3);
  ASSERT_TRUE(WriteBytes(m_Dir.File("root/share/big.bin"), data));
  CFileHandle file =
      CFileAPI::open(Remote("\\big.bin"), CFileAPI::OPEN_RDONLY | CFileAPI::OPEN_BINARY,
                     CFileAPI::SHARE_DENYNO, 0);
  ASSERT_FALSE(file.IsFailed());
  // Origin 0 counts from the start of the file, and the result is the new position. A read that
  // ignored the seek would give the first 100 bytes and fail the comparison below.
  EXPECT_EQ(CFileAPI::seek(file, 150000, 0), 150000);
  std::vector<char> buffer(100);
  ASSERT_EQ(CFileAPI::read(file, buffer.data(), 100), 100);
  EXPECT_EQ(std::string(buffer.data(), 100), data.substr(150000, 100));
  CFileAPI::close(file);
}

TEST_F(AgentlessFsTest, AnAgentWithAnotherCertificateIsRefused) {
  ASSERT_TRUE(WriteBytes(m_Dir.File("root/share/a.txt"), "a"));
  ASSERT_EQ(ReadAll("\\a.txt", 100), "a");  // the agent runs with its own key pair
  ASSERT_TRUE(MakeAgentKeyPair(m_Dir.path(), "other", m_Address));
  // A copy is changed, so m_Data and the running agent keep the first pair. The client now pins
  // other.crt while the agent still presents agent.crt.
  CComputerData other = m_Data;
  other.CertificateFile = Engine(m_Dir.File("other.crt"));
  other.PrivateKeyFile = Engine(m_Dir.File("other.key"));
  // A CComputerInfo of its own opens a new connection; going through m_Fs could reuse the one that
  // the read above set up.
  CComputerInfo computer(other);
  EXPECT_EQ(computer.Request(KString(u"STAT ") + Remote("\\a.txt"), nullptr, 0), 0);
  EXPECT_EQ(computer.GetErrorText(), KString(u"Cannot establish secure connection."));
  // The running agent was left as it was.
  EXPECT_EQ(ReadAll("\\a.txt", 100), "a");
}

TEST_F(AgentlessFsTest, WrongPasswordIsRefusedByTheAgent) {
  ASSERT_TRUE(WriteBytes(m_Dir.File("root/share/a.txt"), "a"));
  ASSERT_EQ(ReadAll("\\a.txt", 100), "a");
  CComputerData other = m_Data;
  // Only the password differs. The pinned certificate still matches, so TLS succeeds and the
  // refusal comes from the login.
  other.Password = u"wrong";
  CComputerInfo computer(other);
  EXPECT_EQ(computer.Request(KString(u"STAT ") + Remote("\\a.txt"), nullptr, 0), 0);
  EXPECT_NE(NarrowText(computer.GetErrorText()).find("Login failed"), std::string::npos)
      << NarrowText(computer.GetErrorText());
}

TEST_F(AgentlessFsTest, AForeignServiceOfTheNameIsLeftAlone) {
  // A service of the configured name that runs another program is not removed.
  SC_HANDLE manager = pf::OpenSCManagerW(Wide(m_Address), nullptr, SC_MANAGER_ALL_ACCESS);
  // The service manager may refuse a caller without a session on the host. In that case one is
  // opened through IPC$ with the host's own account, and the manager is asked again.
  if (manager == nullptr) {
    pf::NETRESOURCEW resource{};
    KString ipc = Wide("\\\\" + m_Address + "\\IPC$");
    // lpRemoteName wants a writable pointer, so the string lends its buffer until ReleaseBuffer,
    // which must wait until the connection call is done.
    resource.lpRemoteName = ipc.GetBuffer(ipc.GetLength());
    pf::WNetAddConnection2W(&resource, u"pa55 word", u"CORP\\backup", 0);
    ipc.ReleaseBuffer();
    manager = pf::OpenSCManagerW(Wide(m_Address), nullptr, SC_MANAGER_ALL_ACCESS);
  }
  ASSERT_NE(manager, nullptr);
  // This works only while the name is still free, so it must come before the first access through
  // the file layer.
  SC_HANDLE service =
      pf::CreateServiceW(manager, Wide(kService), Wide(kService), SERVICE_ALL_ACCESS,
                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                         u"C:\\other\\program.exe", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  pf::CloseServiceHandle(service);
  int failed = 0;
  ReadAll("\\a.txt", 100, &failed);
  EXPECT_EQ(failed, 1);
  // The installation must stop before it copies anything, not merely fail to start the service.
  EXPECT_FALSE(std::filesystem::exists(m_Dir.File("engine/custrel-agent")));
  // Opening the service by name succeeds only if it still exists.
  SC_HANDLE kept = pf::OpenServiceW(manager, Wide(kService), SERVICE_QUERY_CONFIG);
  EXPECT_NE(kept, nullptr);
  if (kept != nullptr) pf::CloseServiceHandle(kept);
  pf::CloseServiceHandle(manager);
}

}  // namespace
