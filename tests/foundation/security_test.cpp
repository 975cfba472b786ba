/*
 * Checks the security descriptors, SIDs and access lists of the platform layer from two sides:
 * through the layer's own calls, and by handing the raw list bytes to a python3 process, so an
 * error shared by writer and reader still shows. A descriptor lives on the stack and only points
 * at its list; lists and SIDs are freed by hand. The damage test changes one list step by step, so
 * its checks depend on their order.
 */
#include "foundation/platform/security.h"
#include "foundation/security.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/text_tools.h"

namespace pf = custrel::platform;

namespace {

using custrel_test::HexBytes;

// python3 reads the list as the published layout describes it and prints the entry as text:
// "<acl revision> <size> <count> <ace type> <ace flags> <ace size> <mask> S-R-A-S...".
std::string DescribeAclWithPython(const ACL *acl) {
  // The '<' formats switch off padding, so offsets are exact: 8 bytes of list header, then 4 of
  // entry header and 4 of mask, which puts the SID at 16. The authority is read big-endian, unlike
  // the other numbers.
  const std::string script =
      "import struct,sys\n"
      "b=bytes.fromhex(sys.argv[1])\n"
      "rev,z1,size,count,z2=struct.unpack_from('<BBHHH',b,0)\n"
      "assert z1==0 and z2==0 and size==len(b) and count==1\n"
      "t,f,asize,mask=struct.unpack_from('<BBHI',b,8)\n"
      "s=b[16:8+asize]\n"
      "srev,n=s[0],s[1]\n"
      "auth=int.from_bytes(s[2:8],'big')\n"
      "subs=struct.unpack_from('<%dI'%n,s,8)\n"
      "assert len(s)==8+4*n\n"
      "print(rev,size,count,t,f,asize,hex(mask),'S-%d-%d'%(srev,auth)+''.join('-%d'%x for x in "
      "subs))\n";
  // Passing the script through the environment keeps the shell from interpreting its quotes and
  // parentheses, since an expanded variable is not parsed again.
  std::string command = "python3 -c \"$CUSTREL_PY\" " + HexBytes(acl, acl->AclSize);
  ::setenv("CUSTREL_PY", script.c_str(), 1);
  int status = 0;
  std::string out = custrel_test::RunCommand(command, &status);
  ::unsetenv("CUSTREL_PY");
  // A failed assert in the script prints nothing to stdout, so the suffix tells the reader of the
  // test output why the text differs.
  if (status != 0) out += " (python3 failed)";
  return out;
}

TEST(Security, RestrictedDescriptorGivesTheMaskToEveryone) {
  SECURITY_DESCRIPTOR descriptor;
  ACL *acl = BuildRestrictedSD(&descriptor, GENERIC_ALL);
  ASSERT_NE(acl, nullptr);
  EXPECT_EQ(descriptor.Revision, 1);
  EXPECT_EQ(descriptor.Control, SE_DACL_PRESENT);
  EXPECT_EQ(descriptor.Dacl, acl);
  EXPECT_EQ(descriptor.Owner, nullptr);
  EXPECT_EQ(descriptor.Group, nullptr);
  EXPECT_EQ(descriptor.Sacl, nullptr);
  // Size 28 is the 8-byte header plus one entry of 20: 4 of header, 4 of mask and a 12-byte SID.
  EXPECT_EQ(DescribeAclWithPython(acl), "2 28 1 0 0 20 0x10000000 S-1-1-0\n");
  EXPECT_TRUE(pf::IsValidAcl(acl));
  EXPECT_EQ(pf::AccessAllowedToWorld(&descriptor), GENERIC_ALL);

  // The outputs start with the opposite of what is expected, so a call that leaves them unwritten
  // is noticed.
  BOOL present = FALSE, defaulted = TRUE;
  ACL *found = nullptr;
  ASSERT_TRUE(pf::GetSecurityDescriptorDacl(&descriptor, &present, &found, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_FALSE(defaulted);
  EXPECT_EQ(found, acl);
  pf::FreeAcl(acl);

  EXPECT_EQ(BuildRestrictedSD(nullptr, GENERIC_ALL), nullptr);
}

TEST(Security, SidBytes) {
  SID *sid = nullptr;
  const SID_IDENTIFIER_AUTHORITY nt = {{0, 0, 0, 0, 0, 5}};
  ASSERT_TRUE(pf::AllocateAndInitializeSid(&nt, 2, 32, 544, 0, 0, 0, 0, 0, 0, &sid));
  EXPECT_EQ(pf::GetLengthSid(sid), 16u);
  // 16 bytes are 8 plus two sub-authorities of 4; 544 is 0x220 and is stored as 20 02 00 00.
  EXPECT_EQ(HexBytes(sid, 16), "01020000000000052000000020020000");
  SID *world = nullptr;
  ASSERT_TRUE(pf::AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                                           &world));
  EXPECT_EQ(HexBytes(world, pf::GetLengthSid(world)), "010100000000000100000000");
  EXPECT_FALSE(pf::EqualSid(sid, world));
  EXPECT_TRUE(pf::EqualSid(world, world));
  SID *none = nullptr;
  // Counts of 0 and 9 are both refused, and the output pointer stays null.
  EXPECT_FALSE(pf::AllocateAndInitializeSid(&nt, 0, 0, 0, 0, 0, 0, 0, 0, 0, &none));
  EXPECT_FALSE(pf::AllocateAndInitializeSid(&nt, 9, 0, 0, 0, 0, 0, 0, 0, 0, &none));
  EXPECT_EQ(none, nullptr);
  pf::FreeSid(sid);
  pf::FreeSid(world);
}

TEST(Security, AclLimitsAndDamage) {
  SID *world = nullptr;
  ASSERT_TRUE(pf::AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                                           &world));
  // 48 bytes hold the header and exactly two entries for this SID.
  ACL *acl = pf::AllocateAcl(48);
  ASSERT_NE(acl, nullptr);
  EXPECT_FALSE(pf::InitializeAcl(acl, 6, ACL_REVISION));   // below the header
  EXPECT_FALSE(pf::InitializeAcl(acl, 30, ACL_REVISION));  // not a multiple of 4
  EXPECT_FALSE(pf::InitializeAcl(acl, 48, 3));             // unknown revision
  ASSERT_TRUE(pf::InitializeAcl(acl, 48, ACL_REVISION));
  EXPECT_TRUE(pf::AddAccessAllowedAce(acl, ACL_REVISION, SYNCHRONIZE, world));
  EXPECT_TRUE(pf::AddAccessAllowedAce(acl, ACL_REVISION, 1, world));
  EXPECT_FALSE(pf::AddAccessAllowedAce(acl, ACL_REVISION, 2, world));  // 8 + 20 + 20 = 48: full
  EXPECT_EQ(acl->AceCount, 2);
  void *ace = nullptr;
  ASSERT_TRUE(pf::GetAce(acl, 1, &ace));
  EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE *>(ace)->Mask, 1u);
  EXPECT_FALSE(pf::GetAce(acl, 2, &ace));

  SECURITY_DESCRIPTOR descriptor;
  ASSERT_TRUE(pf::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_EQ(pf::AccessAllowedToWorld(&descriptor), 0u);  // no list: the default descriptor
  EXPECT_EQ(pf::AccessAllowedToWorld(nullptr), 0u);
  ASSERT_TRUE(pf::SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
  EXPECT_EQ(pf::AccessAllowedToWorld(&descriptor), 0xFFFFFFFFu);  // a null list allows all
  ASSERT_TRUE(pf::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
  EXPECT_EQ(pf::AccessAllowedToWorld(&descriptor), SYNCHRONIZE | 1);

  // A denying entry takes its rights away from the allowing entries after it.
  void *first = nullptr;
  void *second = nullptr;
  ASSERT_TRUE(pf::GetAce(acl, 0, &first));
  ASSERT_TRUE(pf::GetAce(acl, 1, &second));
  static_cast<ACE_HEADER *>(first)->AceType = ACCESS_DENIED_ACE_TYPE;
  static_cast<ACCESS_ALLOWED_ACE *>(second)->Mask = SYNCHRONIZE | 1;
  // The first entry denies SYNCHRONIZE, the second allows SYNCHRONIZE | 1, which leaves 1.
  EXPECT_EQ(pf::AccessAllowedToWorld(&descriptor), 1u);

  // An entry that runs past the list's size makes the list invalid, and it grants nothing.
  static_cast<ACE_HEADER *>(second)->AceSize = 40;
  // The entries would now end at 8 + 20 + 40 = 68, past the size of 48.
  EXPECT_FALSE(pf::IsValidAcl(acl));
  // Even the intact first entry is out of reach, because the whole list is judged before an index
  // is used.
  EXPECT_FALSE(pf::GetAce(acl, 0, &ace));
  EXPECT_FALSE(pf::AddAccessAllowedAce(acl, ACL_REVISION, 1, world));
  EXPECT_EQ(pf::AccessAllowedToWorld(&descriptor), 0u);

  pf::FreeAcl(acl);
  pf::FreeSid(world);
}

}  // namespace
