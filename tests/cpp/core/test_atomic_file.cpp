#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <ranges>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/interrupt.hpp"
#include "core/utf8.hpp"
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

// The status handed on after the rename is the new file's at the target; a write refused or failed
// hands on nothing.
TEST_F(AtomicFileTest, PlacedGivesTheNewFilesStatusOnlyOnceItIsInPlace) {
  struct Case {
    fs::path target;
    bool placed;
  };
  fs::create_directory(dir / "folder");
  const Case cases[] = {{dir / "new.bin", true}, {dir / "folder", false}, {dir / "missing" / "x.bin", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.string());
    std::vector<struct stat> seen;
    AtomicWriteOptions options;
    options.placed = [&](const struct stat& st) { seen.push_back(st); };
    const std::error_code error = write_file_atomic(c.target, std::string_view("bytes"), options);
    EXPECT_EQ(!error, c.placed);
    ASSERT_EQ(seen.size(), c.placed ? 1u : 0u);
    if (!c.placed) continue;
    struct stat now {};
    ASSERT_EQ(::lstat(c.target.c_str(), &now), 0);
    EXPECT_EQ(seen[0].st_ino, now.st_ino);
    EXPECT_EQ(seen[0].st_size, 5);
    EXPECT_EQ(seen[0].st_ctim.tv_sec, now.st_ctim.tv_sec);
    EXPECT_EQ(seen[0].st_ctim.tv_nsec, now.st_ctim.tv_nsec);
  }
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

// A unix socket bound at `path` (closed again: the name stays).
void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.native().size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST_F(AtomicFileTest, OnlyRegularFilesAreReplaced) {
  const fs::path fifo = dir / "fifo", folder = dir / "folder", socket = dir / "s", to_fifo = dir / "to-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder);
  make_socket(socket);
  fs::create_symlink(fifo, to_fifo);
  for (const fs::path& target : {fifo, folder, socket, to_fifo}) {
    EXPECT_EQ(write_file_atomic(target, std::string_view("x")), not_a_regular_file()) << target;
  }
  EXPECT_EQ(not_a_regular_file().message(), "not a regular file");
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_socket(socket));
  EXPECT_TRUE(fs::is_symlink(to_fifo));
  EXPECT_EQ(entries(), 4u);  // no temporary left behind
  // The system's null device is never replaced (as root a rename would put a file there).
  EXPECT_EQ(check_replaceable("/dev/null"), not_a_regular_file());
}

TEST_F(AtomicFileTest, InPlaceWritesGoWhereThePathPoints) {
  const std::vector<std::uint8_t> bytes(300000, 7);  // more than a pipe holds at once
  // A regular file is created, then truncated and rewritten; a link is followed.
  const fs::path file = dir / "f.png", link = dir / "l.png";
  ASSERT_TRUE(write_file_in_place(file, std::vector<std::uint8_t>(400000, 1)));
  ASSERT_TRUE(write_file_in_place(file, bytes));
  EXPECT_EQ(fs::file_size(file), bytes.size());
  fs::create_symlink(file, link);
  ASSERT_TRUE(write_file_in_place(link, std::vector<std::uint8_t>{1, 2}));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(file), std::string("\1\2", 2));
  // A character device takes the bytes.
  EXPECT_TRUE(write_file_in_place("/dev/null", bytes));
  // A FIFO with a reader receives them all; without one it is refused at once.
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto refused = write_file_in_place(fifo, bytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().refused, "a FIFO with no reader");
  std::size_t received = 0;
  std::jthread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) received += static_cast<std::size_t>(n);
    ::close(fd);
  });
  // The reader may not have opened its end yet: the refusal repeats until it has.
  std::expected<void, InPlaceWriteError> written;
  for (int attempt = 0; attempt < 2000; ++attempt) {
    written = write_file_in_place(fifo, bytes);
    if (written || written.error().refused.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(written);
  reader.join();
  EXPECT_EQ(received, bytes.size());
  EXPECT_TRUE(fs::is_fifo(fifo));
  // A folder, a socket: refused, and nothing is put there.
  const fs::path folder = dir / "folder", socket = dir / "s";
  fs::create_directory(folder);
  make_socket(socket);
  EXPECT_EQ(write_file_in_place(folder, bytes).error().refused, "a folder");
  EXPECT_EQ(write_file_in_place(socket, bytes).error().refused, "a socket");
  // The same refusals by looking alone (a FIFO's reader is only found by the write); a folder is
  // also the operating system's own refusal.
  EXPECT_EQ(output_refusal(folder)->refused, "a folder");
  EXPECT_TRUE(output_refusal(folder)->folder());
  EXPECT_EQ(output_refusal(socket)->refused, "a socket");
  EXPECT_FALSE(output_refusal(socket)->folder());
  for (const fs::path& fine : {file, link, fifo, dir / "absent", fs::path("/dev/null")}) {
    EXPECT_FALSE(output_refusal(fine)) << fine;
  }
  EXPECT_TRUE(fs::is_socket(socket));
  // The operating system's own refusals come back as its error.
  EXPECT_EQ(write_file_in_place(dir / "none" / "x.png", bytes).error().code,
            std::errc::no_such_file_or_directory);
}

// A caller-chosen output: the name at the path receives a whole new file, whatever it was a link
// to; nothing a link or another hard link leads to is written through.
TEST_F(AtomicFileTest, AnOutputReplacesTheNameItself) {
  const fs::path other = dir / "other";
  fs::create_directory(other);
  const fs::path victim = other / "victim.txt";
  corvane_test::write_file(victim, "the user's own file");
  struct Case {
    const char* name;
    void (*make)(const fs::path& at, const fs::path& other);
  };
  const Case cases[] = {
      {"absent", [](const fs::path&, const fs::path&) {}},
      {"file", [](const fs::path& at, const fs::path&) { corvane_test::write_file(at, "old"); }},
      {"hard-linked",
       [](const fs::path& at, const fs::path& other) {
         corvane_test::write_file(at, "old");
         fs::create_hard_link(at, other / "twin");
       }},
      {"link",
       [](const fs::path& at, const fs::path& other) { fs::create_symlink(other / "victim.txt", at); }},
      {"dangling",
       [](const fs::path& at, const fs::path& other) { fs::create_symlink(other / "made-there", at); }},
      {"loop", [](const fs::path& at, const fs::path&) { fs::create_symlink(at.filename(), at); }},
  };
  const std::string fresh = "a new chart";
  for (const Case& c : cases) {
    const fs::path at = dir / c.name;
    c.make(at, other);
    ASSERT_TRUE(write_output_file(at, bytes_of(fresh))) << c.name;
    EXPECT_FALSE(fs::is_symlink(at)) << c.name;
    EXPECT_EQ(read(at), fresh) << c.name;
  }
  EXPECT_EQ(read(victim), "the user's own file");
  EXPECT_EQ(read(other / "twin"), "old");
  EXPECT_FALSE(fs::exists(other / "made-there"));
  EXPECT_EQ(entries(), std::size(cases) + 1);  // no temporary left behind
}

TEST_F(AtomicFileTest, AnOutputKeepsTheModeAndRefusesAFileItMayNotWrite) {
  const mode_t old_mask = ::umask(077);
  const fs::path kept = dir / "shared.png", made = dir / "new.png", locked = dir / "locked.png";
  corvane_test::write_file(kept, "old");
  fs::permissions(kept, static_cast<fs::perms>(0664));
  const bool kept_written = static_cast<bool>(write_output_file(kept, bytes_of("new")));
  const bool made_written = static_cast<bool>(write_output_file(made, bytes_of("new"), 0666));
  ::umask(old_mask);
  ASSERT_TRUE(kept_written && made_written);
  EXPECT_EQ(fs::status(kept).permissions(), static_cast<fs::perms>(0664));
  EXPECT_EQ(fs::status(made).permissions(), static_cast<fs::perms>(0600));
  if (::geteuid() != 0) {  // the superuser may write any file
    corvane_test::write_file(locked, "keep me");
    fs::permissions(locked, fs::perms::owner_read);
    EXPECT_EQ(write_output_file(locked, bytes_of("new")).error().code, std::errc::permission_denied);
    EXPECT_EQ(read(locked), "keep me");
  }
  EXPECT_EQ(write_output_file("", bytes_of("new")).error().code, std::errc::no_such_file_or_directory);
}

// Streams are written to where the path leads, links included; what cannot take a file is refused,
// through a link too, and stays as it was.
TEST_F(AtomicFileTest, AnOutputWritesStreamsInPlaceAndRefusesTheRest) {
  const fs::path to_null = dir / "to-null";
  fs::create_symlink("/dev/null", to_null);
  ASSERT_TRUE(write_output_file(to_null, bytes_of("x")));
  EXPECT_TRUE(fs::is_symlink(to_null));
  ASSERT_TRUE(write_output_file("/dev/null", bytes_of("x")));

  const fs::path fifo = dir / "fifo", to_fifo = dir / "to-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, to_fifo);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(write_output_file(to_fifo, bytes_of("through the link")));
  char received[64] = {};
  EXPECT_EQ(::read(reader, received, sizeof received), 16);
  EXPECT_STREQ(received, "through the link");
  ::close(reader);
  EXPECT_TRUE(fs::is_symlink(to_fifo) && fs::is_fifo(fifo));

  const fs::path folder = dir / "folder", to_folder = dir / "to-folder", socket = dir / "s";
  fs::create_directory(folder);
  fs::create_symlink(folder, to_folder);
  make_socket(socket);
  for (const fs::path& at : {folder, to_folder}) {
    auto refused = write_output_file(at, bytes_of("x"));
    ASSERT_FALSE(refused) << at;
    EXPECT_TRUE(refused.error().folder()) << at;
    EXPECT_EQ(refused.error().code, std::errc::is_a_directory) << at;
  }
  EXPECT_EQ(write_output_file(socket, bytes_of("x")).error().refused, "a socket");
  EXPECT_EQ(write_output_file(fifo, bytes_of("x")).error().refused, "a FIFO with no reader");
  EXPECT_TRUE(fs::is_symlink(to_folder) && fs::is_directory(folder) && fs::is_socket(socket));
  EXPECT_EQ(entries(), 6u);  // what the test made, and no temporary
}

// An open descriptor receives an output only where the caller names it (/proc/self/fd/N,
// /proc/<pid>/fd/N, /dev/fd/N, /dev/stdout); a link put at the output path that leads to one is
// replaced like any other link, so a file the process holds open keeps its bytes.
TEST_F(AtomicFileTest, AnOpenDescriptorIsWrittenOnlyWhereTheCallerNamesIt) {
  const fs::path database = dir / "held.db";
  const std::string stored(2000, 'd');
  corvane_test::write_file(database, stored);
  const int held = ::open(database.c_str(), O_RDWR | O_CLOEXEC);
  const int held_folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_GE(held_folder, 0);
  const std::string fd = std::to_string(held), own = "/proc/" + std::to_string(::getpid()) + "/fd/";
  fs::create_directory(dir / "out");
  fs::create_symlink("/proc/self/fd/" + fd, dir / "hop");
  const std::pair<const char*, fs::path> planted[] = {
      {"self", "/proc/self/fd/" + fd},
      {"pid", own + fd},
      {"dev-fd", "/dev/fd/" + fd},
      {"chain", dir / "hop"},
      {"relative", "../hop"},
      {"folder", "/proc/self/fd/" + std::to_string(held_folder)},  // not refused as a folder: replaced
  };
  for (const auto& [name, to] : planted) {
    const fs::path at = dir / "out" / name;
    fs::create_symlink(to, at);
    EXPECT_FALSE(output_refusal(at)) << name;
    ASSERT_TRUE(write_output_file(at, bytes_of("a new chart"))) << name;
    EXPECT_FALSE(fs::is_symlink(at)) << name;
    EXPECT_EQ(read(at), "a new chart") << name;
  }
  EXPECT_EQ(read(database), stored);
  EXPECT_TRUE(fs::is_symlink(dir / "hop"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()),
            std::ssize(planted));  // no temporary left

  for (const fs::path named : {"/proc/self/fd/" + fd, own + fd, "/dev/fd/" + fd}) {
    const std::string text = "named " + named.string();
    ASSERT_TRUE(write_output_file(named, bytes_of(text))) << named;
    EXPECT_EQ(read(database), text);
  }
  ::close(held);
  ::close(held_folder);

  // Standard output sent to a log: /dev/stdout named writes the log, a link to it is replaced. Nothing
  // is reported while the test's own output goes to the log.
  if (!fs::is_symlink("/dev/stdout")) GTEST_SKIP() << "missing system feature: /dev/stdout";
  const fs::path log = dir / "stdout.log", to_stdout = dir / "to-stdout";
  fs::create_symlink("/dev/stdout", to_stdout);
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);
  std::fflush(stdout);
  const int saved = ::dup(1);
  ASSERT_GE(saved, 0);
  ::dup2(log_fd, 1);
  const bool named = static_cast<bool>(write_output_file("/dev/stdout", bytes_of("to the log")));
  const bool linked = static_cast<bool>(write_output_file(to_stdout, bytes_of("a chart")));
  ::dup2(saved, 1);
  ::close(saved);
  ::close(log_fd);
  EXPECT_TRUE(named && linked);
  EXPECT_EQ(read(log), "to the log");
  EXPECT_FALSE(fs::is_symlink(to_stdout));
  EXPECT_EQ(read(to_stdout), "a chart");
  EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
  // The system's own link is never replaced by a temporary-and-rename writer.
  EXPECT_EQ(check_replaceable("/dev/stdout") == not_a_regular_file(), !fs::is_regular_file("/dev/stdout"));
}

// Every name the file system allows is written: where ".{name}.tmp-{pid}-{n}" would pass the name
// limit the temporary takes a prefix of the name, cut before a UTF-8 sequence, never within one.
TEST_F(AtomicFileTest, ANameAsLongAsTheFolderAllowsIsWritten) {
  if (::pathconf(dir.c_str(), _PC_NAME_MAX) != 255)
    GTEST_SKIP() << "missing system feature: a folder taking names of 255 bytes";
  std::string accents, euros;
  for (int i = 0; i < 127; ++i) accents += "\xc3\xa9";
  for (int i = 0; i < 85; ++i) euros += "\xe2\x82\xac";
  const std::string names[] = {std::string(200, 'a'), std::string(243, 'b'), std::string(255, 'c'),
                               accents + "x",         "x" + accents,         euros};
  const std::regex pattern(R"(\.(.+)\.tmp-[0-9]+-[0-9]+)");
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    const fs::path target = dir / name;
    auto writer = AtomicFileWriter::open(target, {.fsync = false});
    ASSERT_TRUE(writer) << writer.error().message();
    const std::string temp = writer->temporary().filename().native();
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(temp, parts, pattern)) << temp;
    const std::string taken = parts[1];
    EXPECT_LE(temp.size(), 255u);
    EXPECT_TRUE(name.starts_with(taken));
    EXPECT_EQ(utf8_lossy(taken), taken);  // no sequence cut in two
    const std::size_t tail = temp.size() - 1 - taken.size();
    if (1 + name.size() + tail <= 255) {
      EXPECT_EQ(taken, name);
    }
    ASSERT_FALSE(writer->append(bytes_of(name)));
    ASSERT_FALSE(writer->commit());
    EXPECT_EQ(read(target), name);
    ASSERT_TRUE(write_output_file(target, bytes_of("a chart")));
    EXPECT_EQ(read(target), "a chart");
  }
  EXPECT_EQ(entries(), std::size(names));
  // One byte past the limit is the file system's refusal, as before.
  EXPECT_EQ(write_output_file(dir / std::string(256, 'd'), bytes_of("x")).error().code,
            std::errc::filename_too_long);
}

// Writing an output removes the temporaries of that output which a killed writer left, once nobody
// has touched them for longer than the abandon age; nothing else in the folder is touched.
TEST_F(AtomicFileTest, AnOutputSweepsItsOwnAbandonedTemporaries) {
  const std::string long_name(255, 'l');
  std::string long_temp;  // what a writer calls the temporary of the long name (cut short)
  {
    auto writer = AtomicFileWriter::open(dir / long_name, {.fsync = false});
    ASSERT_TRUE(writer);
    long_temp = writer->temporary().filename().native();
  }
  const long old = kTemporaryAbandonedAfter.count() + 60;
  enum class Kind { File, Link, Folder };
  struct Case {
    std::string name;
    long seconds_ago;
    Kind kind;
    bool removed;
  };
  const Case cases[] = {
      {".chart.png.tmp-12345-0", old, Kind::File, true},
      {".chart.png.tmp-4194304-17", old, Kind::File, true},
      {long_temp, old, Kind::File, true},
      {".chart.png.tmp-12345-1", kTemporaryAbandonedAfter.count() - 60, Kind::File,
       false},                                               // a live writer's
      {".chart.png.tmp-12345-2", -3600, Kind::File, false},  // a time in the future
      {".chart.png.tmp-12345-3", old, Kind::Link, false},
      {".chart.png.tmp-12345-4", old, Kind::Folder, false},
      {".other.png.tmp-12345-0", old, Kind::File, false},
      {".chart.tmp-12345-0", old, Kind::File, false},  // a prefix of the name, but not one cut short
      {".chart.png.tmp-12345-0-1", old, Kind::File, false},
      {".chart.png.tmp-12345-0.bak", old, Kind::File, false},
      {".chart.png.tmp--0", old, Kind::File, false},
      {"chart.png.tmp-12345-0", old, Kind::File, false},
  };
  corvane_test::write_file(dir / "kept.txt", "the user's own file");
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  for (const Case& c : cases) {
    const fs::path at = dir / c.name;
    if (c.kind == Kind::File) corvane_test::write_file(at, "a whole chart");
    if (c.kind == Kind::Link) fs::create_symlink("kept.txt", at);
    if (c.kind == Kind::Folder) fs::create_directory(at);
    const timespec times[2] = {{now - c.seconds_ago, 0}, {now - c.seconds_ago, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << c.name;
  }
  ASSERT_TRUE(write_output_file(dir / "chart.png", bytes_of("a chart")));
  ASSERT_TRUE(write_output_file(dir / long_name, bytes_of("a chart")));
  for (const Case& c : cases) {
    struct stat st {};
    EXPECT_EQ(::lstat((dir / c.name).c_str(), &st) != 0, c.removed) << c.name;
  }
  EXPECT_EQ(read(dir / "kept.txt"), "the user's own file");
  EXPECT_EQ(read(dir / "chart.png"), "a chart");
  // One left after the folder was last looked at goes with the next write of its output. The
  // folder's time is set apart from the one the last write left, as a coarse clock might not.
  const fs::path later = dir / ".chart.png.tmp-777-0";
  corvane_test::write_file(later, "a whole chart");
  const timespec times[2] = {{now - old, 0}, {now - old, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, later.c_str(), times, 0), 0);
  const timespec changed[2] = {{now - 7, 0}, {now - 7, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), changed, 0), 0);
  ASSERT_TRUE(write_output_file(dir / "chart.png", bytes_of("a chart")));
  EXPECT_FALSE(fs::exists(later));
}

// A writer stopped between its temporary and the rename for longer than the abandon age finds the
// temporary taken by another writer's sweep: the output says so (the call may be retried) instead of
// "No such file or directory", and what stood at the path stays. Without its folder the rename's
// own error stands.
TEST_F(AtomicFileTest, AnOutputWhoseTemporaryWasRemovedSaysSo) {
  const fs::path maps = dir / "maps";
  const fs::path target = maps / "chart.png";
  for (const bool whole_folder : {false, true}) {
    fs::create_directories(maps);
    corvane_test::write_file(target, "the previous chart");
    const auto sweep = [&] {
      if (whole_folder) {
        fs::remove_all(maps);
        return;
      }
      for (const auto& e : fs::directory_iterator(maps))
        if (e.path().filename().native().starts_with(".chart.png.tmp-")) fs::remove(e.path());
    };
    auto written = write_output_file(target, bytes_of("a chart"), 0666, sweep);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().refused.empty());
    if (whole_folder) {
      EXPECT_EQ(written.error().code, std::errc::no_such_file_or_directory);
      continue;
    }
    EXPECT_EQ(written.error().code, temporary_removed());
    EXPECT_EQ(written.error().code.message(),
              "its temporary was removed as abandoned before it could be renamed: nothing was written to it "
              "for longer than 1800 s; the call may be retried");
    EXPECT_EQ(read(target), "the previous chart");
    EXPECT_EQ(std::distance(fs::directory_iterator(maps), fs::directory_iterator()), 1);
  }
}

// A write that fails part-way (here at the file-size limit) leaves the file that stood there.
TEST_F(AtomicFileTest, AnOutputCutShortLeavesThePreviousFile) {
  const fs::path target = dir / "chart.png";
  corvane_test::write_file(target, "the previous chart");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 65536)
    GTEST_SKIP() << "missing system feature: a file-size limit above 64 KiB";
  rlimit small = saved;
  small.rlim_cur = 65536;
  const auto handler =
      ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = write_output_file(target, std::vector<std::uint8_t>(200000, 1));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, handler);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, std::errc::file_too_large);
  EXPECT_EQ(read(target), "the previous chart");
  EXPECT_EQ(entries(), 1u);
}

// A reader that holds a FIFO open and stops reading does not hold the write once a stop is asked for.
TEST_F(AtomicFileTest, AStalledReaderDoesNotHoldAnOutputPastAStop) {
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  set_interrupt_poll([]() noexcept { return true; });
  auto written =
      write_output_file(fifo, std::vector<std::uint8_t>(std::size_t{8} << 20, 1));  // beyond any pipe
  set_interrupt_poll(nullptr);
  clear_interrupt();
  ::close(reader);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, std::errc::operation_canceled);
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

// The streaming writer: the target keeps its old bytes until the commit, and every way of giving up
// (abort, a dropped writer, a failed commit) leaves no temporary behind.
TEST_F(AtomicFileTest, StreamingWriterCommitsOrLeavesTheTargetAsItWas) {
  const fs::path target = dir / "s.bin";
  ASSERT_FALSE(write_file_atomic(target, std::string_view("old")));
  enum class End { Commit, Abort, Drop, FolderAtTarget };
  for (const End end : {End::Commit, End::Abort, End::Drop, End::FolderAtTarget}) {
    ASSERT_FALSE(write_file_atomic(target, std::string_view("old"), {.fsync = false}));
    {
      auto writer = AtomicFileWriter::open(target, {.fsync = false});
      ASSERT_TRUE(writer) << writer.error().message();
      const fs::path temp = writer->temporary();
      EXPECT_EQ(temp.parent_path(), dir);
      EXPECT_TRUE(temp.filename().native().starts_with(".s.bin.tmp-")) << temp;
      ASSERT_FALSE(writer->append(bytes_of("new ")));
      ASSERT_FALSE(writer->append({}));
      ASSERT_FALSE(writer->append(bytes_of("bytes")));
      EXPECT_EQ(read(target), "old");  // nothing shows before the commit
      switch (end) {
        case End::Commit:
          ASSERT_FALSE(writer->commit());
          EXPECT_EQ(read(target), "new bytes");
          EXPECT_EQ(writer->commit(), std::errc::bad_file_descriptor);  // once only
          break;
        case End::Abort:
          writer->abort();
          EXPECT_EQ(writer->append(bytes_of("x")), std::errc::bad_file_descriptor);
          EXPECT_EQ(writer->commit(), std::errc::bad_file_descriptor);
          break;
        case End::Drop:
          break;
        case End::FolderAtTarget:
          // Something put a folder where the file stood while the bytes came: it is not replaced.
          fs::remove(target);
          fs::create_directory(target);
          EXPECT_EQ(writer->commit(), not_a_regular_file());
          EXPECT_TRUE(fs::is_directory(target));
          fs::remove(target);
          break;
      }
    }
    EXPECT_EQ(entries(), end == End::FolderAtTarget ? 0u : 1u) << static_cast<int>(end);
    if (end == End::Abort || end == End::Drop) {
      EXPECT_EQ(read(target), "old");
    }
  }
}

TEST_F(AtomicFileTest, StreamingWriterMovesAndRefusesWhatItCannotReplace) {
  const fs::path target = dir / "m.txt";
  auto opened = AtomicFileWriter::open(target, {.fsync = false, .mode = 0600});
  ASSERT_TRUE(opened);
  AtomicFileWriter moved = std::move(*opened);
  // The moved-from writer owns nothing: dropping or aborting it leaves the temporary alone.
  opened->abort();
  EXPECT_EQ(opened->append(bytes_of("x")), std::errc::bad_file_descriptor);
  ASSERT_FALSE(moved.append(bytes_of("kept")));
  ASSERT_FALSE(moved.commit());
  EXPECT_EQ(read(target), "kept");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entries(), 1u);

  fs::create_directory(dir / "sub");
  EXPECT_EQ(AtomicFileWriter::open(dir / "sub").error(), not_a_regular_file());
  EXPECT_EQ(AtomicFileWriter::open(dir / "missing" / "f").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(AtomicFileWriter::open(dir / "").error(), std::errc::is_a_directory);
  EXPECT_EQ(entries(), 2u);  // m.txt and sub: no temporary was made
}

// Every name under `root`, relative and sorted: what a call left behind.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root))
    names.push_back(fs::relative(e.path(), root).native());
  std::sort(names.begin(), names.end());
  return names;
}

// What would stop the making is seen before any folder is made: a refused folder leaves the tree as
// it was, and a made one adds exactly its missing folders.
TEST_F(AtomicFileTest, FoldersAreMadeWholeOrNotAtAll) {
  if (::pathconf(dir.c_str(), _PC_NAME_MAX) != 255)
    GTEST_SKIP() << "missing system feature: a folder taking names of 255 bytes";
  corvane_test::write_file(dir / "plain", "a file");
  fs::create_directory(dir / "had");
  fs::create_symlink("nowhere", dir / "dangling");
  const std::vector<std::string> before = tree(dir);
  struct Case {
    std::string folder;
    std::errc refused;  // std::errc{} for a folder that is made
    std::vector<std::string> made;
  };
  const std::string too_long(256, 'n');
  // Names the file system takes, more of them than a path may hold.
  std::string deep;
  while (deep.size() < PATH_MAX) deep += std::string(200, 's') + "/";
  const Case cases[] = {
      {"q/r/" + too_long, std::errc::filename_too_long, {}},
      {too_long + "/r", std::errc::filename_too_long, {}},
      {deep, std::errc::filename_too_long, {}},
      {"plain/sub/deeper", std::errc::not_a_directory, {}},
      {"plain/", std::errc::not_a_directory, {}},
      {"plain", std::errc::not_a_directory, {}},
      {"dangling/sub", std::errc::not_a_directory, {}},
      {"had/x/y", std::errc{}, {"had/x", "had/x/y"}},
      {"new/a/", std::errc{}, {"new", "new/a"}},
      {"new2/../new3", std::errc{}, {"new2", "new3"}},
      {"had", std::errc{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.substr(0, 40));
    const fs::path folder = dir / c.folder;
    EXPECT_EQ(folder_refusal(folder), c.refused);
    EXPECT_EQ(create_folders(folder), c.refused);
    std::vector<std::string> expected = before;
    expected.insert(expected.end(), c.made.begin(), c.made.end());
    std::ranges::sort(expected);
    EXPECT_EQ(tree(dir), expected);
    for (const std::string& made : c.made | std::views::reverse) fs::remove(dir / made);
  }
  EXPECT_EQ(folder_refusal(""), std::errc::no_such_file_or_directory);
  EXPECT_EQ(create_folders(""), std::errc::no_such_file_or_directory);
  // A call's folders are made whole or not at all: one that cannot be made takes back those made for
  // the ones before it.
  const fs::path both[] = {dir / "out/maps", dir / "plain/cache"};
  const auto refused = create_all_folders(both);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->index, 1u);
  EXPECT_EQ(refused->code, std::errc::not_a_directory);
  EXPECT_EQ(tree(dir), before);
  // A second making of the same folders finds them there.
  ASSERT_FALSE(create_folders(dir / "kept/a"));
  ASSERT_FALSE(create_folders(dir / "kept/a"));
}

TEST_F(AtomicFileTest, AFileThatCannotBeWrittenUnderItsNameIsSeenFirst) {
  if (::pathconf(dir.c_str(), _PC_NAME_MAX) != 255)
    GTEST_SKIP() << "missing system feature: a folder taking names of 255 bytes";
  // Folders of names the file system takes, leaving `room` bytes of the system's path limit.
  const auto leaving = [&](std::size_t room) {
    std::string path = dir.native();
    while (PATH_MAX - room - path.size() > 250) path += "/" + std::string(200, 'd');
    return path + "/" + std::string(PATH_MAX - room - path.size() - 1, 'e');
  };
  // The temporary adds its pattern and this process's id to the name: ".{name}.tmp-{pid}-{counter}".
  const std::size_t temporary = fmt::format(".tmp-{}-{}", ::getpid(), ULONG_MAX).size() + 1;
  const std::pair<std::string, std::errc> cases[] = {
      {(dir / "q/r" / std::string(256, 'n')).native() + ".png", std::errc::filename_too_long},
      {(dir / "q/r" / std::string(255, 'n')).native(), std::errc{}},
      {std::string(PATH_MAX, 'p'), std::errc::filename_too_long},
      {(dir / "x.png").native(), std::errc{}},
      {(dir / "q/").native(), std::errc{}},  // a folder's form is names_a_folder's to refuse
      // A folder within the limit whose file's temporary is not.
      {leaving(temporary + 20) + "/map.png", std::errc{}},
      {leaving(temporary + 6) + "/map.png", std::errc::filename_too_long},
  };
  for (const auto& [path, refused] : cases) {
    SCOPED_TRACE(path.substr(path.size() - std::min<std::size_t>(path.size(), 40)));
    EXPECT_EQ(file_name_refusal(path), refused);
  }
  EXPECT_TRUE(tree(dir).empty());
  // What it lets through is written.
  const fs::path fits = leaving(temporary + 20) + "/map.png";
  ASSERT_TRUE(write_output_file(fits, bytes_of("a map")));
  EXPECT_EQ(read(fits), "a map");
}

// Two calls drawing into one new tree at once, one of them giving up and removing the folders it
// found empty (as a tool that cleans up after itself would): the other always writes its file. In
// even rounds the folders go once both have made them and before the other writes (where a take-back
// after a failure hits); in odd rounds both run free, the removal meeting the other's making anywhere.
// The making looks again when a folder it met is gone, and the write makes its folders again.
TEST_F(AtomicFileTest, AWriteSurvivesFoldersRemovedUnderIt) {
  constexpr int kRounds = 100;
  std::barrier start(2), made(2), removed(2);
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex failure_mutex;
  const auto failed = [&](std::string what) {
    if (failures.fetch_add(1) == 0) {
      const std::lock_guard lock(failure_mutex);
      first_failure = std::move(what);
    }
  };
  const auto tree_of = [&](int round) { return dir / fmt::format("r{}", round); };
  std::thread giving_up([&] {
    for (int round = 0; round < kRounds; ++round) {
      start.arrive_and_wait();
      const fs::path root = tree_of(round);
      if (const std::error_code ec = create_folders(root / "x/y"))
        failed("a giver's making: " + ec.message());
      if (round % 2 == 0) made.arrive_and_wait();
      for (const fs::path& folder : {root / "x/y", root / "x", root}) {
        if (::rmdir(folder.c_str()) != 0) break;
      }
      if (round % 2 == 0) removed.arrive_and_wait();
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    start.arrive_and_wait();
    const fs::path folder = tree_of(round) / "x/y";
    const std::error_code making = create_folders(folder);
    if (round % 2 == 0) {
      made.arrive_and_wait();
      removed.arrive_and_wait();
    }
    if (making) {
      failed("making: " + making.message());
    } else if (auto written = write_output_file(folder / "b.png", bytes_of("a chart")); !written) {
      failed("writing: " + written.error().code.message());
    }
  }
  giving_up.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
}

}  // namespace
}  // namespace corvane_core
