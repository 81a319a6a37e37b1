#pragma once
// The one way this system writes a file: the bytes go to a hidden temporary beside the target
// (created exclusively, never through a planted link), are flushed (and fsynced on request) and the
// temporary is renamed over the target. A reader therefore sees the old file or the new one, never a
// half-written one, and the old file is never removed before the new one is complete.
//
// Only a regular file is ever replaced: a folder, a device, a FIFO or a socket at the target (or a
// link to one) is refused with `not_a_regular_file()`, so a rename never puts a file where the
// system's null device or a pipe stood.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvane_core {

struct AtomicWriteOptions {
  bool fsync = true;            // flush the data (and the folder entry) to the device
  // Create missing parent folders first, and again should they be gone by the time the temporary is
  // created (another process removed them).
  bool create_parents = false;
  unsigned mode = 0644;         // permission bits of the new file (before the umask)
  // A regular file at the target passes its own permission bits to the new one (as they are, the
  // umask not applied), so replacing a file does not change who may read it.
  bool keep_mode = false;
  // The hidden temporary's file name for the given attempt (0 first; a name that already exists
  // is never opened, the next attempt is tried). Empty: ".{target name}.tmp-{pid}-{counter}", the
  // target's name cut short (to a prefix, at least one byte, not within a UTF-8 sequence) where the
  // whole would pass the folder's name limit, so every name the file system allows can be written.
  std::function<std::string(unsigned attempt)> temp_name;
  // write_file_atomic of pieces: called once every byte is in the temporary, before the flush (the
  // pieces are not read again), so a caller writing from memory it can drop releases it here instead
  // of across the flush's wait for the device.
  std::function<void()> written;
  // Called after the rename with the target's own status (not a link's target), when the file there
  // is still the one written and nothing has been written to it since its flush (the same file, size
  // and modification time): a caller that knows what it wrote can then tell this state of the file
  // from any later one. Not called when another file stands at the target by then.
  std::function<void(const struct stat& placed)> placed;
};

// How long a writer's temporary may stay untouched before it counts as abandoned (strictly longer):
// a live writer touches its temporary with every block it writes. The outputs' own sweep
// (write_output_file) uses it, and the cache folders' sweep the same age.
inline constexpr std::chrono::seconds kTemporaryAbandonedAfter{1800};

// The refusal of a target that exists and is not a regular file (nor a link to one); its message is
// "not a regular file".
std::error_code not_a_regular_file();
// A commit whose temporary was gone by its rename while its folder was still there: another writer's
// sweep took it for abandoned (nothing was written to it for longer than kTemporaryAbandonedAfter:
// the writer was stopped, or its machine suspended). Its message says so and that the call may be
// retried.
std::error_code temporary_removed();
// Whether a rename may put a new file at `target`: nothing there, a regular file, or a link (the
// link itself is replaced) to a regular file, to nothing, or to a descriptor the process holds
// (through /proc/self/fd; the system's own such links, /dev/stdout and the entries of the descriptor
// folder, excepted). Empty when it may, else
// `not_a_regular_file()`. Writers with a temporary of their own ask it before the rename.
std::error_code check_replaceable(const std::filesystem::path& target);

// The streaming form, for bytes that arrive in pieces (a download): `open` refuses a target that is
// not a regular file and creates the hidden temporary, `append` adds bytes to it, `commit` flushes
// (and fsyncs on request), looks at the target again and renames the temporary over it. Until the
// commit the target is as it was; a writer aborted, failed or dropped before it removes its temporary.
class AtomicFileWriter {
 public:
  static std::expected<AtomicFileWriter, std::error_code> open(const std::filesystem::path& target,
                                                               AtomicWriteOptions options = {});
  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  // A failed append aborts the writer; after a commit or an abort an append fails with EBADF.
  std::error_code append(std::span<const std::uint8_t> bytes);
  // Once only; on failure the temporary is removed and the target is as it was.
  std::error_code commit();
  // Closes and removes the temporary; nothing to do after a commit.
  void abort();

  const std::filesystem::path& temporary() const { return temp_; }

 private:
  AtomicFileWriter(std::filesystem::path target, std::filesystem::path temp, int fd, bool fsync,
                   std::function<void(const struct stat&)> placed);

  std::filesystem::path target_;
  std::filesystem::path temp_;  // empty once committed or aborted
  int fd_ = -1;
  bool fsync_ = true;
  std::function<void(const struct stat&)> placed_;
};

// Returns an empty error_code on success. On failure the temporary is removed and the target is as
// it was before the call.
std::error_code write_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                  const AtomicWriteOptions& options = {});
std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view text,
                                  const AtomicWriteOptions& options = {});
// The file's bytes given as consecutive pieces (a record's header and the arrays it holds, written
// from where they lie).
std::error_code write_file_atomic(const std::filesystem::path& target,
                                  std::span<const std::span<const std::uint8_t>> pieces,
                                  const AtomicWriteOptions& options = {});

// Writing at the path itself: the file is created (`mode` before the umask) or truncated and the
// bytes are written under its name, so whatever stands there receives them: a character device
// (the null device, a terminal) takes the bytes, a FIFO that a reader holds open is written to, and
// a link is followed. What would make the call wait or cannot hold a file's bytes is refused before
// anything is written: a folder, a socket, a block device, and a FIFO nobody reads (opened without
// waiting: no reader is ENXIO). A reader that stops reading makes the write wait, in steps of a
// tenth of a second that ask `interrupt_requested()`: a stop asked for ends it with ECANCELED.
struct InPlaceWriteError {
  // Set when the path was refused for what it is ("a folder", "a socket", "a block device", "a
  // FIFO with no reader"); `code` is the operating system's error otherwise, and for a folder also
  // its own (EISDIR), since a folder is where a file was asked for rather than a kind of output.
  std::string refused;
  std::error_code code;

  bool folder() const { return !refused.empty() && code == std::errc::is_a_directory; }
};
std::expected<void, InPlaceWriteError> write_file_in_place(const std::filesystem::path& path,
                                                           std::span<const std::uint8_t> bytes,
                                                           unsigned mode = 0666);

// The one rule for a file whose path the caller chooses (a chart, a map, an animation):
// - nothing at the path, a regular file, or a link to a regular file or to nothing: written through a
//   temporary beside the path and renamed over it (write_file_atomic), so a write that fails part-way
//   (a full disk, a file-size limit, a killed process) leaves what stood there, and the name itself
//   receives the new file: a link is replaced, not followed, and another hard link to the old file
//   keeps the old bytes. A regular file keeps its permission bits; one the caller may not write is
//   refused with EACCES, as opening it would be. The path's own temporaries that a killed writer
//   left (untouched for longer than kTemporaryAbandonedAfter, of any process) are removed first;
// - a path that itself names an open descriptor (/dev/stdout, /dev/stderr, /dev/fd/N,
//   /proc/self/fd/N, /proc/<pid>/fd/N, whatever the descriptor is): written in place
//   (write_file_in_place), since the caller asked for the bytes to go there. A link elsewhere that
//   leads to one is replaced like a link to a file: the descriptor may hold any file of the process's;
// - a character device or a FIFO, or a link to one: written in place, since those are streams to
//   send bytes to, never files to replace;
// - a folder, a socket, a block device (or a link to one), a FIFO nobody reads: refused, as
//   write_file_in_place refuses them.
// Missing parent folders are made (a caller makes them first, to name one that cannot be made in its
// own words; they are made again should another process have removed them since). Nothing is
// fsynced: a rename is whole for every process that looks, and the outputs are not records to recover
// after a power loss. `written`, when given, is
// called once every byte is in the temporary, before its rename (the bytes are not read again).
std::expected<void, InPlaceWriteError> write_output_file(const std::filesystem::path& path,
                                                         std::span<const std::uint8_t> bytes,
                                                         unsigned mode = 0666,
                                                         const std::function<void()>& written = {});
// What write_output_file would refuse at `path` by looking alone (a folder, a socket, a block
// device), so a caller can refuse before costly work. A FIFO's reader can only be found by opening
// it, which a look must not do: that is left to the write.
std::optional<InPlaceWriteError> output_refusal(const std::filesystem::path& path);

// Whether an output path names a folder by its form alone: it ends in a slash, or in "." or "..".
// No file can be written there, so such a path is refused before any folder is made for it.
bool names_a_folder(const std::filesystem::path& path);

// Folders, once a call has made them all, stay. A call that gives up after that (a later failure, an
// interrupt) never takes them away: another call, in this process or another, may have found them
// and be about to write there. A call that cannot write is refused before any folder is made instead:
// folder_refusal and file_name_refusal see what would stop it by looking (names and paths too long, a
// file where a folder is needed, a folder the process may not write in, a read-only file system).
// Only a making that fails part way for what looking cannot see (a file system that takes no new
// folder, a full disk) takes back the folders it made, at once and while they are empty; should
// another process have found one meanwhile, its making looks again and its writes make the folders
// again (create_parents, write_output_file).

// What would stop create_folders(folder), as far as it can be seen without making anything: an empty
// path (ENOENT), a path longer than the system takes or a missing name longer than its file system
// takes (ENAMETOOLONG), something other than a folder where one is needed, a link to nothing included
// (ENOTDIR), what looking at the path met (EACCES, ELOOP), and, when a folder is missing, a nearest
// existing folder the process may not make names in (EACCES, EROFS). Empty when nothing can be seen;
// the making itself may still fail (a full disk, a quota).
std::error_code folder_refusal(const std::filesystem::path& folder);
// The same for a file to be written at `path` once its folders exist, through the writer's hidden
// temporary beside it: the whole path, or the longest temporary this process can give it, longer than
// the system takes, or the file's name longer than the file system it will be on takes (ENAMETOOLONG).
// Its folders are folder_refusal's to judge.
std::error_code file_name_refusal(const std::filesystem::path& path);

// Makes `folder` with its missing ancestors (0777 before the umask), as an output or a cache needs
// it; one that exists is accepted, and so is one another process makes meanwhile. A folder that
// vanishes while it is being made (another process removed it after this one's mkdir met it) is made
// again. A file where a folder is needed is "Not a directory" however the path is written (a trailing
// slash would make it "File exists"). What folder_refusal sees is refused before any folder is made,
// and a making that fails part way takes back what it made.
std::error_code create_folders(const std::filesystem::path& folder);
// The folders of one call (an output folder and a cache folder), made in turn as create_folders makes
// each, whole or not at all: when one cannot be made, the folders made for the ones before it are
// taken back too. Which one could not be made, and why; nothing when all were.
struct FoldersRefused {
  std::size_t index = 0;
  std::error_code code;
};
std::optional<FoldersRefused> create_all_folders(std::span<const std::filesystem::path> folders);

// The operating system's text of an error as every message of the system shows it, "Not a directory
// (os error 20)"; an error of the writer's own (a temporary removed before its rename) by its message.
std::string os_error_text(const std::error_code& code);
// The one wording of a path that could not be used: "{lead} {path}: {os_error_text(code)}". An empty
// path is named as such, whatever the error: "{lead} \"\": the path is empty".
std::string path_error_text(std::string_view lead, const std::filesystem::path& path,
                            const std::error_code& code);
// A folder that could not be made: "cannot create {what} {folder}: {reason}", for example "cannot
// create output folder maps/conus: Not a directory (os error 20)", or "cannot create output folder
// \"\": the path is empty".
std::string cannot_create_folder_text(std::string_view what, const std::filesystem::path& folder,
                                      const std::error_code& code);
// A file that could not be written: "cannot write {path}: {reason}".
std::string cannot_write_file_text(const std::filesystem::path& path, const std::error_code& code);

}  // namespace corvane_core
