/*
 * Checks how build provenance is read from a source tree, how attempt ids are formed and how child
 * processes are captured. The provenance tests lay out real git repositories or hand-written git
 * folders in a temporary directory, then compare what the capture functions report with what was
 * put there. The expected commit comes from asking git through run_child_capture, so a break in
 * that function also shows up as failures in the repository tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "products/publication/publication.hpp"
#include "products/publication/publication_provenance.hpp"

namespace corvane_products {
namespace {

namespace fs = std::filesystem;

// Owns one temporary directory for the length of a test: the constructor creates it and the
// destructor deletes it with everything inside. Relative paths given to its methods are resolved
// below that directory.
class Workspace {
 public:
  Workspace() {
    static int counter = 0;
    // The process id keeps parallel test processes apart, and the counter keeps apart several
    // workspaces within one process.
    root_ = fs::temp_directory_path() /
            ("corvane_provenance_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(root_);
  }
  ~Workspace() {
    // With the error code, a filesystem failure during cleanup is dropped; thrown from a
    // destructor, it would end the whole test run.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }
  void write(const fs::path& relative, std::string_view text) const {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }
  // A real repository with one commit on main; returns its sha.
  std::string git_init(const fs::path& relative) const {
    const fs::path repo = root_ / relative;
    fs::create_directories(repo);
    const std::string quiet = " >/dev/null 2>&1";
    const std::string c = "git -C '" + repo.native() + "' ";
    run(c + "init -q -b main" + quiet);
    std::ofstream(repo / "file.txt") << "content\n";
    run(c + "add file.txt" + quiet);
    // Identity and signing are set for this one command, so the commit works on a machine with no
    // git configuration or with signing switched on.
    run(c + "-c user.name=t -c user.email=t@t -c commit.gpgsign=false commit -q -m one" + quiet);
    return sha_of(repo);
  }
  // Cuts the output at the first newline, since git ends the sha with one; a failed child gives an
  // empty string.
  static std::string sha_of(const fs::path& repo) {
    auto out = run_child_capture({"git", "-C", repo.native(), "rev-parse", "HEAD"}, kChildTimeLimit);
    return out ? std::string(out->substr(0, out->find('\n'))) : std::string();
  }
  // A failed ASSERT returns from this function only: the failure is recorded, but git_init and the
  // calling test carry on.
  static void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

 private:
  fs::path root_;
};

TEST(AttemptId, SixteenHexDigitsDistinctAndFnvOfTheInputs) {
  // Exact outputs are pinned, so any change in how the three inputs are mixed fails here.
  EXPECT_EQ(attempt_id_from(1234, 1700000000123456789ull, 7), "64e1f2ae87d29664");
  EXPECT_EQ(attempt_id_from(0, 0, 0), "81d23fd7003c2305");
  EXPECT_EQ(attempt_id_from(42, 0, 17), "001b5e3c5d27569e");  // leading zeros kept
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_attempt_id();
    ASSERT_EQ(id.size(), 16u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ids.insert(id);
  }
  // The set drops duplicates, so a full count means that no two ids were equal.
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_NE(attempt_id_from(1, 5, 0), attempt_id_from(1, 5, 1));  // a frozen clock still differs
}

TEST(Provenance, PackedRefsDetachedHeadAndGitdirFiles) {
  Workspace ws;
  const std::string sha = ws.git_init("main");
  auto repo = capture_git_repo_provenance("corvane", ws.root() / "main");
  EXPECT_EQ(repo.git_sha, sha);
  EXPECT_EQ(repo.git_ref, "refs/heads/main");
  EXPECT_EQ(repo.dirty, false);
  EXPECT_EQ(repo.path, ws.root() / "main");

  // No tracked file changes here; one untracked file is enough to make the tree dirty.
  ws.write("main/untracked.txt", "x");
  EXPECT_EQ(capture_git_repo_provenance("c", ws.root() / "main").dirty, true);

  // The branch only in packed-refs.
  Workspace::run("git -C '" + (ws.root() / "main").native() + "' pack-refs --all");
  // Were the loose ref still there, the next capture could read it and prove nothing about
  // packed-refs.
  ASSERT_FALSE(fs::exists(ws.root() / "main/.git/refs/heads/main"));
  auto packed = capture_git_repo_provenance("c", ws.root() / "main");
  EXPECT_EQ(packed.git_sha, sha);
  EXPECT_EQ(packed.git_ref, "refs/heads/main");

  // Hand-made git folders: a detached HEAD, a .git file with a relative gitdir, garbage.
  ws.write("detached/.git/HEAD", "  0123456789abcdef0123456789abcdef01234567\n");
  // The surrounding blanks are trimmed, and a bare sha in HEAD means there is a commit but no
  // branch to name.
  auto detached = capture_git_repo_provenance("d", ws.root() / "detached");
  EXPECT_EQ(detached.git_sha, "0123456789abcdef0123456789abcdef01234567");
  EXPECT_FALSE(detached.git_ref);

  ws.write("store/wt.git/HEAD", "ref: refs/heads/feature\n");
  // The lookup has to get past a header, another branch (ffff), a peeled line and a blank line,
  // and strip the carriage returns, to arrive at aaaa.
  ws.write("store/wt.git/packed-refs",
           "# pack-refs with: peeled\r\nffff refs/heads/other\r\n^abcd\r\n\r\naaaa refs/heads/feature\r\n");
  // The relative path counts from the folder holding the .git file, so it leads from linked to
  // store/wt.git.
  ws.write("linked/.git", "gitdir: ../store/wt.git\n");
  auto linked = capture_git_repo_provenance("l", ws.root() / "linked");
  EXPECT_EQ(linked.git_ref, "refs/heads/feature");
  EXPECT_EQ(linked.git_sha, "aaaa");

  // A linked work tree made by git: its own git folder holds only HEAD, the branch is in the
  // shared folder named by "commondir" (loose, then packed).
  const std::string main_sha = ws.git_init("shared");
  Workspace::run("git -C '" + (ws.root() / "shared").native() + "' worktree add -q -b side '" +
                 (ws.root() / "side").native() + "' >/dev/null 2>&1");
  auto side = capture_git_repo_provenance("s", ws.root() / "side");
  EXPECT_EQ(side.git_ref, "refs/heads/side");
  // The side branch starts at the only commit of the shared repository, hence the same sha.
  EXPECT_EQ(side.git_sha, main_sha);
  Workspace::run("git -C '" + (ws.root() / "shared").native() + "' pack-refs --all");
  EXPECT_EQ(capture_git_repo_provenance("s", ws.root() / "side").git_sha, main_sha);

  ws.write("garbage/.git", "not a gitdir line");
  auto garbage = capture_git_repo_provenance("g", ws.root() / "garbage");
  EXPECT_FALSE(garbage.git_sha);
  EXPECT_FALSE(garbage.git_ref);

  // The bytes ff and fe never occur in valid UTF-8, and such a branch name is reported as no ref.
  ws.write("badhead/.git/HEAD", "ref: refs/heads/\xff\xfe\n");
  EXPECT_FALSE(capture_git_repo_provenance("b", ws.root() / "badhead").git_ref);

  ws.write("escape/.git/HEAD", "ref: ../../../../etc/passwd\n");
  auto escape = capture_git_repo_provenance("e", ws.root() / "escape");
  EXPECT_FALSE(escape.git_sha);

  // A folder that does not exist gives empty fields, not an exception.
  auto missing = capture_git_repo_provenance("m", ws.root() / "nowhere");
  EXPECT_FALSE(missing.git_sha);
  EXPECT_FALSE(missing.dirty);
}

TEST(Provenance, WorkspaceRootSiblingsLockFileAndToolchain) {
  Workspace ws;
  // The empty path makes the workspace root itself the repository.
  ws.git_init("");
  ws.write(std::string(kLockFileName), "locked deps\n");
  ws.write("src/products/nested/keep.txt", "");
  fs::create_directories(ws.root() / "vendor/fetchcore");
  fs::create_directories(ws.root() / "vendor/soundkit");
  // The start folder lies three levels below the root; the next check covers the filesystem root,
  // which has no parent to climb to.
  EXPECT_EQ(workspace_root_from_manifest_dir(ws.root() / "src/products/nested"), ws.root());
  EXPECT_EQ(workspace_root_from_manifest_dir("/"), fs::path("/"));

  const BuildProvenance provenance = capture_build_provenance(ws.root());
  EXPECT_EQ(provenance.corvane.name, "corvane");
  EXPECT_TRUE(provenance.corvane.git_sha);
  // Both vendor folders are empty and have no .git of their own, yet they are listed. The ASSERT
  // stops the test before the indexing below could run past the end.
  ASSERT_EQ(provenance.siblings.size(), 2u);
  EXPECT_EQ(provenance.siblings[0].name, "fetchcore");
  EXPECT_EQ(provenance.siblings[1].name, "soundkit");
  // The hash covers the exact bytes of the file, final newline included.
  EXPECT_EQ(provenance.lockfile_sha256, sha256_hex("locked deps\n"));
  EXPECT_EQ(provenance.toolchain.target_triple, "x86_64-linux");
  ASSERT_TRUE(provenance.toolchain.compiler_version);
  EXPECT_FALSE(provenance.toolchain.compiler_version->empty());
  EXPECT_NE(provenance.toolchain.compiler_version->back(), '\n');

  // ordered_json keeps insertion order, so the key check below also fixes the order of the output;
  // the plain json type would sort lockfile_sha256 before siblings.
  nlohmann::ordered_json json;
  ASSERT_TRUE(to_json(provenance, json));
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) {
    keys.push_back(it.key());
  }
  EXPECT_THAT(keys, ::testing::ElementsAre("corvane", "siblings", "lockfile_sha256", "toolchain"));

  // This folder sits inside a workspace that has a lock file, but only the given folder is
  // searched, not its parents.
  const BuildProvenance bare = capture_build_provenance(ws.root() / "vendor/fetchcore");
  EXPECT_TRUE(bare.siblings.empty());
  EXPECT_FALSE(bare.lockfile_sha256);
}

// The build's own source tree: its workspace root is the checkout (the anchor is a file every
// checkout has), so a manifest written from it names the commit.
TEST(Provenance, BuildWorkspaceRootIsTheCheckout) {
  const fs::path root = build_workspace_root();
  EXPECT_TRUE(fs::exists(root / kLockFileName)) << root;
  EXPECT_TRUE(fs::exists(root / "src/products")) << root;
  if (!fs::exists(root / ".git")) GTEST_SKIP() << "missing system feature: a git checkout (built from a tree without git)";
  const BuildProvenance provenance = capture_build_provenance(root);
  ASSERT_TRUE(provenance.corvane.git_sha);
  // MatchesRegex must match the whole string, so an abbreviated sha fails too.
  EXPECT_THAT(*provenance.corvane.git_sha, ::testing::MatchesRegex("[0-9a-f]{40}"));
  EXPECT_EQ(*provenance.corvane.git_sha, Workspace::sha_of(root));
  EXPECT_TRUE(provenance.lockfile_sha256);
}

TEST(ChildProcess, TimeLimitAndFailures) {
  EXPECT_EQ(run_child_capture({"echo", "hi"}, kChildTimeLimit), "hi\n");
  // A non-zero exit gives no value at all, as does a program that cannot be started.
  EXPECT_FALSE(run_child_capture({"false"}, kChildTimeLimit));
  EXPECT_FALSE(run_child_capture({"/no/such/program"}, kChildTimeLimit));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_child_capture({"sleep", "30"}, std::chrono::milliseconds(200)));
  // The child would sleep for 30 seconds and the limit is 200 ms; a bound of 5 seconds leaves room
  // for a slow machine but still fails if the call waits for the child to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace corvane_products
