#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "file_io.h"

extern char** environ;

namespace harness {

namespace fs = std::filesystem;

const char* const kStageExe = FOTA_STAGE_EXE;
const char* const kStatusExe = FOTA_STATUS_EXE;

std::string initial_status_record() { return std::string("FOTA") + std::string(32, '\0'); }

void reset_root() {
  umask(022);
  remove_root();
  fs::create_directories(kFota);
  fs::create_directories(fs::path(kDmConfig).parent_path());
}

namespace {

bool is_mount_point(const fs::path& dir) {
  struct stat self, parent;
  return lstat(dir.c_str(), &self) == 0 && lstat((dir / "..").c_str(), &parent) == 0 &&
         self.st_dev != parent.st_dev;
}

// Removes `path` and everything below it, except that a directory with a file
// system mounted on it is emptied and kept, with the directories above it:
// the ARM test machine mounts its disk at the root's /data. Returns whether
// `path` was kept.
bool remove_tree(const fs::path& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    bool keep = is_mount_point(path);
    for (const auto& entry : fs::directory_iterator(path)) keep |= remove_tree(entry.path());
    if (keep) return true;
  }
  fs::remove(path);
  return false;
}

}  // namespace

void remove_root() { remove_tree(kRoot); }

const std::string& launcher() {
  static const std::string found = access(FOTA_TEST_LAUNCHER, X_OK) == 0 ? FOTA_TEST_LAUNCHER : "";
  return found;
}

std::string scratch_dir() {
  std::string dir = kRoot + "-scratch";
  fs::create_directories(dir);
  return dir;
}

std::string fresh_folder(const std::string& name) {
  std::string path = scratch_dir() + "/" + name;
  fs::remove_all(path);
  fs::create_directory(path);
  return path;
}

package_spec assorted_package() {
  package_spec spec;
  spec.data_offset = 7;
  spec.segments = {pattern(100, 1), pattern(2000, 2), pattern(1, 3), pattern(3 << 20 | 5, 4)};
  spec.trailer = pattern(13, 5);
  return spec;
}

std::string store_be32(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string package_bytes(const package_spec& spec) {
  std::string out = spec.magic.substr(0, 4);
  out.resize(4, '\0');
  out += std::string(8, '\x11');
  out += store_be32(spec.data_offset);
  for (size_t i = 0; i < 4; ++i) {
    out += store_be32(spec.override_sizes ? spec.sizes[i]
                                          : static_cast<uint32_t>(spec.segments[i].size()));
  }
  out += std::string(4, '\x22');
  out += std::string(spec.data_offset, '\x5a');
  for (const std::string& segment : spec.segments) out += segment;
  out += spec.trailer;
  return out;
}

std::string write_package(const std::string& bytes) {
  std::string path = scratch_dir() + "/package.bin";
  write_file(path, bytes);
  return path;
}

std::string size_lines(const std::array<uint32_t, 4>& sizes) {
  static constexpr const char* kNames[] = {"kernel", "platform", "sbl", "modem"};
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out += std::string(kNames[i]) +
           "delta size: " + std::to_string(static_cast<int32_t>(sizes[i])) + "\n";
  }
  return out;
}

std::string split_err(const std::string& package, const std::array<uint32_t, 4>& sizes) {
  return "Open " + package + "\n" + size_lines(sizes) + "Open " + kStatus + "\n";
}

std::string substitute(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string pattern(size_t length, unsigned seed) {
  std::string out(length, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < length; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << path << ": " << std::strerror(errno);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  EXPECT_FALSE(f.fail()) << path << ": " << std::strerror(errno);
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

mode_t file_mode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

uint64_t file_size(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(st.st_size);
}

std::vector<std::string> staging_entries() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kFota)) {
    std::string name = entry.path().filename().string();
    if (name != staging_lock_name) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

int set_immutable(const std::string& path, bool on) {
  unique_fd fd(open_retry(path.c_str(), O_RDONLY | O_NONBLOCK));
  int flags = 0;
  if (!fd.ok() || ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return -1;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  return ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
}

std::map<std::string, std::string> dir_files(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name == staging_lock_name) continue;
    if (entry.is_symlink()) {
      files[name] = "<link to " + fs::read_symlink(entry.path()).string() + ">";
    } else if (entry.is_directory()) {
      files[name] = "<dir>";
    } else if (entry.is_fifo()) {
      files[name] = "<fifo>";
    } else {
      files[name] = read_file(entry.path().string());
    }
  }
  return files;
}

scoped_mount::scoped_mount(const char* source, const std::string& target, const char* type,
                           unsigned long flags, const char* options)
    : target_(target) {
  mounted_ = mount(source, target.c_str(), type, flags, options) == 0;
  error_ = errno;
}

scoped_mount::~scoped_mount() {
  if (mounted_) umount2(target_.c_str(), MNT_DETACH);
}

std::string scoped_mount::error() const { return std::strerror(error_); }

std::map<std::string, std::string> snapshot_root() {
  std::map<std::string, std::string> out;
  if (!fs::exists(kRoot)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(kRoot)) {
    if (entry.path().filename() == staging_lock_name) continue;
    std::string rel = entry.path().string().substr(kRoot.size());
    // Never opened but as a regular file: a FIFO would hold the test up.
    fs::file_status st = entry.symlink_status();
    out[rel] = fs::is_directory(st) ? "<dir>"
               : fs::is_symlink(st) ? "<link to " + fs::read_symlink(entry.path()).string() + ">"
               : fs::is_regular_file(st) ? read_file(entry.path().string())
                                         : "<special>";
  }
  return out;
}

namespace {

// Starts `exe` with `args` after `prefix`; a program of ours goes through
// launcher(), a program of the build machine (`emulated` false) as it is.
pid_t spawn_with_prefix(const std::vector<std::string>& prefix, const std::string& exe,
                        const std::vector<std::string>& args,
                        const posix_spawn_file_actions_t* actions, bool emulated = true) {
  std::vector<std::string> argv_strings = prefix;
  if (emulated && !launcher().empty()) argv_strings.push_back(launcher());
  argv_strings.push_back(exe);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), environ);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << std::strerror(rc);
    return -1;
  }
  return pid;
}

int exit_status(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

pid_t spawn(const std::string& exe, const std::vector<std::string>& args,
            const posix_spawn_file_actions_t* actions) {
  return spawn_with_prefix({}, exe, args, actions);
}

background_run start_background(const std::string& exe, const std::vector<std::string>& args,
                                const std::string& tag, const std::vector<std::string>& prefix) {
  background_run run;
  run.out_path = scratch_dir() + "/" + tag + ".out";
  run.err_path = scratch_dir() + "/" + tag + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, run.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, run.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  run.pid = spawn_with_prefix(prefix, exe, args, &actions);
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

run_result finish(const background_run& run) {
  run_result result;
  int status = 0;
  if (run.pid > 0 && waitpid(run.pid, &status, 0) == run.pid) result.status = exit_status(status);
  result.out = read_file(run.out_path);
  result.err = read_file(run.err_path);
  return result;
}

bool has_ended(const background_run& run) {
  // WNOWAIT: the program stays to be reaped, so finish() still has its status.
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == run.pid;
}

bool wait_while_running(const background_run& run, const std::function<bool()>& condition,
                        std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    if (has_ended(run)) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

namespace {

// The NUL-terminated string at `address` in the stopped tracee, at most
// PATH_MAX bytes.
std::string peek_string(pid_t pid, uint64_t address) {
  std::string out;
  while (out.size() < 4096) {
    errno = 0;
    long word = ptrace(PTRACE_PEEKDATA, pid, static_cast<uintptr_t>(address + out.size()), nullptr);
    if (errno != 0) break;
    const char* bytes = reinterpret_cast<const char*>(&word);
    for (size_t i = 0; i < sizeof(word); ++i) {
      if (bytes[i] == '\0') return out;
      out += bytes[i];
    }
  }
  return out;
}

// Whether the tracee stopped on entering openat(2) of `path`: by that path,
// or by its last component relative to a directory's descriptor, as the
// tool opens the files of its staging directory.
bool entering_open_of(pid_t pid, const std::string& path) {
  __ptrace_syscall_info info{};
  if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), &info) <= 0) return false;
  if (info.op != PTRACE_SYSCALL_INFO_ENTRY || info.entry.nr != SYS_openat) return false;
  std::string opened = peek_string(pid, info.entry.args[1]);
  if (static_cast<int>(info.entry.args[0]) == AT_FDCWD) return opened == path;
  return path.size() > opened.size() && path.ends_with("/" + opened);
}

}  // namespace

run_result run_killed_at_open(const std::string& exe, const std::vector<std::string>& args,
                              const std::string& path, int occurrence, const std::string& tag,
                              bool* reached) {
  return run_held_at_open(exe, args, path, occurrence, tag, nullptr, reached);
}

run_result run_held_at_open(const std::string& exe, const std::vector<std::string>& args,
                            const std::string& path, int occurrence, const std::string& tag,
                            const std::function<void()>& meanwhile, bool* reached) {
  *reached = false;
  run_result result;
  const std::string out_path = scratch_dir() + "/" + tag + ".out";
  const std::string err_path = scratch_dir() + "/" + tag + ".err";
  std::vector<std::string> argv_strings = {exe};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
      _exit(126);
    }
    close_range(3, ~0U, 0);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    execv(argv[0], argv.data());
    _exit(127);
  }

  int status = 0;
  waitpid(pid, &status, 0);
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
  int seen = 0;
  int deliver = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0) break;
    deliver = 0;
    if (waitpid(pid, &status, 0) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!WIFSTOPPED(status)) break;
    int signal = WSTOPSIG(status);
    if (signal == (SIGTRAP | 0x80)) {
      if (!*reached && entering_open_of(pid, path) && ++seen == occurrence) {
        *reached = true;
        if (meanwhile) {
          meanwhile();
          // Untraced for the rest of the run: a sanitizer's leak check at
          // the exit cannot work under ptrace.
          ptrace(PTRACE_DETACH, pid, nullptr, 0);
        } else {
          kill(pid, SIGKILL);
        }
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
    } else if (signal != SIGTRAP) {
      deliver = signal;  // the program's own signal
    }
  }
  result.status = exit_status(status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

test_package make_package(const std::string& name, std::array<size_t, 4> sizes, unsigned seed) {
  test_package p;
  package_spec spec;
  for (int i = 0; i < 4; ++i) {
    spec.segments[i] = pattern(sizes[i], seed + i);
    p.sizes[i] = static_cast<uint32_t>(sizes[i]);
  }
  p.segments = spec.segments;
  p.path = scratch_dir() + "/" + name;
  write_file(p.path, package_bytes(spec));
  return p;
}

int staged_package(const std::vector<const test_package*>& packages) {
  for (size_t i = 0; i < packages.size(); ++i) {
    bool all = true;
    for (int s = 0; s < 4 && all; ++s) {
      all = packages[i]->segments[s].empty()
                ? !exists(kDeltaPaths[s])
                : exists(kDeltaPaths[s]) && read_file(kDeltaPaths[s]) == packages[i]->segments[s];
    }
    if (all) return static_cast<int>(i);
  }
  return -1;
}

void expect_clean_run(const run_result& r, const test_package& p) {
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kStatusResetOut);
  EXPECT_EQ(r.err, split_err(p.path, p.sizes));
}

void expect_each_tool_refuses(const std::string& package, const std::string& reason,
                              const std::vector<std::string>& kinds) {
  run_result r = run_stage({package});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Failed to lock " + kFota + ": " + reason + "\n");

  r = run_status({"read"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "status: -1\n");
  EXPECT_EQ(r.err, "Failed to open " + kStatus + ": " + reason + "\n");

  for (const std::string& kind : kinds) {
    r = run_status({"remove", kind});
    EXPECT_EQ(r.status, 1) << kind;
    EXPECT_EQ(r.out, "remove: -1\n") << kind;
    EXPECT_EQ(r.err, "Failed to lock " + kFota + ": " + reason + "\n") << kind;
  }
}

namespace {

// Runs `exe` after `prefix`; standard output goes to the file `out_path`
// when it is not empty, else it is captured with standard error.
run_result run_program(const std::string& exe, const std::vector<std::string>& args, bool emulated,
                       const std::vector<std::string>& prefix = {},
                       const std::string& out_path = "", bool out_reader_gone = false) {
  run_result result;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  if (out_reader_gone) {
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_path.empty()) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Nothing else is inherited, so the tool's descriptor numbers are the same
  // under any test runner.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = spawn_with_prefix(prefix, exe, args, &actions, emulated);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    if (out_pipe[0] >= 0) close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }

  // poll() passes over the negative descriptor of a reader that is gone.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = out_reader_gone ? 1 : 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = exit_status(status);
  return result;
}

}  // namespace

run_result run(const std::string& exe, const std::vector<std::string>& args) {
  return run_program(exe, args, true);
}

run_result run_host(const std::string& exe, const std::vector<std::string>& args) {
  return run_program(exe, args, false);
}

run_result run_with_output(const std::string& out_path, const std::string& exe,
                           const std::vector<std::string>& args) {
  return run_program(exe, args, true, {}, out_path);
}

run_result run_into_broken_pipe(const std::string& exe, const std::vector<std::string>& args) {
  return run_program(exe, args, true, {}, "", true);
}

bool can_drop_file_access() { return access("/usr/bin/setpriv", X_OK) == 0; }

run_result run_without_capabilities(const std::string& exe, const std::vector<std::string>& args,
                                    const std::string& dropped) {
  std::vector<std::string> prefix = {"/usr/bin/setpriv"};
  if (geteuid() == 0)
    prefix.insert(prefix.end(), {"--bounding-set=" + dropped, "--inh-caps=" + dropped});
  return run_program(exe, args, true, prefix);
}

run_result run_without_file_access(const std::string& exe, const std::vector<std::string>& args,
                                   bool nor_ownership) {
  // Root reads any file through these two capabilities alone: without them
  // it meets the permission bits as any user does; without the next two it
  // gives no file away and changes only its own files' modes.
  std::string dropped = "-dac_override,-dac_read_search";
  if (nor_ownership) dropped += ",-chown,-fowner";
  return run_without_capabilities(exe, args, dropped);
}

int64_t split_in_process(const std::string& path, int* handle) {
  staging_dir staging;
  int opened = open_staging_dir(staging_dir_path, &staging);
  int error = errno;
  unique_fd package(open_delta_package(path.c_str()));
  if (!package.ok()) {
    ADD_FAILURE() << path << ": " << std::strerror(errno);
    return -1;
  }
  if (handle != nullptr) {
    // The splitter's own descriptor takes the lowest free number.
    unique_fd probe(fcntl(package.get(), F_DUPFD_CLOEXEC, 0));
    *handle = probe.get();
  }
  // As fota-stage decides it: a missing directory once, here.
  if (opened < 0 && staging_dir_is_missing(error)) {
    return split_without_directory(&package, path.c_str(), staging_dir_path, error);
  }
  if (opened < 0) {
    ADD_FAILURE() << staging_dir_path << ": " << std::strerror(error);
    return -1;
  }
  return split_delta_package(&package, path.c_str(), staging);
}

run_result run_stage(const std::vector<std::string>& args) { return run(kStageExe, args); }

namespace {

run_result run_with_faults(const char* exe, const std::string& plan,
                           const std::vector<std::string>& args) {
  setenv("FOTA_FAULT_PLAN", plan.c_str(), 1);
  run_result r = run(exe, args);
  unsetenv("FOTA_FAULT_PLAN");
  return r;
}

}  // namespace

run_result run_stage_with_faults(const std::string& plan, const std::vector<std::string>& args) {
  return run_with_faults(FOTA_STAGE_FAULTS_EXE, plan, args);
}

int watch_opens(const std::string& path) {
  unique_fd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.ok() || inotify_add_watch(fd.get(), path.c_str(), IN_OPEN | IN_DONT_FOLLOW) < 0) {
    return -1;
  }
  return fd.release();
}

bool saw_open(int fd) {
  // Other events come too: the watch's end (IN_IGNORED) when the entry goes.
  alignas(inotify_event) char events[4096];
  for (;;) {
    ssize_t got = read(fd, events, sizeof(events));
    if (got <= 0) return false;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if ((event->mask & IN_OPEN) != 0) return true;
      at += sizeof(inotify_event) + event->len;
    }
  }
}

run_result run_package_tool_with_faults(const std::string& plan,
                                        const std::vector<std::string>& args) {
  return run_with_faults(FOTA_PACKAGE_TOOL_FAULTS_EXE, plan, args);
}

run_result run_status(const std::vector<std::string>& args) { return run(kStatusExe, args); }

run_result run_package_tool(const std::vector<std::string>& args) {
  return run(FOTA_PACKAGE_TOOL_EXE, args);
}

}  // namespace harness
