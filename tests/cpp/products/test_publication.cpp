/*
 * Checks publication code against real files in temporary folders: SHA-256 digests, content
 * identities, atomic writes, fetch identities and run manifests. The parts build on each other, so
 * the digest is first held to fixed values and then serves as the yardstick for files, for
 * torn-write detection and for the hashes in the JSON. Failure cases look at the error and also at
 * the disk afterwards, because a refused write must leave no new target, folder or temporary
 * behind. Two tests start other processes: one runs a command-line hash tool, the other forks
 * writers and kills some of them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "corvane_test/files.hpp"
#include "core/json.hpp"
#include "products/publication/publication.hpp"

namespace corvane_products {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Digest of zero bytes. It is expected for an empty file, and also for a fetch whose backing file
// has disappeared.
constexpr std::string_view kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using corvane_test::TempDir;

// A file that cannot be opened gives an empty string, just like an empty file. A check against ""
// therefore proves something only next to an assertion that the write succeeded.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Looks in this one folder, not below it, and throws if the folder does not exist. The marker is
// the one atomic_temp_name puts after the target's name, so ".out.json.tmp-12-5-3" counts and
// "out.json" does not.
std::vector<std::string> hidden_temporaries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().native();
    if (name.find(".tmp-") != std::string::npos) {
      names.push_back(name);
    }
  }
  return names;
}

TEST(Sha256, PublishedVectors) {
  EXPECT_EQ(sha256_hex(std::string_view()), kEmptyDigest);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes fit in one 64-byte block, but the padding byte and the 8-byte length do not fit
  // after them, so the digest has to run over a second block.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A million bytes are exactly 15625 blocks of 64, which leaves the padding in a block of its
  // own.
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(ArtifactIdentity, StreamedDigestMatchesTheInMemoryOne) {
  TempDir folder;
  // 3 MiB plus 17 bytes is no multiple of a power-of-two chunk size, so a chunked reader ends on a
  // short read. The fixed seed gives the same bytes on each run.
  std::string bytes(3 * (1 << 20) + 17, '\0');
  std::mt19937 random(7);
  for (char& c : bytes) {
    c = static_cast<char>(random());
  }
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before its identity is taken below.
  std::ofstream(folder / "big.bin", std::ios::binary) << bytes;
  std::ofstream(folder / "empty.bin", std::ios::binary).flush();
  auto big = artifact_identity_from_path(folder / "big.bin");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->bytes_len, bytes.size());
  EXPECT_EQ(big->sha256, sha256_hex(bytes));
  // Page-sized steps of the in-memory digest against the file reader's own chunking.
  for (std::size_t size : {1u, 63u, 4095u, 4096u, 4097u, 8192u, 8193u, 65537u}) {
    // The same file is rewritten for each size. The sizes sit on and around likely boundaries: 63
    // is one short of a hash block, 4095 to 4097 straddle a page, and 65537 is one past 64 KiB.
    std::ofstream(folder / "cut.bin", std::ios::binary | std::ios::trunc) << bytes.substr(0, size);
    EXPECT_EQ(artifact_identity_from_path(folder / "cut.bin")->sha256, sha256_hex(bytes.substr(0, size)))
        << size;
    // The identity a writer takes from the bytes it wrote is the file's.
    const std::string cut = bytes.substr(0, size);
    // The span only borrows its bytes, so the cut has to be a named string that outlives the call.
    EXPECT_EQ(artifact_identity_of(std::span(reinterpret_cast<const std::uint8_t*>(cut.data()), cut.size())),
              *artifact_identity_from_path(folder / "cut.bin"))
        << size;
  }
  auto empty = artifact_identity_from_path(folder / "empty.bin");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (ContentIdentity{0, std::string(kEmptyDigest)}));
  EXPECT_EQ(artifact_identity_of({}), *empty);
  auto missing = artifact_identity_from_path(folder / "missing.bin");
  ASSERT_FALSE(missing);
  // The message is the bare system text without the path. Publishing a manifest words its errors
  // differently and does name the file.
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

// sha256sum is the independent oracle for the committed real files (GRIB2, .idx, ...).
TEST(ArtifactIdentity, RealFilesAgreeWithSha256sum) {
  int checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(CORVANE_TEST_DATA_DIR)) {
    // The path is placed between single quotes in a shell command, so a path that holds a quote
    // itself would end the quoting early and is skipped.
    if (!entry.is_regular_file() || entry.path().native().find('\'') != std::string::npos) {
      continue;
    }
    // popen starts a shell, which succeeds even where the tool is not installed. A missing tool
    // shows up as no output, hence the skip after the read and not here.
    FILE* pipe = ::popen(("sha256sum '" + entry.path().native() + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[80] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    if (!got) {
      GTEST_SKIP() << "missing tool: sha256sum";
    }
    auto identity = artifact_identity_from_path(entry.path());
    ASSERT_TRUE(identity);
    // The output line starts with the 64 hex digits and goes on with the file name, so only the
    // first 64 characters are compared. The buffer may cut the name short without harm.
    EXPECT_EQ(identity->sha256, std::string(line, 64)) << entry.path();
    EXPECT_EQ(identity->bytes_len, entry.file_size());
    EXPECT_EQ(sha256_hex(read_file(entry.path())), identity->sha256);
    ++checked;
  }
  // Without this, an empty data folder would pass with nothing compared.
  EXPECT_GT(checked, 3);
}

TEST(AtomicWrite, CreatesFoldersReplacesAndLeavesNoTemporary) {
  TempDir folder;
  const fs::path target = folder / "a/b/c/out.bin";
  ASSERT_TRUE(atomic_write_bytes(target, "first"));
  EXPECT_EQ(read_file(target), "first");
  // Empty content is a real replacement: the target must end up with no bytes instead of keeping
  // "first".
  ASSERT_TRUE(atomic_write_bytes(target, ""));
  EXPECT_EQ(read_file(target), "");
  ASSERT_TRUE(atomic_write_bytes(target, "second"));
  EXPECT_EQ(read_file(target), "second");
  EXPECT_TRUE(hidden_temporaries(folder / "a/b/c").empty());
}

TEST(AtomicWrite, TemporaryNames) {
  // The name is a dot, the target's file name, ".tmp-", then the process id and the milliseconds.
  // An optional last number, 3 in the next case, separates names that would otherwise be equal.
  EXPECT_EQ(atomic_temp_name("/x/out.json", 12, 1700000000123, std::nullopt),
            ".out.json.tmp-12-1700000000123");
  EXPECT_EQ(atomic_temp_name("/x/out.json", 12, 5, 3), ".out.json.tmp-12-5-3");
  // A file name that is not valid UTF-8, or is no real name such as "..", is replaced by
  // "artifact" in the temporary's name.
  EXPECT_EQ(atomic_temp_name("/x/\xff\xfe.png", 12, 5, std::nullopt), ".artifact.tmp-12-5");
  EXPECT_EQ(atomic_temp_name("/x/..", 12, 5, std::nullopt), ".artifact.tmp-12-5");

  TempDir folder;
  // The substitute name is for the temporary alone; the target itself keeps its raw bytes.
  const fs::path odd = folder / "\xff\xfe.png";
  ASSERT_TRUE(atomic_write_bytes(odd, "bytes"));
  EXPECT_EQ(read_file(odd), "bytes");
}

TEST(AtomicWrite, TwoWritersInOneMillisecondBothSucceed) {
  TempDir folder;
  const fs::path target = folder / "same.txt";
  // With the time fixed, the planted file takes the very name a write would get without the extra
  // number, so both writes below have to get past a collision.
  const std::uint64_t frozen = 1700000000000;
  // Another writer's temporary of the same millisecond is present and must not be touched.
  const fs::path other =
      folder / atomic_temp_name(target, static_cast<std::uint32_t>(::getpid()), frozen, std::nullopt);
  std::ofstream(other) << "other writer";
  const std::string_view one = "one";
  const std::string_view two = "two";
  ASSERT_TRUE(
      atomic_write_bytes_at(target, std::span(reinterpret_cast<const std::uint8_t*>(one.data()), 3), frozen));
  EXPECT_EQ(read_file(target), "one");
  ASSERT_TRUE(
      atomic_write_bytes_at(target, std::span(reinterpret_cast<const std::uint8_t*>(two.data()), 3), frozen));
  EXPECT_EQ(read_file(target), "two");
  EXPECT_EQ(read_file(other), "other writer");
  // The one temporary left is the planted one; both writes have cleaned up their own.
  EXPECT_EQ(hidden_temporaries(folder.path()).size(), 1u);
}

TEST(AtomicWrite, RefusalsLeaveEverythingAsItWas) {
  TempDir folder;
  fs::create_directories(folder / "dir/inner");
  // A file cannot be renamed over a folder. The folder and its content must survive, and the
  // temporary must be gone although the write failed.
  auto onto_folder = atomic_write_bytes(folder / "dir", "x");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().kind(), PublicationError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(folder / "dir/inner"));
  EXPECT_TRUE(hidden_temporaries(folder.path()).empty());

  // The explicit length keeps the zero byte inside the path. Without it the string would end at
  // "a", a valid relative name, and the write would land in the working directory.
  auto nul = atomic_write_bytes(fs::path(std::string("a\0b", 3)), "x");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), PublicationError::Kind::InvalidInput);

  // The parent is a regular file, so no folder can be made there, and that file must not be
  // replaced to make room.
  std::ofstream(folder / "file") << "keep";
  auto below_file = atomic_write_bytes(folder / "file/child.json", "x");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(read_file(folder / "file"), "keep");
}

TEST(AtomicWrite, JsonIsPrettyAndInDeclarationOrder) {
  TempDir folder;
  nlohmann::ordered_json value;
  // The keys are deliberately not in alphabetical order: a sorting JSON type would put "alpha"
  // first and fail the comparison.
  value["zeta"] = 1;
  value["alpha"] = nlohmann::ordered_json::array();
  value["mid"] = {{"b", 1.0}, {"a", "x"}};
  ASSERT_TRUE(atomic_write_json(folder / "v.json", value));
  // The exact text fixes the two-space indent, "[]" for an empty array, "1.0" for a whole
  // floating-point value, and no newline at the end.
  EXPECT_EQ(read_file(folder / "v.json"),
            "{\n  \"zeta\": 1,\n  \"alpha\": [],\n  \"mid\": {\n    \"b\": 1.0,\n    \"a\": \"x\"\n  }\n}");
  // A lone 0xff byte is not UTF-8, so the value cannot be turned into text. That has to surface as
  // an error before the target is created.
  nlohmann::ordered_json bad = std::string("\xff");
  auto refused = atomic_write_json(folder / "bad.json", bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), PublicationError::Kind::Serialise);
  EXPECT_FALSE(fs::exists(folder / "bad.json"));
}

// A child replaces the target with one of two versions as fast as it can; the reader must never
// find it missing or torn. Then writers are killed at random moments: the target stays whole.
TEST(AtomicWrite, ReadersNeverSeeAMissingOrTornTarget) {
  TempDir folder;
  const fs::path target = folder / "big.bin";
  // Each version is 4 MiB of a single letter, so a short file or a mix of both letters hashes to
  // neither known digest.
  const std::string a(4 << 20, 'a');
  const std::string b(4 << 20, 'b');
  const std::set<std::string> versions = {sha256_hex(a), sha256_hex(b)};
  ASSERT_TRUE(atomic_write_bytes(target, a));

  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (int i = 0; i < 200; ++i) {
      // The child leaves through _exit, which skips destructors; a normal return would let its
      // copy of the TempDir clean up the folder the parent is still reading.
      if (!atomic_write_bytes(target, i % 2 ? a : b)) {
        ::_exit(1);
      }
    }
    ::_exit(0);
  }
  int reads = 0;
  int status = 0;
  // With WNOHANG the call returns 0 while the child runs, so reading goes on for as long as
  // writing does. The call that ends the loop also collects the exit status checked below.
  while (::waitpid(writer, &status, WNOHANG) == 0) {
    auto identity = artifact_identity_from_path(target);
    ASSERT_TRUE(identity) << identity.error().message();
    EXPECT_EQ(versions.count(identity->sha256), 1u);
    ++reads;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(reads, 0);

  std::mt19937 random(11);
  for (int round = 0; round < 5; ++round) {
    const pid_t victim = ::fork();
    ASSERT_GE(victim, 0);
    if (victim == 0) {
      for (int i = 0;; ++i) {
        (void)atomic_write_bytes(target, i % 2 ? a : b);
      }
    }
    // Waits 5 to 44 ms, so that the kill lands at varying points of a 4 MiB write. SIGKILL cannot
    // be caught, so the writer gets no chance to tidy up, and leftover temporaries are not checked
    // here.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 40));
    ::kill(victim, SIGKILL);
    ::waitpid(victim, &status, 0);
    auto identity = artifact_identity_from_path(target);
    ASSERT_TRUE(identity);
    EXPECT_EQ(versions.count(identity->sha256), 1u);
  }
}

// The forecast hour comes before the cycle hour, and both are plain integers, so swapping them
// still compiles: (3, 18) means hour 3 of the 18z run.
corvane_io::FetchRequest hrrr_request(std::uint16_t forecast_hour, std::uint8_t hour, std::string product,
                                      std::optional<corvane_core::SourceId> source) {
  corvane_core::ModelRunRequest run;
  run.model = corvane_core::ModelId::Hrrr;
  run.cycle.date_yyyymmdd = "20240601";
  run.cycle.hour_utc = hour;
  run.forecast_hour = forecast_hour;
  run.product = std::move(product);
  return corvane_io::FetchRequest{run, source, {}, std::nullopt};
}

TEST(FetchIdentity, AliasesKeysAndDigests) {
  const std::string_view image = "abc";
  FetchedFileFacts facts{std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()),
                         std::nullopt, corvane_core::SourceId::Aws, "https://example.invalid/hrrr.grib2"};
  // The planned family is dropped from its own aliases, duplicates are merged and the rest is
  // sorted: prs, sfc, nat, prs becomes nat, prs.
  auto identity = fetch_identity_from_cached_result_with_aliases(
      "sfc", {"prs", "sfc", "nat", "prs"}, hrrr_request(3, 18, "sfc", std::nullopt), facts);
  EXPECT_EQ(to_json(identity).dump(2),
            R"({
  "fetch_key": "hrrr:20240601:18z:f003:sfc->sfc",
  "planned_family": "sfc",
  "planned_family_aliases": [
    "nat",
    "prs"
  ],
  "request": {
    "model": "Hrrr",
    "cycle": {
      "date_yyyymmdd": "20240601",
      "hour_utc": 18
    },
    "forecast_hour": 3,
    "product": "sfc"
  },
  "source_override": null,
  "resolved_source": "Aws",
  "resolved_url": "https://example.invalid/hrrr.grib2",
  "resolved_family": "sfc",
  "bytes_len": 3,
  "bytes_sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
})");
  // The one alias equals the planned family, so nothing remains and the key is left out of the
  // JSON. A missing source override, by contrast, is written as null above.
  auto only_self = fetch_identity_from_cached_result_with_aliases(
      "sfc", {"sfc"}, hrrr_request(120, 6, "prs", corvane_core::SourceId::Nomads), facts);
  EXPECT_FALSE(to_json(only_self).contains("planned_family_aliases"));
  EXPECT_EQ(only_self.fetch_key, "hrrr:20240601:06z:f120:sfc->prs");
  EXPECT_EQ(to_json(only_self)["source_override"].get<std::string>(), "Nomads");
  EXPECT_EQ(only_self.resolved_family, "prs");
  // Aliases sort by byte value, which puts the capital "B" before "a". The forecast hour is padded
  // to at least three digits but not cut, so 1000 gives f1000.
  auto cased = fetch_identity_from_cached_result_with_aliases("x", {"b", "B", "a"},
                                                              hrrr_request(1000, 0, "x", {}), facts);
  EXPECT_THAT(cased.planned_family_aliases, ::testing::ElementsAre("B", "a", "b"));
  EXPECT_EQ(cased.fetch_key, "hrrr:20240601:00z:f1000:x->x");

  TempDir folder;
  std::ofstream(folder / "fetch.grib2", std::ios::binary) << std::string(1234, 'g');
  // No bytes in memory, just a path: the length comes from the file, while a fixed marker text
  // stands in the digest field because the content is not hashed.
  FetchedFileFacts on_disk{{}, folder / "fetch.grib2", corvane_core::SourceId::Google, "u"};
  auto path_backed =
      fetch_identity_from_cached_result_with_aliases("sfc", {}, hrrr_request(0, 0, "sfc", {}), on_disk);
  EXPECT_EQ(path_backed.bytes_sha256, "path_backed_not_hashed");
  EXPECT_EQ(path_backed.bytes_len, 1234u);
  fs::remove(folder / "fetch.grib2");
  // A vanished file raises no error here. The identity falls back to length 0 and the digest of no
  // bytes, not to the marker text.
  auto gone =
      fetch_identity_from_cached_result_with_aliases("sfc", {}, hrrr_request(0, 0, "sfc", {}), on_disk);
  EXPECT_EQ(gone.bytes_sha256, kEmptyDigest);
  EXPECT_EQ(gone.bytes_len, 0u);
}

// Detail, content identity and input fetch keys start out empty; tests that need them fill them in
// afterwards.
PublishedArtifactRecord artifact(std::string key, ArtifactState state) {
  return PublishedArtifactRecord{std::move(key), "x.png", state, std::nullopt, std::nullopt, {}};
}

TEST(RunManifest, FinalisationFollowsTheStatePrecedence) {
  using S = ArtifactState;
  struct Case {
    std::vector<S> states;
    RunState state;
    std::optional<std::string> detail;
    bool finished;
  };
  // One failure outranks everything, then blocked artifacts count, even beside a running one: two
  // blocked and one running end as partial and finished. A planned artifact with no failure or
  // block keeps the run open. No artifacts at all count as complete.
  const Case cases[] = {
      {{}, RunState::Complete, std::nullopt, true},
      {{S::Complete, S::CacheHit}, RunState::Complete, std::nullopt, true},
      {{S::Complete, S::CacheHit, S::Failed}, RunState::Failed, "failed artifact(s): a2", true},
      {{S::Failed, S::Blocked, S::Failed}, RunState::Failed, "failed artifact(s): a0, a2", true},
      {{S::Blocked, S::Blocked, S::Running}, RunState::Partial, "2 artifact(s) blocked", true},
      {{S::Complete, S::Planned}, RunState::Running, "before", false},
  };
  for (const Case& c : cases) {
    RunPublicationManifest manifest;
    manifest.state = RunState::Running;
    // A starting text shows both effects: a completed run must clear it, and a run still open must
    // leave it alone.
    manifest.detail = "before";
    for (std::size_t i = 0; i < c.states.size(); ++i) {
      // Keys follow the position, a0, a1, a2, so failures at positions 0 and 2 must be listed as
      // "a0, a2".
      manifest.artifacts.push_back(artifact("a" + std::to_string(i), c.states[i]));
    }
    finalize_from_artifact_states(manifest, 99);
    EXPECT_EQ(manifest.state, c.state);
    EXPECT_EQ(manifest.detail, c.detail);
    EXPECT_EQ(manifest.finished_unix_ms, c.finished ? std::optional<std::uint64_t>(99) : std::nullopt);
  }
}

TEST(RunManifest, GoldenTextAndPublication) {
  RunPublicationManifest manifest;
  manifest.run_kind = "hour";
  manifest.run_label = "R";
  manifest.output_root = "/out";
  manifest.attempt_id = "00000000000000aa";
  manifest.attempt_started_unix_ms = 5;
  manifest.started_unix_ms = 5;
  auto text = to_json(manifest);
  ASSERT_TRUE(text);
  // Unset fields are treated in two ways: the finish time and the detail appear as null, while the
  // model and the cycle are left out altogether.
  EXPECT_EQ(corvane_core::to_pretty_json(*text), R"({
  "schema_version": 4,
  "run_kind": "hour",
  "run_label": "R",
  "output_root": "/out",
  "attempt_id": "00000000000000aa",
  "attempt_started_unix_ms": 5,
  "state": "planned",
  "started_unix_ms": 5,
  "finished_unix_ms": null,
  "detail": null,
  "artifacts": []
})");

  manifest.model = "hrrr";
  manifest.cycle_utc = 6;
  manifest.artifacts.push_back(artifact("direct:x", ArtifactState::Complete));
  manifest.artifacts[0].content_identity = ContentIdentity{3, "d"};
  // The result tells whether an artifact with that key was found; an unknown key gives false.
  EXPECT_TRUE(update_artifact_input_fetch_keys(manifest, "direct:x", {"k1"}));
  EXPECT_FALSE(update_artifact_input_fetch_keys(manifest, "direct:y", {"k1"}));
  const auto full = *to_json(manifest);
  EXPECT_EQ(full["cycle_utc"].get<int>(), 6);
  EXPECT_EQ(full["artifacts"][0].dump(),
            R"({"artifact_key":"direct:x","relative_path":"x.png","state":"complete","detail":null,)"
            R"("content_identity":{"bytes_len":3,"sha256":"d"},"input_fetch_keys":["k1"]})");

  TempDir folder;
  // The manifest is written twice with the same bytes: under the given publication path, and in
  // the given folder under a name that carries the attempt id.
  auto paths =
      publish_run_manifest_with_attempt(folder / "D/R_run_manifest.json", folder / "D", "R", manifest);
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->attempt, folder / "D/R_run_manifest.00000000000000aa.json");
  EXPECT_EQ(read_file(paths->publication), read_file(paths->attempt));
  EXPECT_THAT(read_file(paths->publication), StartsWith("{\n  \"schema_version\": 4,"));

  // A failed first write leaves no attempt file, and its error names the file it was for.
  std::ofstream(folder / "blocker") << "file";
  // The publication path lies below a regular file, so that write fails first and the attempt's
  // folder is not even created.
  auto failed =
      publish_run_manifest_with_attempt(folder / "blocker/R_run_manifest.json", folder / "E", "R", manifest);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "cannot write " + (folder / "blocker/R_run_manifest.json").string() +
                                          ": Not a directory (os error 20)");
  EXPECT_FALSE(fs::exists(folder / "E"));

  // A path that is not UTF-8 cannot go into the JSON, and this is found before anything touches
  // the disk, so the folder is not created.
  manifest.artifacts[0].relative_path = "\xff.png";
  auto invalid =
      publish_run_manifest_with_attempt(folder / "F/R_run_manifest.json", folder / "F", "R", manifest);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(folder / "F"));
}

TEST(RunManifest, FinalizeAndPublishFillsProvenance) {
  TempDir folder;
  RunPublicationManifest manifest;
  manifest.run_label = "run";
  manifest.attempt_id = new_attempt_id();
  // The call changes the manifest passed in: with no artifacts its state becomes complete, and the
  // build provenance, not set by the test, is filled in. The label "run" plus the fixed suffix
  // gives the doubled "run_run_manifest.json".
  auto paths = finalize_and_publish_run_manifest(manifest, folder.path(), "run");
  ASSERT_TRUE(paths) << paths.error().message();
  EXPECT_EQ(paths->publication, folder / "run_run_manifest.json");
  ASSERT_TRUE(manifest.build_provenance);
  EXPECT_EQ(manifest.state, RunState::Complete);
  const auto doc = nlohmann::ordered_json::parse(read_file(paths->publication));
  // The expected triple is fixed, so this check holds only for builds that target x86_64 Linux.
  EXPECT_EQ(doc["build_provenance"]["toolchain"]["target_triple"].get<std::string>(), "x86_64-linux");
  EXPECT_EQ(doc["state"].get<std::string>(), "complete");
}

}  // namespace
}  // namespace corvane_products
