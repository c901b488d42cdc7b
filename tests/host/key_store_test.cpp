/*
 * Checks how the device key is created, stored and loaded on a real file system. LoadKey asks a
 * store for the key and, when the store reports it as not found, makes one and saves it; any other
 * problem is returned as an error and the existing file is left alone. Each test works in its own
 * temporary directory, which is removed afterwards.
 */
#include "host/key_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace tovix::host {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the string must be writable and is copied to
    // `base_` after the call.
    std::string pattern = (fs::temp_directory_path() / "tovix-key-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    dir_ = base_ / "data" / "tovix";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  fs::path KeyFile() const { return dir_ / "device.key"; }

  void PlaceKeyFile(std::string_view content, mode_t mode) {
    fs::create_directories(dir_);
    // The temporary stream closes at the end of this statement, so the content is on file before
    // chmod. The mode is set explicitly because the umask affects the mode of a new file.
    std::ofstream(KeyFile(), std::ios::binary) << content;
    ASSERT_EQ(::chmod(KeyFile().c_str(), mode), 0);
  }

  fs::path base_, dir_;
};

TEST_F(KeyStoreTest, FirstStartCreatesTheKeyAndLaterStartsLoadIt) {
  FileKeyStore store(dir_.string());
  Result<crypto::Ed25519PrivateKey> first = LoadKey(&store);
  ASSERT_TRUE(first) << first.error().text();
  struct stat file {};
  ASSERT_EQ(::stat(KeyFile().c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(file.st_size, 32);
  struct stat dir {};
  ASSERT_EQ(::stat(dir_.c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_EQ(ReadAll(KeyFile()), std::string(reinterpret_cast<const char*>(first->data()), 32));

  FileKeyStore again(dir_.string());
  Result<crypto::Ed25519PrivateKey> second = LoadKey(&again);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  // Only the key file is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

// Each case has one defect: wrong length with mode 0600, or 32 bytes with access for group or
// others. Afterwards the file must be unchanged, as a silently created new key would change the
// device's identity.
TEST_F(KeyStoreTest, BadKeyFilesAreRefusedAndNeverReplaced) {
  const std::string path = KeyFile().string();
  struct Case {
    std::string content;
    mode_t mode;
    std::string error;
  };
  const Case cases[] = {
      {"", 0600, "设备密钥文件已损坏：" + path},
      {std::string(31, 'k'), 0600, "无法读取设备密钥：长度异常（31 字节）"},
      {std::string(33, 'k'), 0600, "无法读取设备密钥：长度异常（33 字节）"},
      {std::string(32, 'k'), 0644,
       "设备密钥文件的所有者或权限不安全（须为当前用户所有，仅本人可读写）：" + path},
      {std::string(32, 'k'), 0640,
       "设备密钥文件的所有者或权限不安全（须为当前用户所有，仅本人可读写）：" + path},
      {std::string(32, 'k'), 0620,
       "设备密钥文件的所有者或权限不安全（须为当前用户所有，仅本人可读写）：" + path},
  };
  for (const Case& c : cases) {
    PlaceKeyFile(c.content, c.mode);
    FileKeyStore store(dir_.string());
    Result<crypto::Ed25519PrivateKey> key = LoadKey(&store);
    ASSERT_FALSE(key) << c.error;
    EXPECT_EQ(key.error().text(), c.error);
    EXPECT_EQ(ReadAll(KeyFile()), c.content);
  }
}

TEST_F(KeyStoreTest, KeyFileOfAnotherUserOrALinkIsRefused) {
  PlaceKeyFile(std::string(32, 'k'), 0600);
  FileKeyStore store(dir_.string());
  // A group of -1 leaves the group unchanged. Giving a file away needs privilege, so without it
  // this part is skipped with a message.
  if (::chown(KeyFile().c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
    std::cout << "chown unavailable (needs CAP_CHOWN), owner check not exercised\n";
  } else {
    Result<crypto::Ed25519PrivateKey> key = LoadKey(&store);
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().text().find(KeyFile().string()), std::string::npos);
    EXPECT_EQ(ReadAll(KeyFile()), std::string(32, 'k'));
  }
  // Removed first so that the next file is a new one owned by the current user. The link's target
  // is then a valid key file, which leaves the link as the sole cause of refusal.
  fs::remove(KeyFile());
  PlaceKeyFile(std::string(32, 'o'), 0600);
  fs::rename(KeyFile(), dir_ / "elsewhere");
  fs::create_symlink(dir_ / "elsewhere", KeyFile());
  Result<crypto::Ed25519PrivateKey> linked = LoadKey(&store);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text().rfind("无法读取设备密钥文件：", 0), 0u);
  EXPECT_TRUE(fs::is_symlink(KeyFile()));
}

// Reporting kKeyNotFound leads LoadKey to create a key and call Save, whose error must reach the
// caller unchanged.
class FailingStore final : public KeyStore {
 public:
  Result<crypto::Bytes> Load() override {
    return Error("device key not found").WithTag(kKeyNotFound);
  }
  Result<void> Save(crypto::ByteView) override { return Error("disk full"); }
};

TEST_F(KeyStoreTest, MissingStoreAndFailedSave) {
  Result<crypto::Ed25519PrivateKey> none = LoadKey(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "缺少设备密钥存储");

  FailingStore failing;
  Result<crypto::Ed25519PrivateKey> unsaved = LoadKey(&failing);
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().text(), "disk full");

  FileKeyStore store(dir_.string());
  Result<void> empty = store.Save({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "设备密钥为空");
  // The refused empty save must not have created a key file, so loading still reports not found.
  Result<crypto::Bytes> missing = store.Load();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kKeyNotFound));
}

}  // namespace
}  // namespace tovix::host
