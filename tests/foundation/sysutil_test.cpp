/*
 * Checks the system helpers against the real hostname tool for computer names, and against the
 * platform layer's test controls, fake clock and fake volumes for the rest. The dialog tests
 * create a control, move data one way with an Update function, then read back the control or the
 * variable. The eject tests register a volume that records its calls and can fail at a chosen
 * step, while the clock adds up the time slept. Both the clock and the volume registry are
 * process-wide, so the fixture installs and clears them around each eject test.
 */
#include "foundation/sysutil.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "foundation/platform/clock.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/sysinfo.h"
#include "support/text_tools.h"

namespace pf = custrel::platform;

namespace {

std::string U8(const char16_t *s) { return pf::NameToHost(s != nullptr ? s : u""); }

// The first line that the hostname tool prints with the given options.
std::string HostnameTool(const std::string &options) {
  // Starting at -1 makes a run that never sets the exit code count as failed. The marker returned
  // then is not empty, because an empty answer to "-d" means that the host has no domain.
  int rc = -1;
  std::string out = custrel_test::RunWithInput("hostname " + options, "/dev/null", &rc);
  if (rc != 0) return "<failed>";
  return out.substr(0, out.find('\n'));
}

TEST(ComputerNames, AgreeWithTheHostnameTool) {
  const std::string shortName = HostnameTool("-s");
  // A NetBIOS name holds at most 15 characters and is upper case, so the expected value is cut and
  // raised from the short name. The cast to unsigned char matters because toupper is undefined for
  // negative values.
  std::string netbios = shortName.substr(0, 15);
  for (char &c : netbios) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string domain = HostnameTool("-d");

  EXPECT_EQ(U8(GetHostName()), HostnameTool(""));
  EXPECT_EQ(U8(GetNetworkComputerName(ComputerNameDnsHostname)), shortName);
  EXPECT_EQ(U8(GetNetworkComputerName(ComputerNamePhysicalDnsHostname)), shortName);
  EXPECT_EQ(U8(GetNetworkComputerName(ComputerNameDnsFullyQualified)), HostnameTool("-f"));
  EXPECT_EQ(U8(GetNetworkComputerName(ComputerNameNetBIOS)), netbios);
  // Without a domain the name falls back to the NetBIOS name.
  EXPECT_EQ(U8(GetNetworkComputerName(ComputerNameDnsDomain)), domain.empty() ? netbios : domain);
  // An unknown format falls back too.
  EXPECT_EQ(U8(GetNetworkComputerName(ComputerNameMax)), netbios);
}

TEST(ComputerNames, BufferSizeProtocol) {
  const std::string shortName = HostnameTool("-s");
  ASSERT_FALSE(shortName.empty());
  // The size means two things: a refused call reports the room needed with the terminating zero, a
  // successful one the length without it. For "web01" that is 6, then 5.
  DWORD size = 0;
  EXPECT_FALSE(pf::GetComputerNameExW(pf::kComputerNameDnsHostname, nullptr, &size));
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_MORE_DATA);
  EXPECT_EQ(size, shortName.size() + 1);
  std::u16string buffer(size, u'#');
  DWORD exact = size;
  ASSERT_TRUE(pf::GetComputerNameExW(pf::kComputerNameDnsHostname, buffer.data(), &exact));
  EXPECT_EQ(exact, shortName.size());
  EXPECT_EQ(U8(buffer.c_str()), shortName);
  // One unit less leaves room for the name but not for its zero. This function reports a different
  // error from the Ex one for a short buffer.
  DWORD tooSmall = size - 1;
  EXPECT_FALSE(pf::GetComputerNameW(buffer.data(), &tooSmall));
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_BUFFER_OVERFLOW);
  size = 64;
  EXPECT_FALSE(pf::GetComputerNameExW(9, buffer.data(), &size));
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_PARAMETER);
}

TEST(Wow64, NativeProcessIsNeverEmulated) {
  EXPECT_EQ(IsWow64(), 0);
  CWow64RedirectionDisabler disabler;
  EXPECT_EQ(disabler.IsDisabled(), 0);
  // The switch itself exists and reports success.
  void *old = &disabler;
  EXPECT_TRUE(pf::Wow64DisableWow64FsRedirection(&old));
  EXPECT_TRUE(pf::Wow64RevertWow64FsRedirection(old));
}

TEST(WaitCursor, ShowsTheWaitCursorForItsScope) {
  // The counter is compared with its value at the start, so the test does not depend on what it
  // was before.
  const int count = pf::CursorDisplayCount();
  EXPECT_EQ(pf::CurrentCursorId(), pf::IDC_ARROW);
  {
    KWaitCursor outer;
    EXPECT_EQ(pf::CurrentCursorId(), pf::IDC_WAIT);
    EXPECT_EQ(pf::CursorDisplayCount(), count + 1);
    {
      KWaitCursor inner;
      EXPECT_EQ(pf::CursorDisplayCount(), count + 2);
    }
    // The inner object takes back only its own step, so the outer one still holds the counter up.
    EXPECT_EQ(pf::CursorDisplayCount(), count + 1);
  }
  EXPECT_EQ(pf::CurrentCursorId(), pf::IDC_ARROW);
  EXPECT_EQ(pf::CursorDisplayCount(), count);
}

// A control for the length of a test.
class Control {
 public:
  explicit Control(const char16_t *text = u"") : handle_(pf::CreateTestControl(text)) {}
  ~Control() { pf::DestroyTestControl(handle_); }
  // The handle is destroyed in the destructor, so a copy would destroy the same control twice.
  Control(const Control &) = delete;
  Control &operator=(const Control &) = delete;
  HWND get() const { return handle_; }
  std::string text() const { return U8(pf::TestControlText(handle_).c_str()); }

 private:
  HWND handle_;
};

TEST(DialogControls, TextMovesBothWays) {
  const std::u16string longText(300, u'w');
  Control control(longText.c_str());
  KString text(u"old");
  // A first argument of 1 moves data from the control into the variable, and 0 moves it from the
  // variable to the control. The other Update functions follow the same rule.
  UpdateTextCtrl(1, control.get(), text);
  EXPECT_EQ(U8(text), std::string(300, 'w'));
  // The control was read with a buffer of its length + 100.
  std::vector<pf::ControlCall> calls = pf::TestControlCalls(control.get());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].kind, pf::ControlCall::GetText);
  EXPECT_EQ(calls[1].bufferSize, 400);

  text = u"new text";
  UpdateTextCtrl(0, control.get(), text);
  EXPECT_EQ(control.text(), "new text");

  // A null control does nothing.
  KString untouched(u"keep");
  UpdateTextCtrl(1, nullptr, untouched);
  EXPECT_EQ(U8(untouched), "keep");
  UpdateTextCtrl(0, nullptr, untouched);
}

TEST(DialogControls, Numbers) {
  struct Case {
    const char16_t *text;
    unsigned value;
  };
  // Parsing skips leading blanks and stops at the first character that is not a digit. Two rows
  // reach 4294967295 by different routes: "99999999999" is capped at the maximum, while "-1" wraps
  // around.
  const Case cases[] = {
      {u"12x", 12},
      {u"  42", 42},
      {u"", 0},
      {u"abc", 0},
      {u"+7", 7},
      {u"4294967295", 4294967295u},
      {u"99999999999", 4294967295u},
      {u"-1", 4294967295u},
  };
  for (const Case &c : cases) {
    Control control(c.text);
    // No row expects 5, so a result of 0 proves that the variable was written.
    unsigned value = 5;
    UpdateUINTCtrl(1, control.get(), value);
    EXPECT_EQ(value, c.value) << U8(c.text);
  }
  Control control;
  // This value is above the signed maximum of 2147483647; formatted as a signed number it would
  // come out as -294967296.
  unsigned value = 4000000000u;
  UpdateUINTCtrl(0, control.get(), value);
  EXPECT_EQ(control.text(), "4000000000");
  UpdateUINTCtrl(1, nullptr, value);
  EXPECT_EQ(value, 4000000000u);
}

TEST(DialogControls, CheckBox) {
  Control box;
  // Any value other than zero checks the box, and the return value is the variable unchanged, not
  // reduced to 1.
  int value = 7;
  EXPECT_EQ(UpdateCheckBox(0, box.get(), value), 7);
  EXPECT_EQ(pf::TestControlCheck(box.get()), pf::BST_CHECKED);
  value = 0;
  EXPECT_EQ(UpdateCheckBox(1, box.get(), value), 1);
  EXPECT_EQ(value, 1);
  value = 0;
  UpdateCheckBox(0, box.get(), value);
  EXPECT_EQ(pf::TestControlCheck(box.get()), pf::BST_UNCHECKED);
  value = 9;
  EXPECT_EQ(UpdateCheckBox(1, box.get(), value), 0);
  EXPECT_EQ(value, 0);
  // An indeterminate box counts as not checked.
  pf::SendMessageW(box.get(), pf::BM_SETCHECK, 2, 0);
  value = 9;
  EXPECT_EQ(UpdateCheckBox(1, box.get(), value), 0);
  std::vector<pf::ControlCall> calls = pf::TestControlCalls(box.get());
  ASSERT_FALSE(calls.empty());
  // The log goes back to the creation of the control, so entry 0 belongs to the first update: the
  // 7 was sent as BST_CHECKED, not as it stood.
  EXPECT_EQ(calls[0].message, pf::BM_SETCHECK);
  EXPECT_EQ(calls[0].wParam, static_cast<uintptr_t>(pf::BST_CHECKED));
  value = 3;
  // A null box returns 0 but leaves the variable at 3, so the return value alone does not tell
  // whether anything was read.
  EXPECT_EQ(UpdateCheckBox(1, nullptr, value), 0);
  EXPECT_EQ(value, 3);
}

TEST(DialogControls, ListText) {
  struct Case {
    const char16_t *text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {u"a\r\n\r\nb", {"a", "b"}},
      {u"a\r\nb\r\n", {"a", "b"}},
      {u"", {}},
      {u"\r\n\r\n", {}},
      {u"one line", {"one line"}},
      // Only "\r\n" ends a line.
      {u"x\ny\r\nz", {"x\ny", "z"}},
  };
  for (const Case &c : cases) {
    Control control(c.text);
    KStringArray lines;
    // Reading replaces the list, so this entry must be gone even when the control is empty.
    lines.Add(u"stale");
    UpdateListText(1, control.get(), lines);
    std::vector<std::string> got;
    for (int i = 0; i < lines.GetSize(); ++i) got.push_back(U8(lines.GetAt(i)));
    EXPECT_EQ(got, c.lines) << U8(c.text);
  }
  Control control;
  KStringArray lines;
  lines.Add(u"a");
  lines.Add(u"b");
  UpdateListText(0, control.get(), lines);
  // Each entry gets its own line end, the last one too; reading the text back drops the empty
  // piece after it.
  EXPECT_EQ(control.text(), "a\r\nb\r\n");
  KStringArray none;
  UpdateListText(0, control.get(), none);
  EXPECT_EQ(control.text(), "");
  UpdateListText(1, nullptr, lines);
  EXPECT_EQ(lines.GetSize(), 2);
}

class EjectDiskTest : public ::testing::Test {
 protected:
  void SetUp() override { pf::SetClock(&clock_); }
  void TearDown() override {
    // The clock is a member of the fixture and the volumes are locals of the tests, so the global
    // pointers to them must not outlive the test.
    pf::SetClock(nullptr);
    pf::RegisterFakeVolume(u'E', nullptr);
  }
  pf::FakeClock clock_;
};

TEST_F(EjectDiskTest, BadLettersTouchNoDevice) {
  pf::FakeVolume volume;
  pf::RegisterFakeVolume(u'E', &volume);
  // '@' and '[' are the neighbours of 'A' and 'Z' and catch a range check that is off by one. A
  // lower-case 'e' is refused even though volume E exists.
  for (char16_t letter : {u'e', u'1', u'@', u'[', u'\0', static_cast<char16_t>(0x00C9)}) {
    EXPECT_EQ(EjectDisk(letter), 0);
  }
  EXPECT_EQ(volume.opens, 0);
}

TEST_F(EjectDiskTest, NoSuchDevice) {
  pf::SetLastError(0);
  EXPECT_EQ(EjectDisk(u'F'), 0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_FILE_NOT_FOUND);
}

TEST_F(EjectDiskTest, EjectsThroughTheVolumeSteps) {
  pf::FakeVolume volume;
  // Three refusals and one success make four lock calls, with a wait of 500 ms after each refusal:
  // 3 * 500 = 1500.
  volume.lockFailures = 3;
  pf::RegisterFakeVolume(u'E', &volume);
  EXPECT_EQ(EjectDisk(u'E'), 1);
  const std::vector<DWORD> expected = {
      pf::FSCTL_LOCK_VOLUME,        pf::FSCTL_LOCK_VOLUME,     pf::FSCTL_LOCK_VOLUME,
      pf::FSCTL_LOCK_VOLUME,        pf::FSCTL_DISMOUNT_VOLUME, pf::IOCTL_STORAGE_MEDIA_REMOVAL,
      pf::IOCTL_STORAGE_EJECT_MEDIA};
  EXPECT_EQ(volume.calls, expected);
  // The single zero byte tells the drive not to prevent removal, which has to happen before the
  // eject request.
  EXPECT_EQ(volume.removalInput, std::vector<BYTE>{0});
  EXPECT_EQ(clock_.SleptMs(), 1500u);
  EXPECT_EQ(volume.opens, 1);
  EXPECT_EQ(volume.closes, 1);
}

TEST_F(EjectDiskTest, AFailedStepStopsTheEject) {
  struct Case {
    const char *what;
    int lockFailures;
    bool dismountOk, removalOk, ejectOk;
    size_t calls;
    uint64_t sleptMs;
  };
  // A volume that stays locked by open files is tried 20 times over about ten seconds.
  const Case cases[] = {
      {"lock", -1, true, true, true, 20, 9500},
      {"dismount", 0, false, true, true, 2, 0},
      {"removal", 0, true, false, true, 3, 0},
      {"eject", 0, true, true, false, 4, 0},
  };
  for (const Case &c : cases) {
    pf::FakeVolume volume;
    volume.lockFailures = c.lockFailures;
    volume.dismountOk = c.dismountOk;
    volume.removalOk = c.removalOk;
    volume.ejectOk = c.ejectOk;
    pf::RegisterFakeVolume(u'E', &volume);
    // The fixture's clock keeps adding up over the rows, so each row measures the difference.
    const uint64_t slept = clock_.SleptMs();
    EXPECT_EQ(EjectDisk(u'E'), 0) << c.what;
    EXPECT_EQ(volume.calls.size(), c.calls) << c.what;
    EXPECT_EQ(clock_.SleptMs() - slept, c.sleptMs) << c.what;
    EXPECT_EQ(volume.closes, 1) << c.what;
    // The volume goes out of scope at the end of this pass, so its registration has to end first.
    pf::RegisterFakeVolume(u'E', nullptr);
  }
}

}  // namespace
