#pragma once
// Which attempt wrote a run manifest and from which build: attempt ids that differ even within
// one process and one clock reading, and the provenance of the source tree the system was built
// from (commits, branch, uncommitted changes, lock-file digest, toolchain). Gathered at run time;
// on a machine without the build's source tree most members are simply absent. Nothing here
// fails: every problem becomes an absent member.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane_products {

// 16 lower-case hex digits: FNV-1a 64 over the process id, the wall clock in nanoseconds and a
// process-wide counter, each as 8 little-endian bytes.
std::string new_attempt_id();
std::string attempt_id_from(std::uint32_t pid, std::uint64_t unix_nanos, std::uint64_t counter);

// The file that marks the workspace root and whose digest the provenance carries: the project file
// every checkout has, which pins the build's dependencies and settings (a name no checkout carried
// would leave every manifest without its commit).
inline constexpr std::string_view kLockFileName = "pyproject.toml";

// The nearest of the folder and its ancestors holding the lock file; the folder itself otherwise.
std::filesystem::path workspace_root_from_manifest_dir(const std::filesystem::path& folder);
// The workspace root of the build-time source folder of this component.
std::filesystem::path build_workspace_root();

struct GitRepoProvenance {
  std::string name;
  std::filesystem::path path;
  std::optional<std::string> git_sha;
  std::optional<std::string> git_ref;
  std::optional<bool> dirty;
  friend bool operator==(const GitRepoProvenance&, const GitRepoProvenance&) = default;
};

struct ToolchainProvenance {
  std::string profile;
  std::string target_triple;
  std::optional<std::string> compiler_version;
  friend bool operator==(const ToolchainProvenance&, const ToolchainProvenance&) = default;
};

struct BuildProvenance {
  GitRepoProvenance corvane;
  std::vector<GitRepoProvenance> siblings;
  std::optional<std::string> lockfile_sha256;
  ToolchainProvenance toolchain;
  friend bool operator==(const BuildProvenance&, const BuildProvenance&) = default;
};

// Child processes (git, the compiler) are given this long before they are killed and their
// member is left absent: a hung network file system or credential prompt must not hang a run.
inline constexpr std::chrono::milliseconds kChildTimeLimit{5000};

GitRepoProvenance capture_git_repo_provenance(std::string name, const std::filesystem::path& folder);
BuildProvenance capture_build_provenance(const std::filesystem::path& workspace_root);

// Members in record order; false when a path is not valid UTF-8.
bool to_json(const BuildProvenance& provenance, nlohmann::ordered_json& out);

// Runs the program with the arguments (standard input empty, output captured, environment
// inherited) for at most `limit`; the standard output when it exits with status 0.
std::optional<std::string> run_child_capture(const std::vector<std::string>& argv,
                                             std::chrono::milliseconds limit);

}  // namespace corvane_products
