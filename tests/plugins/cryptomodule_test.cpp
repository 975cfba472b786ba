// The external encryption module through the library: round trips of every size class, a file
// read back by an independent reader of the format (python3's hashlib.scrypt and the AES-GCM and
// HKDF of its cryptography package), refusals of cut, reordered, altered and wrongly keyed files,
// and the keyring.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "archive/crypto/module_setup.h"
#include "archive/crypto/securityprovider.h"
#include "support/mixed_data.h"
#include "support/text_tools.h"

namespace {

using custrel_test::AsciiText;
using custrel_test::ReadBytes;
using custrel_test::WriteBytes;

// Takes files through the encryption provider and back, and checks the bytes in between against
// the format. An encrypted file is a header of kHeader bytes followed by chunks of up to kChunk
// bytes, with a tag of kTag bytes after each; the tests cut, swap and alter files at offsets
// worked out from these sizes. Encrypt and Decode return 1 on success and 0 on refusal, when Error
// gives the reason. A named key has to be generated or imported into the keyring before a file can
// use it.
constexpr size_t kHeader = 56;
constexpr size_t kChunk = 65536;
constexpr size_t kTag = 16;

// Adds a provider to the module test's own setup. The provider is obtained after the base class
// has set up and freed before the base class tears down.
class CryptModule : public custrel_test::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    provider = CCustrelCrypt::GetProvider(nullptr);
    ASSERT_NE(provider, nullptr);
  }
  void TearDown() override {
    CCustrelCrypt::Free(provider);
    ModuleTest::TearDown();
  }
  // File names are relative to the test's folder. The empty default for the key means that the
  // password alone protects the file.
  int Encrypt(const std::string &from, const std::string &to, const char16_t *password,
              const char16_t *key = u"") {
    return provider->Encrypt(dir.Path(from).c_str(), dir.Path(to).c_str(), key, password);
  }
  int Decode(const std::string &from, const std::string &to, const char16_t *password,
             const char16_t *key = u"") {
    return provider->Decode(dir.Path(from).c_str(), dir.Path(to).c_str(), key, password);
  }
  std::string Error() { return AsciiText(provider->GetLastErrorText()); }
  // Gives the nine permission bits, or -1 when the file cannot be examined, so a missing file
  // never matches an expected mode.
  static int Mode(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
  }

  CSecurityProvider *provider = nullptr;
};

// The number of chunks of a source: full ones, and a last one that may be empty.
size_t Chunks(size_t size) { return size == 0 ? 1 : (size + kChunk - 1) / kChunk; }

// Reads the format without the library's code. Bytes 10 to 12 hold the scrypt settings, 24 to 39
// the salt, and 40 to 55 a check value over the first 40 bytes that shows a wrong password before
// any chunk is opened. A chunk's nonce is its index in eight bytes, three zero bytes and a flag
// that is 1 for the last chunk. The whole header is authenticated along with each chunk.
const char kReader[] = R"(import hashlib, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
data = open(sys.argv[1], 'rb').read()
password = sys.argv[2].encode()
header, body = data[:56], data[56:]
assert header[:8] == b'CUSTRELX' and header[8] == 1 and header[9] == 1
cost, salt = header[10], header[24:40]
master = hashlib.scrypt(password, salt=salt, n=1 << cost, r=header[11], p=header[12],
                        maxmem=1 << 30, dklen=32)
hkdf = lambda n, info: HKDF(hashes.SHA256(), n, salt, info).derive(master)
key = hkdf(32, b'custrel file key')
assert hkdf(16, b'custrel file check' + header[:40]) == header[40:56]
out, index, at = b'', 0, 0
while True:
    chunk = body[at:at + 65536 + 16]
    at += len(chunk)
    final = at >= len(body)
    nonce = index.to_bytes(8, 'big') + bytes([0, 0, 0, 1 if final else 0])
    out += AESGCM(key).decrypt(nonce, chunk, header)
    index += 1
    if final:
        break
print('same' if out == open(sys.argv[3], 'rb').read() else 'different')
)";

TEST_F(CryptModule, EverySizeClassRoundTripsAndAnIndependentReaderAgrees) {
  // The sizes sit on both sides of a chunk's end. The largest, 1048579 bytes, is sixteen full
  // chunks and three bytes more.
  for (size_t size :
       {size_t(0), size_t(1), kChunk - 1, kChunk, kChunk + 1, 3 * kChunk, (size_t(1) << 20) + 3}) {
    SCOPED_TRACE(size);
    const std::string data = custrel_test::MixedBytes(size, unsigned(size) + 7);
    WriteBytes(dir.File("src"), data);
    ASSERT_EQ(Encrypt("src", "enc", u"p\u00e4ss word"), 1) << Error();
    // An empty source still has one sealed chunk, 56 + 0 + 16 = 72 bytes in the file. One byte
    // over a chunk needs two tags: 56 + 65537 + 32 = 65625.
    EXPECT_EQ(ReadBytes(dir.File("enc")).size(), kHeader + size + kTag * Chunks(size));
    ASSERT_EQ(Decode("enc", "dec", u"p\u00e4ss word"), 1) << Error();
    EXPECT_TRUE(ReadBytes(dir.File("dec")) == data);
    EXPECT_EQ(Error(), "");
    // Three full chunks end exactly at a chunk's end: the third must carry the last-chunk flag,
    // with no empty chunk after it. One byte gives a single chunk that is first and last at once.
    if (size == 3 * kChunk || size == 1) {
      int rc = -1;
      // The reader gets the password as UTF-8, so agreement also shows that the library derives
      // its key from the UTF-8 bytes of the UTF-16 password.
      EXPECT_EQ(custrel_test::RunPythonScript(
                    dir, kReader, {dir.File("enc"), "p\xc3\xa4ss word", dir.File("src")}, &rc),
                "same\n");
      EXPECT_EQ(rc, 0);
    }
  }
}

TEST_F(CryptModule, TwoEncryptionsOfOneFileDiffer) {
  WriteBytes(dir.File("src"), std::string(1000, 'z'));
  ASSERT_EQ(Encrypt("src", "a", u"pw"), 1);
  ASSERT_EQ(Encrypt("src", "b", u"pw"), 1);
  const std::string a = ReadBytes(dir.File("a")), b = ReadBytes(dir.File("b"));
  EXPECT_NE(a.substr(24, 16), b.substr(24, 16));  // the salt
  // Nonces only count chunks and so repeat from file to file. A fresh salt gives a fresh file key,
  // which keeps the same key and nonce from sealing two different files.
  EXPECT_NE(a.substr(kHeader), b.substr(kHeader));
}

TEST_F(CryptModule, CutReorderedAlteredAndWronglyKeyedFilesAreRefused) {
  // Three full chunks and a last one of 100 bytes, so the file has 56 + 3 * 65552 + 116 = 196828
  // bytes.
  const std::string data = custrel_test::MixedBytes(3 * kChunk + 100, 11);
  WriteBytes(dir.File("src"), data);
  ASSERT_EQ(Encrypt("src", "enc", u"pw"), 1);
  const std::string file = ReadBytes(dir.File("enc"));
  const size_t sealed = kChunk + kTag;
  // Gives a copy of the encrypted file with the lowest bit of one byte flipped.
  auto altered = [&](size_t at) {
    std::string f = file;
    f[at] ^= 0x01;
    return f;
  };
  std::string costly = file;
  costly[10] = 40;  // a cost no file of ours has: refused before any work
  // The first two sealed chunks trade places. They are equally long and intact in themselves; only
  // the index in the nonce gives the swap away.
  std::string swapped = file;
  swapped.replace(kHeader, sealed, file.substr(kHeader + sealed, sealed));
  swapped.replace(kHeader + sealed, sealed, file.substr(kHeader, sealed));
  // A cut at a chunk's end leaves whole chunks, but the third was sealed without the last-chunk
  // flag and fails when it is read as the last. A changed salt, cost or reserved byte lies in the
  // part the check value covers, so it cannot be told from a wrong password and gives the same
  // error.
  const struct {
    const char *name;
    std::string bytes;
    const char16_t *password;
    const char *error;
  } cases[] = {
      {"wrong password", file, u"pW", "Wrong password"},
      {"no password", file, u"", "No password given"},
      {"cut at a chunk's end", file.substr(0, kHeader + 3 * sealed), u"pw",
       "The file is damaged or truncated"},
      {"cut inside a chunk", file.substr(0, file.size() - 50), u"pw",
       "The file is damaged or truncated"},
      {"last byte missing", file.substr(0, file.size() - 1), u"pw",
       "The file is damaged or truncated"},
      {"header alone", file.substr(0, kHeader), u"pw", "The file is damaged or truncated"},
      {"header cut", file.substr(0, 30), u"pw", "Incorrect input file"},
      {"chunks swapped", swapped, u"pw", "The file is damaged or truncated"},
      {"a chunk added", file + file.substr(kHeader, sealed), u"pw",
       "The file is damaged or truncated"},
      {"data altered", altered(kHeader + 2 * sealed + 17), u"pw",
       "The file is damaged or truncated"},
      {"tag altered", altered(file.size() - 1), u"pw", "The file is damaged or truncated"},
      {"salt altered", altered(30), u"pw", "Wrong password"},
      {"cost altered", altered(10), u"pw", "Wrong password"},
      {"reserved byte altered", altered(14), u"pw", "Wrong password"},
      {"cost out of range", costly, u"pw", "Incorrect input file"},
      {"version", altered(8), u"pw", "The file was written by a newer version"},
      {"not ours", std::string(200, 'x'), u"pw", "Incorrect input file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir.File("in"), c.bytes);
    // The target exists beforehand, so a decoder that wrote to it before the last chunk was
    // verified would be noticed.
    WriteBytes(dir.File("out"), "kept");
    EXPECT_EQ(Decode("in", "out", c.password), 0);
    EXPECT_EQ(Error(), c.error);
    // Nothing decrypted is left behind, and the old target stays as it was.
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"enc", "in", "out", "registry", "src"}));
    EXPECT_EQ(ReadBytes(dir.File("out")), "kept");
  }
  EXPECT_EQ(provider->Decode(dir.Path("missing").c_str(), dir.Path("x").c_str(), u"", u"pw"), 0);
  EXPECT_EQ(Error(), "Cannot open input file");
}

TEST_F(CryptModule, NamedKeysRoundTripThroughTheKeyring) {
  WriteBytes(dir.File("src"), custrel_test::MixedBytes(70000, 2));
  ASSERT_EQ(provider->GenerateKey(u"office", u"key pw", 0, 0), 1) << Error();
  // The name alone decides: another password does not make it a different key, and the first key
  // stays.
  EXPECT_EQ(provider->GenerateKey(u"office", u"other", 0, 0), 0);
  EXPECT_EQ(Error(), "A key of that name exists already");
  EXPECT_EQ(provider->GenerateKey(u"bad\nname", u"pw", 0, 0), 0);
  EXPECT_EQ(Error(), "The key name is not valid");
  EXPECT_EQ(provider->GenerateKey(u"big", u"pw", 1024, 0), 0);
  EXPECT_EQ(Error(), "Unsupported key size");
  const std::string ring = dir.File("data") + "/secring";
  EXPECT_EQ(Mode(ring), 0600);
  EXPECT_EQ(Mode(dir.File("data")), 0700);
  // The password must not stand in the keyring as plain text.
  EXPECT_EQ(ReadBytes(ring).find("key pw"), std::string::npos);

  ASSERT_EQ(Encrypt("src", "enc", u"key pw", u"office"), 1) << Error();
  ASSERT_EQ(Decode("enc", "dec", u"key pw", u"office"), 1) << Error();
  EXPECT_EQ(ReadBytes(dir.File("dec")), ReadBytes(dir.File("src")));
  EXPECT_EQ(Decode("enc", "x", u"wrong", u"office"), 0);
  EXPECT_EQ(Error(), "Wrong password");
  // The password is right here, but the file itself tells that a keyring key sealed it, so the
  // error asks for the name instead of reporting a wrong password.
  EXPECT_EQ(Decode("enc", "x", u"key pw", u""), 0);
  EXPECT_EQ(Error(), "The file was encrypted with a key of the keyring: name the key");
  EXPECT_EQ(Encrypt("src", "x", u"key pw", u"absent"), 0);
  EXPECT_EQ(Error(), "The key is not in the keyring");

  // Export, delete, import: the file decodes again; the exported key stays sealed.
  ASSERT_EQ(provider->ExportKeyToFile(u"office", dir.Path("office.key").c_str(), 0), 1) << Error();
  EXPECT_EQ(Mode(dir.File("office.key")), 0600);
  ASSERT_EQ(provider->DeleteKey(u"office"), 1);
  EXPECT_EQ(provider->DeleteKey(u"office"), 0);
  EXPECT_EQ(Error(), "The key is not in the keyring");
  // The password alone no longer helps: the key that opens the file was in the deleted record.
  EXPECT_EQ(Decode("enc", "x", u"key pw", u"office"), 0);
  EXPECT_EQ(Error(), "The key is not in the keyring");
  ASSERT_EQ(provider->ImportKeyFromFile(dir.Path("office.key").c_str()), 1) << Error();
  EXPECT_EQ(provider->ImportKeyFromFile(dir.Path("office.key").c_str()), 0);
  EXPECT_EQ(Error(), "A key of that name exists already");
  // The file was not touched in between, so this works only if the import brought back the very
  // same key.
  ASSERT_EQ(Decode("enc", "dec2", u"key pw", u"office"), 1) << Error();
  EXPECT_EQ(ReadBytes(dir.File("dec2")), ReadBytes(dir.File("src")));

  char16_t *keys = nullptr;
  provider->AllocKeys(keys);
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(AsciiText(keys), "office");
  // The list belongs to the provider's allocator and goes back through FreeKeys, which also sets
  // the caller's pointer to null.
  provider->FreeKeys(keys);
  EXPECT_EQ(keys, nullptr);
}

TEST_F(CryptModule, DamagedKeyFilesAndKeyringsAreRefusedAndKept) {
  ASSERT_EQ(provider->GenerateKey(u"k", u"pw", 0, 0), 1) << Error();
  ASSERT_EQ(provider->ExportKeyToFile(u"k", dir.Path("k.key").c_str(), 0), 1);
  const std::string exported = ReadBytes(dir.File("k.key"));
  // A record renamed by hand no longer opens: the name is sealed with the key.
  std::string renamed = exported;
  // The record is the file's second line and starts with the key's name in hex, so replacing two
  // characters after the first newline renames the key.
  renamed.replace(renamed.find('\n') + 1, 2, "6a");  // "k" (6b) becomes "j"
  WriteBytes(dir.File("j.key"), renamed);
  // The import succeeds because the record is still well formed. The mismatch shows only when a
  // password is used to open the key.
  ASSERT_EQ(provider->ImportKeyFromFile(dir.Path("j.key").c_str()), 1);
  WriteBytes(dir.File("src"), "abc");
  EXPECT_EQ(Encrypt("src", "enc", u"pw", u"j"), 0);
  EXPECT_EQ(Error(), "Wrong password");
  // A record that cannot be read, a file with nothing in it, and an export cut in half.
  for (const std::string &bad : {std::string("custrel-key 1\nnot a record\n"), std::string(),
                                 exported.substr(0, exported.size() / 2)}) {
    WriteBytes(dir.File("bad.key"), bad);
    EXPECT_EQ(provider->ImportKeyFromFile(dir.Path("bad.key").c_str()), 0);
    EXPECT_EQ(Error(), "Incorrect key file");
  }
  // A damaged keyring is reported and never written over.
  const std::string ring = dir.File("data") + "/secring";
  WriteBytes(ring, "something else\n");
  EXPECT_EQ(provider->GenerateKey(u"new", u"pw", 0, 0), 0);
  EXPECT_EQ(Error(), "The keyring is damaged");
  // Key generation has to read the old ring before it writes a new one; unreadable content must
  // stay byte for byte, as it may still hold keys.
  EXPECT_EQ(ReadBytes(ring), "something else\n");
}

}  // namespace
