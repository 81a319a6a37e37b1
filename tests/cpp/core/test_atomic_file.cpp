#include "core/atomic_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "corvane_test/files.hpp"

namespace corvane_core {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  corvane_test::TempDir temp;
  fs::path dir = temp.path();

  static std::string read(const fs::path& path) { return corvane_test::read_file(path); }
  // Names in the folder other than the ones a test made: a left-over temporary shows here.
  std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
  }
};

TEST_F(AtomicFileTest, WritesAndReplacesLeavingNoTemporary) {
  const fs::path target = dir / "a.txt";
  ASSERT_FALSE(write_file_atomic(target, std::string_view("first")));
  EXPECT_EQ(read(target), "first");
  ASSERT_FALSE(write_file_atomic(target, std::string_view("second, longer")));
  EXPECT_EQ(read(target), "second, longer");
  ASSERT_FALSE(write_file_atomic(target, std::string_view(""), {.fsync = false}));
  EXPECT_EQ(read(target), "");
  const std::vector<std::uint8_t> bytes = {0, 255, 10, 0};
  ASSERT_FALSE(write_file_atomic(target, bytes));
  EXPECT_EQ(read(target), std::string("\0\xff\n\0", 4));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, PiecesAreWrittenInOrder) {
  const fs::path target = dir / "p.bin";
  const std::vector<std::uint8_t> a = {1, 2}, none, b = {3};
  const std::span<const std::uint8_t> pieces[] = {a, none, b, a};
  ASSERT_FALSE(write_file_atomic(target, std::span<const std::span<const std::uint8_t>>(pieces), {.fsync = false}));
  EXPECT_EQ(read(target), std::string("\1\2\3\1\2", 5));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, CreatesParentsOnlyOnRequest) {
  const fs::path target = dir / "x" / "y" / "z.bin";
  EXPECT_EQ(write_file_atomic(target, std::string_view("v")), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir / "x"));
  ASSERT_FALSE(write_file_atomic(target, std::string_view("v"), {.create_parents = true}));
  EXPECT_EQ(read(target), "v");
  // A parent that is a file is an error, not a crash.
  const fs::path blocked = target / "under-a-file";
  EXPECT_TRUE(write_file_atomic(blocked, std::string_view("v"), {.create_parents = true}));
}

TEST_F(AtomicFileTest, FailedRenameKeepsTheOldFile) {
  // A non-empty folder at the target: the rename fails, the folder and its content stay, and
  // the temporary is removed.
  const fs::path target = dir / "busy";
  fs::create_directories(target / "inner");
  EXPECT_TRUE(write_file_atomic(target, std::string_view("new")));
  EXPECT_TRUE(fs::is_directory(target / "inner"));
  EXPECT_EQ(entries(), 1u);

  // An unwritable folder: no temporary can be made and the old file is untouched.
  if (::geteuid() != 0) {
    const fs::path old = dir / "old.txt";
    ASSERT_FALSE(write_file_atomic(old, std::string_view("old")));
    fs::permissions(dir, fs::perms::owner_write, fs::perm_options::remove);
    EXPECT_EQ(write_file_atomic(old, std::string_view("new")), std::errc::permission_denied);
    fs::permissions(dir, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(read(old), "old");
    EXPECT_EQ(entries(), 2u);
  }
}

TEST_F(AtomicFileTest, LinkAtTheTargetIsReplacedNotFollowed) {
  const fs::path victim = dir / "victim.txt";
  ASSERT_FALSE(write_file_atomic(victim, std::string_view("precious")));
  const fs::path target = dir / "link";
  fs::create_symlink(victim, target);
  ASSERT_FALSE(write_file_atomic(target, std::string_view("mine")));
  EXPECT_EQ(read(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read(target), "mine");

  // A dangling link is replaced too, and nothing is created where it pointed.
  const fs::path dangling = dir / "dangling";
  fs::create_symlink(dir / "nowhere", dangling);
  ASSERT_FALSE(write_file_atomic(dangling, std::string_view("x")));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(read(dangling), "x");
}

TEST_F(AtomicFileTest, ModeAndDirectoryTargets) {
  const mode_t old_mask = ::umask(022);
  const fs::path target = dir / "private";
  ASSERT_FALSE(write_file_atomic(target, std::string_view("s"), {.mode = 0600}));
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(write_file_atomic(dir / "", std::string_view("s")), std::errc::is_a_directory);
}

}  // namespace
}  // namespace corvane_core
