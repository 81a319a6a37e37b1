/*
 * Records what a program was built from: the commit, ref and dirty state of the workspace and its
 * vendored repositories, the lock file's digest and the toolchain, and turns that record into
 * JSON. Commits and refs are read straight from git's own files, while the dirty state and the
 * compiler version come from child processes run under a time limit. During capture, a fact that
 * cannot be found leaves its optional field empty instead of failing the whole; only the JSON step
 * reports failure, for a path that is not UTF-8. Attempt ids are made here too, from a counter
 * shared across the process.
 */
#include "products/publication/publication_provenance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "products/publication/publication.hpp"

#ifndef CORVANE_PRODUCTS_SOURCE_DIR
// Where the upward search for the lock file starts; the build normally passes it in as a
// definition.
#define CORVANE_PRODUCTS_SOURCE_DIR ""
#endif
#ifndef CORVANE_CXX_COMPILER
#define CORVANE_CXX_COMPILER "c++"
#endif
#ifndef CORVANE_BUILD_PROFILE
#define CORVANE_BUILD_PROFILE "release"
#endif

// POSIX leaves this declaration to the program. Children get the environment unchanged, so git and
// the compiler see the caller's PATH.
extern char** environ;

namespace corvane_products {

namespace fs = std::filesystem;

namespace {

// Atomic, so two threads asking for an id in the same nanosecond still hash different input.
std::atomic<std::uint64_t> attempt_counter{0};

struct SiblingRow {
  std::string_view name;
  std::string_view relative_path;
};
// The order here is the order of the siblings in the JSON record.
constexpr SiblingRow kSiblings[] = {
    {"atmocalc", "vendor/atmocalc"}, {"fetchcore", "vendor/fetchcore"}, {"fieldkit", "vendor/fieldkit"},
    {"atmomath", "vendor/atmomath"}, {"echokit", "vendor/echokit"},     {"fieldcodec", "vendor/fieldcodec"},
    {"soundkit", "vendor/soundkit"}, {"arrayfile", "vendor/arrayfile"},
};

constexpr std::string_view kWhitespace = " \t\r\n\v\f";

// The result is a view into `text`, which must outlive it. Once a first non-blank is found, a last
// one exists too, so the length cannot underflow: " ab " gives first 1, last 2, length 2.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

// A small text file read whole (HEAD, refs, .git files, packed-refs); none when unreadable,
// larger than `limit` or not valid UTF-8 (such a file is not one git wrote).
std::optional<std::string> read_text(const fs::path& path, std::size_t limit = 16u << 20) {
  // Only regular files are opened, so a ref name that is really a folder, such as refs/heads,
  // yields none.
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string text;
  char buffer[8192];
  // The last, short read sets the fail state yet still delivers bytes, hence the gcount test. A
  // file of 10000 bytes arrives as 8192, then 1808, then 0, which ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > limit) {
      return std::nullopt;
    }
  }
  if (in.bad() || !corvane_core::is_valid_utf8(text)) {
    return std::nullopt;
  }
  return text;
}

// Finds the folder holding HEAD. `.git` is either that folder itself or, in linked work trees and
// submodules, a small file reading "gitdir: <path>", whose relative path counts from the
// repository folder.
std::optional<fs::path> git_folder(const fs::path& repo) {
  const fs::path dot_git = repo / ".git";
  std::error_code error;
  const auto status = fs::status(dot_git, error);
  if (!fs::exists(status)) {
    return std::nullopt;
  }
  if (fs::is_regular_file(status)) {
    auto text = read_text(dot_git, 64 * 1024);
    if (!text) {
      return std::nullopt;
    }
    std::string_view content = trim(*text);
    if (!content.starts_with("gitdir:")) {
      return std::nullopt;
    }
    const std::string_view target = trim(content.substr(7));
    if (target.empty()) {
      return std::nullopt;
    }
    return target.front() == '/' ? fs::path(target) : repo / target;
  }
  return dot_git;
}

// In a linked work tree's git folder, "commondir" names the shared one, usually relative to it:
// "../.." in /r/.git/worktrees/x leads to /r/.git. An ordinary repository has no such file and
// gets none.
std::optional<fs::path> common_git_folder(const fs::path& git) {
  auto text = read_text(git / "commondir", 64 * 1024);
  if (!text) {
    return std::nullopt;
  }
  const std::string_view target = trim(*text);
  if (target.empty()) {
    return std::nullopt;
  }
  return target.front() == '/' ? fs::path(target) : git / target;
}

// Looks for a line "<sha> <ref>" whose ref matches in full; the first match decides. The name is
// only compared, never opened as a path.
std::optional<std::string> packed_ref(const fs::path& git, std::string_view ref) {
  auto text = read_text(git / "packed-refs");
  if (!text) {
    return std::nullopt;
  }
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    // '#' starts the header and '^' the commit an annotated tag above it points to; neither line
    // names a ref.
    if (line.empty() || line.front() == '#' || line.front() == '^' || trim(line).empty()) {
      continue;
    }
    const auto blank = line.find(' ');
    if (blank == std::string::npos) {
      continue;
    }
    if (trim(std::string_view(line).substr(blank + 1)) == ref) {
      const std::string_view sha = trim(std::string_view(line).substr(0, blank));
      return sha.empty() ? std::nullopt : std::optional<std::string>(sha);
    }
  }
  return std::nullopt;
}

// Fixed at compile time by the target's macros, in two parts, such as "x86_64-linux".
std::string target_triple() {
#if defined(__x86_64__)
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#else
  constexpr std::string_view arch = "unknown";
#endif
#if defined(__linux__)
  constexpr std::string_view os = "linux";
#elif defined(__APPLE__)
  constexpr std::string_view os = "macos";
#else
  constexpr std::string_view os = "unknown";
#endif
  return fmt::format("{}-{}", arch, os);
}

std::uint64_t unix_nanos_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before the epoch gives 0 instead of wrapping to a huge unsigned value.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// The JSON library throws when it dumps a string that is not UTF-8, so such a path is refused here
// with false.
bool path_json(const fs::path& path, nlohmann::ordered_json& out) {
  if (!corvane_core::is_valid_utf8(path.native())) {
    return false;
  }
  out = path.native();
  return true;
}

// Absent facts are left out rather than written as null. On false, `out` is already partly filled
// and must be dropped.
bool repo_json(const GitRepoProvenance& repo, nlohmann::ordered_json& out) {
  out = nlohmann::ordered_json::object();
  out["name"] = repo.name;
  nlohmann::ordered_json path;
  if (!path_json(repo.path, path)) {
    return false;
  }
  out["path"] = std::move(path);
  if (repo.git_sha) out["git_sha"] = *repo.git_sha;
  if (repo.git_ref) out["git_ref"] = *repo.git_ref;
  if (repo.dirty) out["dirty"] = *repo.dirty;
  return true;
}

}  // namespace

// FNV-1a over 24 bytes, the three words each taken lowest byte first by shifting, so the id does
// not depend on the machine's byte order. Padding keeps it at 16 hex digits even when the hash has
// leading zeros.
std::string attempt_id_from(std::uint32_t pid, std::uint64_t unix_nanos, std::uint64_t counter) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::uint64_t word : {static_cast<std::uint64_t>(pid), unix_nanos, counter}) {
    for (int byte = 0; byte < 8; ++byte) {
      hash ^= (word >> (8 * byte)) & 0xFF;
      hash *= 0x100000001b3ull;
    }
  }
  return fmt::format("{:016x}", hash);
}

std::string new_attempt_id() {
  return attempt_id_from(static_cast<std::uint32_t>(::getpid()), unix_nanos_now(),
                         attempt_counter.fetch_add(1));
}

// Tests the folder, then each parent: from /a/b it tries /a/b, /a and /. The root is its own
// parent, which ends the walk. With no lock file on the way up, the starting folder itself is
// returned.
fs::path workspace_root_from_manifest_dir(const fs::path& folder) {
  fs::path candidate = folder;
  // Bounded by the path's depth: each step removes one component.
  for (int guard = 0; guard < 4096; ++guard) {
    std::error_code error;
    if (fs::exists(fs::status(candidate / kLockFileName, error))) {
      return candidate;
    }
    if (!candidate.has_parent_path() || candidate.parent_path() == candidate) {
      break;
    }
    candidate = candidate.parent_path();
  }
  return folder;
}

fs::path build_workspace_root() {
  return workspace_root_from_manifest_dir(fs::path(CORVANE_PRODUCTS_SOURCE_DIR));
}

// Returns the child's standard output only if it exited with 0; a failed start, a timeout, a
// signal or another exit status gives none. Input and error output go to /dev/null, so the child
// can neither wait for a terminal nor write to ours.
std::optional<std::string> run_child_capture(const std::vector<std::string>& argv,
                                             std::chrono::milliseconds limit) {
  if (argv.empty()) {
    return std::nullopt;
  }
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 copy on descriptor 1 does not
  // carry the flag and stays open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // These pointers borrow from `argv`, which outlives the spawn; the cast only satisfies the C
  // signature.
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  pid_t child = -1;
  const int spawned = ::posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
  // The parent's write end is closed right after this, because read reports end of output only
  // once nobody holds that end open.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }

  std::string output;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  // The pipe is drained before waiting for the child: one that fills the pipe would block, and
  // waiting first would then never end. The time left is recomputed each round, so interruptions
  // and slow trickles of output do not extend the deadline.
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd entry{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;  // end of output
    }
    output.append(buffer, static_cast<std::size_t>(got));
    if (output.size() > (1u << 20)) {
      timed_out = true;  // a status listing this long is no answer worth waiting for
      break;
    }
  }
  ::close(pipe_fds[0]);
  if (timed_out) {
    ::kill(child, SIGKILL);
  }
  // The child is reaped after a kill as well, or it would remain as a zombie.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return output;
}

// A HEAD of "ref: refs/heads/main" sets git_ref and looks the commit up; a detached HEAD holds the
// commit itself, so git_ref stays empty.
GitRepoProvenance capture_git_repo_provenance(std::string name, const fs::path& folder) {
  GitRepoProvenance repo{std::move(name), folder, std::nullopt, std::nullopt, std::nullopt};
  if (auto git = git_folder(folder)) {
    if (auto head_text = read_text(*git / "HEAD", 64 * 1024)) {
      const std::string_view head = trim(*head_text);
      if (head.size() > 4 && head.starts_with("ref: ")) {
        const std::string ref(trim(head.substr(5)));
        if (!ref.empty()) {
          repo.git_ref = ref;
          // A ref name never leaves the git folder: "..", absolute names and NULs are not refs.
          const bool plain_ref = ref.find("..") == std::string::npos && ref.front() != '/';
          // The loose file goes first: git writes new commits there, and the packed entry for the
          // same ref may be older.
          std::optional<std::string> loose = plain_ref ? read_text(*git / ref, 4096) : std::nullopt;
          if (loose && !trim(*loose).empty()) {
            repo.git_sha = std::string(trim(*loose));
          } else {
            repo.git_sha = packed_ref(*git, ref);
          }
          // A linked work tree keeps only its HEAD; the branches live in the shared git folder
          // its "commondir" names.
          if (!repo.git_sha && plain_ref) {
            if (auto common = common_git_folder(*git)) {
              loose = read_text(*common / ref, 4096);
              if (loose && !trim(*loose).empty()) {
                repo.git_sha = std::string(trim(*loose));
              } else {
                repo.git_sha = packed_ref(*common, ref);
              }
            }
          }
        }
      } else if (!head.empty()) {
        repo.git_sha = std::string(head);
      }
    }
  }
  std::error_code error;
  if (fs::exists(fs::status(folder, error))) {
    // Porcelain output has one line per change and is empty when there is none. If git cannot run
    // or fails, `dirty` stays unset, which is distinct from false.
    if (auto status =
            run_child_capture({"git", "-C", folder.native(), "status", "--porcelain"}, kChildTimeLimit)) {
      repo.dirty = !status->empty();
    }
  }
  return repo;
}

BuildProvenance capture_build_provenance(const fs::path& workspace_root) {
  BuildProvenance provenance;
  provenance.corvane = capture_git_repo_provenance("corvane", workspace_root);
  // A sibling whose folder is absent is skipped, so the list may be shorter than the table.
  for (const SiblingRow& row : kSiblings) {
    const fs::path folder = workspace_root / row.relative_path;
    std::error_code error;
    if (fs::exists(fs::status(folder, error))) {
      provenance.siblings.push_back(capture_git_repo_provenance(std::string(row.name), folder));
    }
  }
  if (auto digest = artifact_identity_from_path(workspace_root / kLockFileName)) {
    provenance.lockfile_sha256 = digest->sha256;
  }
  provenance.toolchain.profile = CORVANE_BUILD_PROFILE;
  provenance.toolchain.target_triple = target_triple();
  if (auto version = run_child_capture({CORVANE_CXX_COMPILER, "--version"}, kChildTimeLimit)) {
    // Only the ends are trimmed; a version text of several lines keeps its inner line breaks.
    const std::string text(trim(corvane_core::utf8_lossy(*version)));
    if (!text.empty()) {
      provenance.toolchain.compiler_version = text;
    }
  }
  return provenance;
}

// Members keep the order of insertion, and empty facts are omitted. One unusable path, even a
// sibling's, fails the whole record, leaving `out` incomplete.
bool to_json(const BuildProvenance& provenance, nlohmann::ordered_json& out) {
  out = nlohmann::ordered_json::object();
  nlohmann::ordered_json main;
  if (!repo_json(provenance.corvane, main)) {
    return false;
  }
  out["corvane"] = std::move(main);
  if (!provenance.siblings.empty()) {
    auto siblings = nlohmann::ordered_json::array();
    for (const GitRepoProvenance& sibling : provenance.siblings) {
      nlohmann::ordered_json entry;
      if (!repo_json(sibling, entry)) {
        return false;
      }
      siblings.push_back(std::move(entry));
    }
    out["siblings"] = std::move(siblings);
  }
  if (provenance.lockfile_sha256) {
    out["lockfile_sha256"] = *provenance.lockfile_sha256;
  }
  nlohmann::ordered_json toolchain;
  toolchain["profile"] = provenance.toolchain.profile;
  toolchain["target_triple"] = provenance.toolchain.target_triple;
  if (provenance.toolchain.compiler_version) {
    toolchain["compiler_version"] = *provenance.toolchain.compiler_version;
  }
  out["toolchain"] = std::move(toolchain);
  return true;
}

}  // namespace corvane_products
