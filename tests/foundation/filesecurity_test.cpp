/*
 * Checks how access lists are built from entries and attached to files. Entries gathered in a CACL
 * become a binary list when Build runs; SetDACL then keeps that list in an extended attribute and
 * adjusts the mode bits of others. Results are read back by separate means: python3 decodes the
 * list and the attribute, and std::filesystem reports the mode. Build has to succeed before a CACL
 * is handed to SetDACL, since until then it converts to a null list.
 */
#include "foundation/filesecurity.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/fileapi.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/stores/acl.h"
#include "foundation/security.h"
#include "tests/support/text_tools.h"

namespace pf = custrel::platform;

namespace {

// Widens byte by byte, so the text must be ASCII.
std::u16string U16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

using custrel_test::HexBytes;

// The command's output, marked when it fails.
std::string Run(const std::string &command) {
  // The added mark makes an exact comparison fail even when the command printed plausible output
  // before its error.
  int rc = 0;
  std::string out = custrel_test::RunCommand(command, &rc);
  if (rc != 0) out += "(failed)";
  return out;
}

// python3 reads a list in its published layout and describes every entry:
// "<revision> <size> <count>" then "; <type> <flags> <mask> S-R-A-S..." per entry.
std::string Describe(const ACL *acl) {
  // Sizes follow from the layout: 8 bytes of list header, then per entry 8 bytes plus a SID of 8 +
  // 4 * n. One entry for S-1-1-0 gives 8 + 8 + 12 = 28. The script sits inside double quotes in
  // the shell command, so it must use single quotes itself.
  static const char script[] =
      "import struct,sys\n"
      "b=bytes.fromhex(sys.argv[1])\n"
      "rev,z1,size,count,z2=struct.unpack_from('<BBHHH',b,0)\n"
      "assert z1==0 and z2==0 and size==len(b)\n"
      "out=['%d %d %d'%(rev,size,count)]\n"
      "o=8\n"
      "for i in range(count):\n"
      "  t,f,asize,mask=struct.unpack_from('<BBHI',b,o)\n"
      "  s=b[o+8:o+asize]\n"
      "  n=s[1]\n"
      "  assert len(s)==8+4*n\n"
      "  subs=struct.unpack_from('<%dI'%n,s,8)\n"
      "  out.append('%d %d %s S-%d-%d%s'%(t,f,hex(mask),s[0],int.from_bytes(s[2:8],'big'),"
      "''.join('-%d'%x for x in subs)))\n"
      "  o+=asize\n"
      "assert o==size\n"
      "print('; '.join(out))\n";
  return Run("python3 -c \"" + std::string(script) + "\" " + HexBytes(acl, acl->AclSize));
}

// The list kept with a file, as python3 reads the extended attribute ("" when there is none).
std::string StoredList(const std::string &path) {
  // A missing attribute prints an empty line, so callers compare with a lone newline.
  return Run("python3 -c \"import os,sys\ntry:\n  print(os.getxattr(sys.argv[1],'" +
             std::string(pf::kDaclAttributeName) + "').hex())\nexcept OSError:\n  print('')\" '" +
             path + "'");
}

namespace fs = std::filesystem;

// The mask covers 07777, so the set-user-ID bit is reported as well.
unsigned ModeOf(const std::string &path) {
  return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask);
}

bool SetMode(const std::string &path, unsigned mode) {
  std::error_code error;
  fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace, error);
  return !error;
}

// Fails if the folder already exists. The mode is set separately because the umask would cut the
// mode given at creation.
bool MakeFolder(const std::string &path, unsigned mode) {
  std::error_code error;
  return fs::create_directory(path, error) && SetMode(path, mode);
}

// Fills the inherited m_Sid with S-1-5-32-544, the built-in administrators group. The count 2
// means that just 32 and 544 are used and the trailing zeros are ignored.
class AdminsSid : public CFileSecuritySetter::CSID {
 public:
  AdminsSid() {
    const SID_IDENTIFIER_AUTHORITY nt = {{0, 0, 0, 0, 0, 5}};
    pf::AllocateAndInitializeSid(&nt, 2, 32, 544, 0, 0, 0, 0, 0, 0, &m_Sid);
  }
};

TEST(FileSecuritySetter, BuildWithoutEntries) {
  CFileSecuritySetter::CACL acl;
  // With nothing added, Build reports an error and the list stays null, which SetDACL refuses.
  EXPECT_EQ(acl.Build(), 160u);
  EXPECT_EQ(static_cast<ACL *>(acl), nullptr);
}

// The farm backup's request: all rights for Everyone on its work folder, inherited by
// sub-folders. Everyone gets what the folder is for, never the rights over its permissions, and
// the folder never becomes writable by others.
TEST(FileSecuritySetter, AllRightsForEveryoneOnAWorkFolder) {
  custrel_test::TextTempFolder tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string folder = tmp.File("work");
  // Others start with no rights, so the 5 in the later 0755 can come from nothing but the list.
  ASSERT_TRUE(MakeFolder(folder, 0750));

  CFileSecuritySetter::CEveryOneSID everyone;
  ASSERT_NE(static_cast<void *>(everyone), nullptr);
  CFileSecuritySetter::CACL acl;
  // All bits are asked for, but 0x1301bf is stored. Compared with full file access, 0x1f01ff, it
  // lacks 0x40 (delete child), 0x40000 (change permissions) and 0x80000 (take ownership). The flag
  // 2 in the expected text is inheritance by sub-folders.
  acl.AddAccess(0xFFFFFFFF, SET_ACCESS, SUB_CONTAINERS_ONLY_INHERIT, TRUSTEE_IS_SID,
                TRUSTEE_IS_WELL_KNOWN_GROUP, everyone);
  ASSERT_EQ(acl.Build(), 0u);
  const ACL *built = acl;
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(Describe(built), "2 28 1; 0 2 0x1301bf S-1-1-0\n");

  ASSERT_EQ(CFileSecuritySetter::SetDACL(U16(folder).c_str(), acl), 1);
  EXPECT_EQ(StoredList(folder), HexBytes(built, built->AclSize) + "\n");
  EXPECT_EQ(ModeOf(folder), 0755u);  // others may list and enter, not write

  // The list travels with the file layer's security streams.
  const std::string copy = tmp.File("copy");
  ASSERT_TRUE(MakeFolder(copy, 0700));
  // The copy starts without a list, so finding the same bytes there proves that the attribute was
  // carried over.
  EXPECT_EQ(CFileAPI::CopyFileSecurity(U16(folder).c_str(), U16(copy).c_str()), 1);
  EXPECT_EQ(StoredList(copy), HexBytes(built, built->AclSize) + "\n");
}

TEST(FileSecuritySetter, OnlyRequestsForAllRightsByEveryoneAreNarrowed) {
  CFileSecuritySetter::CEveryOneSID everyone;
  AdminsSid admins;
  char16_t name[] = u"EVERYONE";
  struct Case {
    DWORD permissions;
    ACCESS_MODE mode;
    bool byName;
    bool forAdmins;
    // Both spellings of full access shrink to 0x1301bf, whether Everyone is given by name or by
    // SID. A read grant, a denial and a grant to administrators keep their masks; narrowing the
    // denial would leave some rights undenied.
    const char *expected;
  } cases[] = {
      {GENERIC_ALL, GRANT_ACCESS, true, false, "2 28 1; 0 0 0x1301bf S-1-1-0\n"},
      {0x001F01FF, SET_ACCESS, false, false, "2 28 1; 0 0 0x1301bf S-1-1-0\n"},
      {GENERIC_READ, GRANT_ACCESS, false, false, "2 28 1; 0 0 0x80000000 S-1-1-0\n"},
      {0xFFFFFFFF, DENY_ACCESS, false, false, "2 28 1; 1 0 0xffffffff S-1-1-0\n"},
      {0xFFFFFFFF, SET_ACCESS, false, true, "2 32 1; 0 0 0xffffffff S-1-5-32-544\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    CFileSecuritySetter::CACL acl;
    // The pointer must agree with the trustee form passed below: text for TRUSTEE_IS_NAME, a SID
    // for TRUSTEE_IS_SID.
    void *trustee = c.forAdmins ? static_cast<void *>(admins)
                    : c.byName  ? static_cast<void *>(name)
                                : static_cast<void *>(everyone);
    acl.AddAccess(c.permissions, c.mode, NO_INHERITANCE,
                  c.byName ? TRUSTEE_IS_NAME : TRUSTEE_IS_SID, TRUSTEE_IS_WELL_KNOWN_GROUP,
                  trustee);
    ASSERT_EQ(acl.Build(), 0u);
    EXPECT_EQ(Describe(acl), c.expected);
  }
}

TEST(FileSecuritySetter, EntriesInOneList) {
  CFileSecuritySetter::CEveryOneSID everyone;
  AdminsSid admins;
  {
    // Denying entries come first; granting twice to one trustee merges; a set entry replaces
    // what the trustee had; a rebuilt list replaces the first one.
    CFileSecuritySetter::CACL acl;
    // The two grants merge into 0x1 | 0x2 = 0x3. The denial moves to the front although it is
    // added third. The size is 8 + 20 + 24 + 20 = 72, as the administrators' SID has one more
    // sub-authority than Everyone's.
    acl.AddAccess(0x1, GRANT_ACCESS, NO_INHERITANCE, TRUSTEE_IS_SID, TRUSTEE_IS_GROUP, admins);
    acl.AddAccess(0x2, GRANT_ACCESS, NO_INHERITANCE, TRUSTEE_IS_SID, TRUSTEE_IS_GROUP, admins);
    acl.AddAccess(0x4, DENY_ACCESS, OBJECT_INHERIT_ACE, TRUSTEE_IS_SID, TRUSTEE_IS_GROUP, everyone);
    acl.AddAccess(0x20, GRANT_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT, TRUSTEE_IS_SID,
                  TRUSTEE_IS_GROUP, everyone);
    ASSERT_EQ(acl.Build(), 0u);
    EXPECT_EQ(Describe(acl), "2 72 3; 1 1 0x4 S-1-1-0; 0 0 0x3 S-1-5-32-544; 0 3 0x20 S-1-1-0\n");
    // Setting 0x8 discards both the denial 0x4 and the grant 0x20 of Everyone, and revoking
    // removes the administrators' 0x3. One entry of 20 bytes remains, 28 in total.
    acl.AddAccess(0x8, SET_ACCESS, NO_INHERITANCE, TRUSTEE_IS_SID, TRUSTEE_IS_GROUP, everyone);
    acl.AddAccess(0, REVOKE_ACCESS, NO_INHERITANCE, TRUSTEE_IS_SID, TRUSTEE_IS_GROUP, admins);
    ASSERT_EQ(acl.Build(), 0u);
    EXPECT_EQ(Describe(acl), "2 28 1; 0 0 0x8 S-1-1-0\n");
  }
  // Entries that cannot be built: the list stays null.
  char16_t unknown[] = u"nobody-here";
  // The count 1 fits the 12 bytes (8 + 4), so the revision 7 is what makes this SID invalid; valid
  // ones have revision 1.
  BYTE badSid[12] = {7, 1};
  struct Case {
    TRUSTEE_FORM form;
    void *trustee;
    ACCESS_MODE mode;
    DWORD inheritance;
    DWORD error;
  } cases[] = {
      {TRUSTEE_IS_NAME, unknown, GRANT_ACCESS, 0, pf::ERROR_NONE_MAPPED},
      {TRUSTEE_IS_SID, badSid, GRANT_ACCESS, 0, pf::ERROR_INVALID_SID},
      {TRUSTEE_IS_SID, nullptr, GRANT_ACCESS, 0, pf::ERROR_INVALID_PARAMETER},
      {TRUSTEE_IS_OBJECTS_AND_SID, everyone, GRANT_ACCESS, 0, pf::ERROR_INVALID_PARAMETER},
      {TRUSTEE_IS_SID, everyone, SET_AUDIT_SUCCESS, 0, pf::ERROR_INVALID_PARAMETER},
      {TRUSTEE_IS_SID, everyone, GRANT_ACCESS, 0x10, pf::ERROR_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    // A new CACL per case keeps one bad entry from spoiling the next.
    CFileSecuritySetter::CACL acl;
    acl.AddAccess(1, c.mode, c.inheritance, c.form, TRUSTEE_IS_UNKNOWN, c.trustee);
    EXPECT_EQ(acl.Build(), c.error);
    EXPECT_EQ(static_cast<ACL *>(acl), nullptr);
  }
}

// The mode bits of others follow what the list gives Everyone on the file itself: read and
// execute only, whatever the list grants.
TEST(FileSecuritySetter, ModeOfOthersFollowsTheList) {
  custrel_test::TextTempFolder tmp;
  ASSERT_TRUE(tmp.ok());
  CFileSecuritySetter::CEveryOneSID everyone;
  AdminsSid admins;
  // The trustee structure has a single text pointer field, which carries the SID when the form is
  // TRUSTEE_IS_SID; hence the cast through void.
  auto *world = static_cast<char16_t *>(static_cast<void *>(everyone));
  auto *other = static_cast<char16_t *>(static_cast<void *>(admins));
  auto entry = [](DWORD mask, ACCESS_MODE mode, DWORD inheritance, char16_t *sid) {
    return EXPLICIT_ACCESS_W{mask,
                             mode,
                             inheritance,
                             {nullptr, NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_SID, TRUSTEE_IS_GROUP, sid}};
  };
  struct Case {
    std::vector<EXPLICIT_ACCESS_W> entries;
    // The last digit is what changes: full access gives 5, read 4, execute (0x20) 1. Denying 0x1
    // takes read away from full access and leaves 1. An inherit-only entry does not apply to the
    // file itself, and a grant to administrators says nothing about Everyone, so both give 0.
    unsigned expected;  // from 0777
  } cases[] = {
      {{entry(GENERIC_ALL, GRANT_ACCESS, 0, world)}, 0775},
      {{entry(0xFFFFFFFF, GRANT_ACCESS, 0, world)}, 0775},
      {{entry(0x2 | 0x4 | 0x100, GRANT_ACCESS, 0, world)}, 0770},  // write rights only
      {{entry(GENERIC_READ, GRANT_ACCESS, 0, world)}, 0774},
      {{entry(0x20, GRANT_ACCESS, 0, world)}, 0771},
      {{entry(0x1, DENY_ACCESS, 0, world), entry(GENERIC_ALL, GRANT_ACCESS, 0, world)}, 0771},
      {{entry(GENERIC_ALL, GRANT_ACCESS, INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE, world)}, 0770},
      {{entry(GENERIC_ALL, GRANT_ACCESS, 0, other)}, 0770},
  };
  const std::string file = tmp.File("f");
  ASSERT_TRUE(custrel_test::WriteBytes(file, "x"));
  int index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(index++);
    ACL *acl = nullptr;
    ASSERT_EQ(
        pf::SetEntriesInAclW(static_cast<ULONG>(c.entries.size()), c.entries.data(), nullptr, &acl),
        0u);
    // The file is shared by the cases, so its mode is reset each time. The extra 04000 shows that
    // bits outside those of others survive.
    ASSERT_TRUE(SetMode(file, 04777));
    EXPECT_EQ(
        pf::SetNamedSecurityInfoW(U16(file).c_str(), pf::SE_FILE_OBJECT,
                                  pf::DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr),
        0u);
    EXPECT_EQ(ModeOf(file), c.expected | 04000);
    EXPECT_EQ(StoredList(file), HexBytes(acl, acl->AclSize) + "\n");
    // The caller owns the list that SetEntriesInAclW allocates.
    pf::LocalFree(acl);
  }
}

TEST(FileSecuritySetter, SetDaclFailures) {
  custrel_test::TextTempFolder tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string file = tmp.File("f");
  ASSERT_TRUE(custrel_test::WriteBytes(file, "x"));
  ASSERT_TRUE(SetMode(file, 0640));

  // A null list would let everybody do everything: refused, nothing changes.
  EXPECT_EQ(CFileSecuritySetter::SetDACL(U16(file).c_str(), nullptr), 0);
  // The error is read straight after the failing call, before another call can overwrite it.
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(StoredList(file), "\n");
  EXPECT_EQ(ModeOf(file), 0640u);

  CFileSecuritySetter::CEveryOneSID everyone;
  CFileSecuritySetter::CACL acl;
  acl.AddAccess(GENERIC_READ, SET_ACCESS, NO_INHERITANCE, TRUSTEE_IS_SID,
                TRUSTEE_IS_WELL_KNOWN_GROUP, everyone);
  ASSERT_EQ(acl.Build(), 0u);
  EXPECT_EQ(CFileSecuritySetter::SetDACL(U16(tmp.File("missing")).c_str(), acl), 0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_FILE_NOT_FOUND);

  // A damaged list is refused before the file is touched.
  ACL *list = acl;
  list->AceCount = 2;
  EXPECT_EQ(CFileSecuritySetter::SetDACL(U16(file).c_str(), acl), 0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_ACL);
  EXPECT_EQ(StoredList(file), "\n");
  list->AceCount = 1;
  EXPECT_EQ(CFileSecuritySetter::SetDACL(U16(file).c_str(), acl), 1);
  EXPECT_EQ(ModeOf(file), 0644u);
}

}  // namespace
