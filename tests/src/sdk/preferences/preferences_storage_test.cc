/*
 * Tests the plaintext and protected preference storages. Most tests run once per kind through a
 * suite whose bool parameter picks the storage. They check that every value kind survives a save
 * and load, that files get mode 0600, that saves go through symlinks to the real file and that no
 * temporary files are left behind. The protected-only tests check the file format from outside the
 * code: they rebuild the key with Python's PBKDF2, decrypt each page with openssl, and check
 * wrong-password, wrong-kind and damaged-page errors and a new IV on every save.
 */
#include "preferences/preferences_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crypto_device.h"
#include "fakes/shell_command.h"
#include "hux/crypto/crypto_key.h"
#include "prefs_test_util.h"
#include "prefs_value_util.h"
#include "protected_preferences_storage.h"

namespace hux {
namespace {

using fakes::ShellOutput;
using prefs_test::Exists;
using prefs_test::FileMode;
using prefs_test::Hex;
using prefs_test::ReadFile;
using prefs_test::TempDir;
using prefs_test::WriteFile;

// true gives a protected storage keyed with the default password, false a plaintext one, both
// behind the same interface so the test bodies need not know which kind they have.
std::unique_ptr<IPreferencesStorage> MakeStorage(bool protect, const std::string& path,
                                                 const std::string& password = "pa55word") {
  if (protect) return std::make_unique<ProtectedPreferencesStorage>(path, password);
  return std::make_unique<PlaintextPreferencesStorage>(path);
}

// Each test gets a fresh temporary folder, so files from other tests or the other parameter never
// get in the way.
class PreferencesStorageTest : public ::testing::TestWithParam<bool> {
 protected:
  TempDir dir_;
};

TEST_P(PreferencesStorageTest, EveryKindSurvivesSaveAndLoad) {
  const std::string path = dir_.File("store");
  const PreferenceValueMap values = prefs_test::EveryKind();
  // With the umask cleared, the 0600 checked below must come from the storage itself and not from
  // the process mask; the old mask is restored at once.
  const mode_t old = ::umask(0);
  MakeStorage(GetParam(), path)->Save(values);
  ::umask(old);
  EXPECT_EQ(0600u, FileMode(path));

  // The map starts non-empty so the comparison also shows whether Load leaves earlier entries
  // behind.
  PreferenceValueMap loaded{{"stale", 1}};
  MakeStorage(GetParam(), path)->Load(loaded);
  prefs_test::ExpectSameValues(values, loaded);

  // An empty map is a valid file too.
  MakeStorage(GetParam(), path)->Save(PreferenceValueMap());
  // loaded still holds every kind here, so an empty result proves that Load replaces the map
  // instead of merging into it.
  MakeStorage(GetParam(), path)->Load(loaded);
  EXPECT_TRUE(loaded.empty());
  ShellOutput("test -z \"$(ls " + dir_.path() + " | grep tmp)\"");  // no temporary files left
}

TEST_P(PreferencesStorageTest, MissingFileThrowsAndBackupPathSharesTheKind) {
  PreferenceValueMap values;
  // Loading a missing file throws, and the check after it shows that loading never creates the
  // file.
  EXPECT_ANY_THROW(MakeStorage(GetParam(), dir_.File("missing"))->Load(values));
  EXPECT_FALSE(Exists(dir_.File("missing")));

  auto storage = MakeStorage(GetParam(), dir_.File("main"));
  // ForPath gives a storage of the same kind, with the same password, for another path; a fresh
  // storage of that kind must be able to read what it writes.
  storage->ForPath(dir_.File("other"))->Save({{"k", 5}});
  MakeStorage(GetParam(), dir_.File("other"))->Load(values);
  EXPECT_EQ(5, boost::get<int>(values.at("k")));
}

// A settings file reached through links (relative, then absolute) is
// replaced where it lies: the links stay links and lead to the new content.
// A link whose target does not exist yet gets it created.
TEST_P(PreferencesStorageTest, SavingThroughASymlinkReplacesItsTarget) {
  ASSERT_EQ(0, ::mkdir(dir_.File("real").c_str(), 0700));
  const std::string target = dir_.File("real/store");
  // The chain is link to hop (absolute) to real/store (relative to the folder), so both kinds of
  // link are followed.
  ASSERT_EQ(0, ::symlink("real/store", dir_.File("hop").c_str()));
  ASSERT_EQ(0, ::symlink(dir_.File("hop").c_str(), dir_.File("link").c_str()));
  // The first round creates the missing target, and the second replaces an existing one.
  for (int value : {1, 2}) {
    SCOPED_TRACE(value);
    MakeStorage(GetParam(), dir_.File("link"))->Save({{"k", value}});
    struct stat st {};
    ASSERT_EQ(0, ::lstat(dir_.File("link").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(0, ::lstat(dir_.File("hop").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(0, ::lstat(target.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, FileMode(target));
    PreferenceValueMap loaded;
    MakeStorage(GetParam(), target)->Load(loaded);
    EXPECT_EQ(value, boost::get<int>(loaded.at("k")));
  }
  EXPECT_EQ("", ShellOutput("find " + dir_.path() + " -name '*tmp*'"));
}

TEST_P(PreferencesStorageTest, AFailedSaveKeepsThePreviousFile) {
  const std::string path = dir_.File("store");
  MakeStorage(GetParam(), path)->Save({{"k", 1}});
  const std::string before = ReadFile(path);
  // In a child limited to small files, a large save fails part-way.
  EXPECT_EQ(0, prefs_test::RunChild({"save-big", path, GetParam() ? "protected" : "plaintext"}));
  // Byte-equal content means the partial write never reached the main file.
  EXPECT_EQ(before, ReadFile(path));
  EXPECT_EQ("", ShellOutput("ls " + dir_.path() + " | grep tmp || true"));
}

TEST(PlaintextPreferencesStorageTest, LoadsVersion17AndVersion18Files) {
  TempDir dir;
  // The version-17 file has a final newline and the version-18 one does not. The same map is
  // reused, and the size check below relies on Load replacing its contents.
  WriteFile(dir.File("v17"), std::string(prefs_test::kVersion17Archive) + "\n");
  PreferenceValueMap values;
  PlaintextPreferencesStorage(dir.File("v17")).Load(values);
  prefs_test::ExpectSameValues(prefs_test::Version17Values(), values);
  WriteFile(dir.File("v18"), prefs_test::kVersion18Archive);
  PlaintextPreferencesStorage(dir.File("v18")).Load(values);
  EXPECT_EQ(3u, values.size());
}

// Names the instances Protected and Plaintext instead of 1 and 0.
INSTANTIATE_TEST_SUITE_P(Kinds, PreferencesStorageTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Protected" : "Plaintext";
                         });

TEST(ProtectedPreferencesStorageTest, FileDecryptsWithThePbkdf2KeyAndOpenssl) {
  TempDir dir;
  const std::string path = dir.File("store");
  const PreferenceValueMap values{{"alpha", std::string(3000, 'a')}};
  ProtectedPreferencesStorage(path, "secret-1").Save(values);

  // Independent key: Python's PBKDF2-HMAC-SHA-256 with the salt and 1000 rounds.
  const std::string salt = Hex(ProtectedPreferencesStorage::kKeySalt, 16);
  const std::string key = ShellOutput(
      "python3 -c \"import hashlib,sys; sys.stdout.write(hashlib.pbkdf2_hmac('sha256', "
      "b'secret-1', bytes.fromhex('" +
      salt + "'), 1000).hex())\"");
  // 64 hex digits make the 32-byte key that AES-256 needs.
  ASSERT_EQ(64u, key.size());
  const std::string file = ReadFile(path);
  // The IV sits in file bytes 12 to 27 of the 48-byte header.
  const std::string iv = Hex(reinterpret_cast<const uint8_t*>(file.data() + 12), 16);
  std::string plaintext;
  // Ciphertext begins after the header in 1024-byte pages. Each page is decrypted on its own with
  // the same key and IV, and openssl strips its padding.
  for (size_t offset = 48; offset < file.size(); offset += 1024) {
    WriteFile(dir.File("page"), file.substr(offset, 1024));
    plaintext += ShellOutput("openssl enc -d -aes-256-cbc -K " + key + " -iv " + iv + " -in " +
                             dir.File("page"));
  }
  // Bytes 28 to 30 hold the plaintext size, little-endian, used to drop what lies past the end.
  // For 3000 they are 0xB8 0x0B 0x00, so 184 | 2816 = 3000.
  const uint8_t* size = reinterpret_cast<const uint8_t*>(file.data() + 28);
  plaintext.resize(size[0] | size[1] << 8 | size[2] << 16);
  // The version-17 layout, without the final newline of a plain file.
  EXPECT_EQ("22 serialization::archive 17 0 0 1 " + std::to_string(values.bucket_count()) +
                " 0 0 0 5 alpha 0 0 4 3000 " + std::string(3000, 'a'),
            plaintext);
}

TEST(PlaintextPreferencesStorageTest, WritesTheVersion17LayoutWithItsFinalNewline) {
  TempDir dir;
  const PreferenceValueMap values{{"n", 5}};
  PlaintextPreferencesStorage(dir.File("store")).Save(values);
  EXPECT_EQ(prefs_test::OneIntArchive(values.bucket_count()) + "\n", ReadFile(dir.File("store")));
}

// A wrong password fails in decryption, a plaintext file fails the protected header check, and a
// protected file is not a valid plaintext archive.
TEST(ProtectedPreferencesStorageTest, RefusesOtherPasswordsAndOtherKinds) {
  TempDir dir;
  const std::string protected_path = dir.File("protected");
  const std::string plain_path = dir.File("plain");
  ProtectedPreferencesStorage(protected_path, "one").Save({{"k", 1}});
  PlaintextPreferencesStorage(plain_path).Save({{"k", 1}});

  PreferenceValueMap values;
  try {
    ProtectedPreferencesStorage(protected_path, "two").Load(values);
    ADD_FAILURE() << "loaded with the wrong password";
  } catch (const crypto::CryptoFileException& e) {
    EXPECT_STREQ("decrypt failed", e.what());
  }
  try {
    ProtectedPreferencesStorage(plain_path, "one").Load(values);
    ADD_FAILURE() << "loaded a plaintext file";
  } catch (const crypto::CryptoFileException& e) {
    EXPECT_STREQ("Wrong file", e.what());
  }
  EXPECT_ANY_THROW(PlaintextPreferencesStorage(protected_path).Load(values));
}

TEST(ProtectedPreferencesStorageTest, ADamagedPageFailsTheLoadWithTheDeviceError) {
  TempDir dir;
  const std::string path = dir.File("store");
  ProtectedPreferencesStorage(path, "pw").Save({{"k", std::string(2500, 'q')}});
  // 48+1023 is the last byte of the first page and 48+2047 the last byte of the second; the
  // 2500-byte value fills both pages.
  for (const size_t offset : {size_t{48 + 1023}, size_t{48 + 2 * 1024 - 1}}) {
    std::string file = ReadFile(path);
    file[offset] ^= 0x5a;  // breaks the padding of a page
    WriteFile(dir.File("damaged"), file);
    PreferenceValueMap values;
    try {
      ProtectedPreferencesStorage(dir.File("damaged"), "pw").Load(values);
      ADD_FAILURE() << "loaded a damaged page at " << offset;
    } catch (const crypto::CryptoFileException& e) {
      EXPECT_STREQ("decrypt failed", e.what());
      EXPECT_EQ(14, e.error_number());
    }
  }
}

TEST(ProtectedPreferencesStorageTest, EverySaveHasANewIv) {
  TempDir dir;
  const std::string path = dir.File("store");
  ProtectedPreferencesStorage storage(path, "pw");
  storage.Save({{"k", 1}});
  const std::string first = ReadFile(path);
  storage.Save({{"k", 1}});
  const std::string second = ReadFile(path);
  // The same values give the same size, but the IV bytes and so the whole file differ.
  EXPECT_EQ(first.size(), second.size());
  EXPECT_NE(first.substr(12, 16), second.substr(12, 16));
  EXPECT_NE(first, second);

  // The same plaintext under both IVs.
  WriteFile(dir.File("first"), first);
  // Decrypts a file through the device with the derived key and returns exactly size() bytes.
  auto plaintext = [](const std::string& file) {
    crypto::CryptoDevice device(file, O_RDONLY, ProtectedPreferencesStorage::DeriveFileKey("pw"),
                                0600);
    std::string text(device.size(), '\0');
    EXPECT_EQ(static_cast<std::streamsize>(text.size()),
              device.read(&text[0], static_cast<std::streamsize>(text.size())));
    return text;
  };
  const std::string text = plaintext(path);
  // The plaintext starts with the archive header, so it is the text archive itself.
  EXPECT_EQ(0u, text.find("22 serialization::archive "));
  EXPECT_EQ(text, plaintext(dir.File("first")));
}

}  // namespace
}  // namespace hux
