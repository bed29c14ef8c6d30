// Test harness: a throwaway staging root (the one compiled into the test
// build), packages built byte by byte, and the real fota-stage run as a
// subprocess with both output streams captured.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "delta_package.h"
#include "staging_dir.h"

namespace harness {

// Paths inside the test root.
inline const std::string kRoot = FOTA_ROOT;
inline const std::string kFota = staging_dir_path;
inline const std::string kKernelDelta = kFota + "/" + delta_segment_table[0].delta_file;
inline const std::string kPlatformDelta = kFota + "/" + delta_segment_table[1].delta_file;
inline const std::string kSblDelta = kFota + "/" + delta_segment_table[2].delta_file;
inline const std::string kModemDelta = kFota + "/" + delta_segment_table[3].delta_file;
// The four delta files in segment order: kernel, platform, sbl, modem.
inline const std::array<std::string, 4> kDeltaPaths = {kKernelDelta, kPlatformDelta, kSblDelta,
                                                       kModemDelta};
inline const std::string kDmConfig = std::string(dm_config_dir_path) + "/" + dm_config_name;
inline const std::string kStatus = kFota + "/" + status_record_name;
inline const std::string kLock = kFota + "/" + staging_lock_name;
// The placeholders, in the order they are created: fota_Sbl, fota_zImage,
// fota_modem.
inline const std::array<std::string, 3> kPlaceholderPaths = {kFota + "/" + placeholder_names[0],
                                                             kFota + "/" + placeholder_names[1],
                                                             kFota + "/" + placeholder_names[2]};

// "FOTA" followed by 32 zero bytes.
std::string initial_status_record();
// Standard output of a status reset that went through.
inline const std::string kStatusResetOut = " Bytes Write: 36\n fsync after write: 0\n";

// Empties the root and lays out /data/fota and the client's config folder.
// Also sets umask 022 so that created files come out 0644.
void reset_root();
// Removes the whole root, staging directory included; a directory that holds
// a mount is emptied instead.
void remove_root();
// A scratch folder outside the staging tree for packages and inputs.
std::string scratch_dir();
// An empty folder `name` in the scratch folder, made anew; returns its path.
std::string fresh_folder(const std::string& name);

struct package_spec {
  std::string magic = "RBMT";
  uint32_t data_offset = 0;
  // Segment bytes in file order: kernel, platform, sbl, modem.
  std::array<std::string, 4> segments;
  // Header sizes; by default the lengths of `segments`.
  bool override_sizes = false;
  std::array<uint32_t, 4> sizes{};
  std::string trailer;
};
// Segments of assorted sizes, one larger than the copy buffer, behind a
// 7-byte gap and followed by 13 bytes that belong to no segment.
package_spec assorted_package();
std::string store_be32(uint32_t value);
// The package: header, data_offset filler bytes (0x5a), segments, trailer.
std::string package_bytes(const package_spec& spec);

// Writes `bytes` as the scratch folder's package.bin and returns its path.
std::string write_package(const std::string& bytes);

// The four size lines, sizes shown as signed 32-bit numbers.
std::string size_lines(const std::array<uint32_t, 4>& sizes);
// Standard error of a fota-stage run whose split got past the header and
// whose status reset opened the record.
std::string split_err(const std::string& package, const std::array<uint32_t, 4>& sizes);

// `text` with every `from` replaced by `to`.
std::string substitute(std::string text, const std::string& from, const std::string& to);

// Deterministic, non-repeating-ish bytes so that misplaced copies show.
std::string pattern(size_t length, unsigned seed);

void write_file(const std::string& path, const std::string& bytes);
// Reads a whole file; fails the test if it cannot.
std::string read_file(const std::string& path);
bool exists(const std::string& path);
mode_t file_mode(const std::string& path);  // permission bits only
uint64_t file_size(const std::string& path);

// Sets or clears the immutable flag of the file at `path`, as chattr(1)
// does. Returns 0, or -1 with errno set.
int set_immutable(const std::string& path, bool on);

// The lock file that runs create in a staging directory holds nothing and
// is never removed: the listings below leave it out, and the tests of the
// lock look at it.

// Every entry of `dir`: name -> contents, "<dir>" for a directory, "<fifo>"
// for a FIFO and "<link to TARGET>" for a symbolic link, which is not
// followed.
std::map<std::string, std::string> dir_files(const std::string& dir);

// Mounts `source` (a file system type, or a file to bind) over `target`
// for the scope; the test skips itself where mounting is not allowed.
class scoped_mount {
 public:
  scoped_mount(const char* source, const std::string& target, const char* type, unsigned long flags,
               const char* options);
  ~scoped_mount();
  scoped_mount(const scoped_mount&) = delete;
  scoped_mount& operator=(const scoped_mount&) = delete;
  bool mounted() const { return mounted_; }
  std::string error() const;

 private:
  std::string target_;
  bool mounted_ = false;
  int error_ = 0;
};

// The names in the staging directory, sorted.
std::vector<std::string> staging_entries();
// What a complete run leaves there, sorted.
inline const std::vector<std::string> kEveryStagedFile = {
    "delta.Sbl",   "delta.modem", "delta.platform", "delta.zImage",
    "fota.status", "fota_Sbl",    "fota_modem",     "fota_zImage"};

// Everything a run leaves in the staging tree: path relative to the root ->
// contents ("<dir>" for a directory, "<link to TARGET>" for a symbolic link,
// which is not followed, "<special>" for anything else). Modes are checked
// separately.
std::map<std::string, std::string> snapshot_root();

struct run_result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};
run_result run(const std::string& exe, const std::vector<std::string>& args);
// Runs a program of the build machine (a shell, prlimit), never emulated.
run_result run_host(const std::string& exe, const std::vector<std::string>& args);
// Splits the package at `path` into the staging directory in process, as
// fota-stage does: the package opened as the tool opens it, the directory
// held open (the lock left out). Sets `*handle`, when not null, to the
// descriptor number that the splitter's read diagnostic shows. Returns
// what the split returned, or -1 when the package cannot be opened.
int64_t split_in_process(const std::string& path, int* handle = nullptr);

// Runs `exe` with standard output going to the file `out_path` (/dev/full,
// say); captures standard error, and leaves `out` empty.
run_result run_with_output(const std::string& out_path, const std::string& exe,
                           const std::vector<std::string>& args);
// Runs `exe` with standard output a pipe whose reader is gone (`| head`
// that has ended); captures standard error.
run_result run_into_broken_pipe(const std::string& exe, const std::vector<std::string>& args);
// Runs `exe` as a user that file permissions apply to: root without the
// capabilities that override them.
// With `nor_ownership`, also without the capabilities to give a file to
// another owner or group and to change another's file (CAP_CHOWN,
// CAP_FOWNER).
run_result run_without_file_access(const std::string& exe, const std::vector<std::string>& args,
                                   bool nor_ownership = false);
// Runs `exe` as root without the capabilities in `dropped` (setpriv's
// form: "-fowner,-chown").
run_result run_without_capabilities(const std::string& exe, const std::vector<std::string>& args,
                                    const std::string& dropped);
// Whether run_without_file_access() can run here: the ARM test machine has
// no setpriv that drops capabilities.
bool can_drop_file_access();
// The cross build's emulator (qemu-arm) that starts the tool, or "" when the
// tests run natively: in a host build, and in the ARM test machine, which
// has no emulator at that path and runs the static binaries itself.
const std::string& launcher();
// Starts `exe` (through launcher(), if any) with `actions`
// and returns its pid, or -1 after failing the test.
pid_t spawn(const std::string& exe, const std::vector<std::string>& args,
            const posix_spawn_file_actions_t* actions);
// Run the test builds of fota-stage and fota-status, and the host tool
// delta-package.
run_result run_stage(const std::vector<std::string>& args);
// Runs the test build of fota-stage that carries the syscall seam, with the
// fault plan `plan` (see faults::arm_from_environment).
run_result run_stage_with_faults(const std::string& plan, const std::vector<std::string>& args);
run_result run_status(const std::vector<std::string>& args);
run_result run_package_tool(const std::vector<std::string>& args);
// Runs the host tool built with the syscall seam, armed for the whole run
// with the fault plan `plan`.
run_result run_package_tool_with_faults(const std::string& plan,
                                        const std::vector<std::string>& args);

// Watches `path` itself (a link not followed) for being opened, by anyone.
// An open is queued before it returns, so once a run has ended the watch
// holds every open it made. Returns the watch's descriptor, -1 on failure.
int watch_opens(const std::string& path);
// Whether the watch `fd` of watch_opens() saw an open.
bool saw_open(int fd);
extern const char* const kStageExe;
extern const char* const kStatusExe;

// A program run in the background, its two streams going to files in the
// scratch folder named after `tag`.
struct background_run {
  pid_t pid = -1;
  std::string out_path;
  std::string err_path;
};
// Starts `exe` (through launcher(), if any) with `args`; `prefix` (e.g.
// prlimit and its options) is run first, with the rest as its command.
background_run start_background(const std::string& exe, const std::vector<std::string>& args,
                                const std::string& tag,
                                const std::vector<std::string>& prefix = {});
inline background_run start_stage(const std::string& package, const std::string& tag) {
  return start_background(kStageExe, {package}, tag);
}
// Waits for the program's end; its exit status and both streams.
run_result finish(const background_run& run);
// Whether the program has ended; finish() then gives its status.
bool has_ended(const background_run& run);
// Polls `condition` until it holds, the program ends or `limit` passes.
// Returns whether it held while the program was still going.
bool wait_while_running(const background_run& run, const std::function<bool()>& condition,
                        std::chrono::seconds limit);

// Runs `exe` as a traced child (never through launcher(): ptrace cannot see
// into an emulator's program) and kills it with SIGKILL on entering its
// `occurrence`th openat(2) of `path`, the moment a power cut or a killed
// update client can stop it. Its streams go to files named after `tag`.
// Returns the run (status 137 when it was killed there) and sets
// `*reached` to whether it was.
run_result run_killed_at_open(const std::string& exe, const std::vector<std::string>& args,
                              const std::string& path, int occurrence, const std::string& tag,
                              bool* reached);
// As run_killed_at_open(), but holds the program there while `meanwhile`
// runs, then lets it run to its end.
run_result run_held_at_open(const std::string& exe, const std::vector<std::string>& args,
                            const std::string& path, int occurrence, const std::string& tag,
                            const std::function<void()>& meanwhile, bool* reached);

// A package of four segments of `sizes` in the scratch folder, and its parts.
struct test_package {
  std::string path;
  std::array<std::string, 4> segments;
  std::array<uint32_t, 4> sizes;
};
test_package make_package(const std::string& name, std::array<size_t, 4> sizes, unsigned seed);
// Which package the four delta files come from: its index in `packages`, or
// -1 when they are missing or mixed. An empty segment must have no file.
int staged_package(const std::vector<const test_package*>& packages);
// Expects what a run that staged `p` without a problem reports.
void expect_clean_run(const run_result& r, const test_package& p);
// Expects fota-stage on `package`, fota-status read and fota-status remove
// of each of `kinds` to refuse a staging directory that they cannot use,
// each in its one line naming `reason` (an error's text), with its exit
// status.
void expect_each_tool_refuses(const std::string& package, const std::string& reason,
                              const std::vector<std::string>& kinds);

}  // namespace harness
