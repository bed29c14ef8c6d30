// stop-at-syscall: runs a program under ptrace on the 32-bit ARM test machine
// and lists its system calls, or holds it still at one of them so that the
// power can be cut at exactly that point, or so that a command can change
// the machine (fail a disk) at exactly that point before it goes on.
//
//   stop-at-syscall [OPTION...] 0 PROGRAM [ARG...]   run to the end; one line per call
//   stop-at-syscall [OPTION...] N PROGRAM [ARG...]   stop PROGRAM on entering its Nth call
//
//   --at I COMMAND   on entering call I, run /bin/sh -c COMMAND, wait for
//                    it, then let the program go on (repeatable)
//   --output FILE    the program's standard output and error go to FILE
//
// Lines on standard output: "@@sys I NAME ARG" per call (0 only; ARG is the
// path for calls that take one, else the first argument), "@@at I NAME ARG"
// before each COMMAND runs, then "@@exit STATUS CALLS" when the program
// ends. With N > 0, on entering call N: "@@stop N NAME ARG", then
// "@@vm power-cut", and the program never runs on (the host kills the
// machine). The program's own standard output and error go to /dev/null
// unless --output names a file; either way every mode makes the same calls.
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct call_name {
  long number;  // ARM EABI
  const char* name;
  int path_arg;  // register holding a path, or -1 to show the first argument
};

constexpr call_name kCalls[] = {
    {1, "exit", -1},         {3, "read", -1},
    {4, "write", -1},        {5, "open", 0},
    {6, "close", -1},        {10, "unlink", 0},
    {19, "lseek", -1},       {36, "sync", -1},
    {38, "rename", 0},       {118, "fsync", -1},
    {140, "_llseek", -1},    {146, "writev", -1},
    {148, "fdatasync", -1},  {180, "pread64", -1},
    {181, "pwrite64", -1},   {194, "ftruncate64", -1},
    {195, "stat64", 0},      {196, "lstat64", 0},
    {239, "sendfile64", -1}, {248, "exit_group", -1},
    {267, "statfs64", 0},    {322, "openat", 1},
    {327, "fstatat64", 1},   {328, "unlinkat", 1},
    {329, "renameat", 1},    {330, "linkat", 1},
    {340, "splice", -1},     {341, "sync_file_range2", -1},
    {352, "fallocate", -1},  {362, "pwritev", -1},
    {382, "renameat2", 1},   {391, "copy_file_range", -1},
};

const call_name* find_call(long number) {
  for (const call_name& call : kCalls) {
    if (call.number == number) return &call;
  }
  return nullptr;
}

// Reads a NUL-terminated string of at most 255 bytes from the tracee.
std::string read_string(pid_t pid, unsigned long address) {
  std::string out;
  while (out.size() < 255) {
    errno = 0;
    long word = ptrace(PTRACE_PEEKDATA, pid, address + out.size(), nullptr);
    if (errno != 0) break;
    const char* bytes = reinterpret_cast<const char*>(&word);
    for (size_t i = 0; i < sizeof(word); ++i) {
      if (bytes[i] == '\0') return out;
      out += bytes[i];
    }
  }
  return out;
}

// "NAME ARG" of the call that `pid` is entering.
std::string describe_call(pid_t pid) {
  user_regs regs;
  if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return "?";
  long number = static_cast<long>(regs.uregs[7]);
  const call_name* call = find_call(number);
  if (call == nullptr) return "nr" + std::to_string(number);
  // uregs[17] is the first argument as the call received it.
  std::string out = call->name;
  if (call->path_arg < 0) return out + " " + std::to_string(static_cast<long>(regs.uregs[17]));
  unsigned long address = call->path_arg == 0 ? regs.uregs[17] : regs.uregs[1];
  return out + " " + read_string(pid, address);
}

void say(const std::string& line) {
  std::string text = line + "\n";
  if (write(STDOUT_FILENO, text.data(), text.size()) < 0) std::_Exit(3);
}

// A command to run on entering call `call`.
struct hook {
  long call;
  const char* command;
};

// Runs `command` with /bin/sh and waits for it. False if it could not run
// or did not exit 0.
bool run_command(const char* command) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status;
  while (waitpid(pid, &status, 0) != pid) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

[[noreturn]] void run_child(char** argv, const char* output) {
  int out_fd = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out_fd < 0 || dup2(out_fd, STDOUT_FILENO) < 0 || dup2(out_fd, STDERR_FILENO) < 0) {
    std::_Exit(126);
  }
  close(out_fd);
  ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
  raise(SIGSTOP);
  execv(argv[0], argv);
  std::_Exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<hook> hooks;
  const char* output = "/dev/null";
  int arg = 1;
  while (arg < argc && std::strncmp(argv[arg], "--", 2) == 0) {
    if (std::strcmp(argv[arg], "--output") == 0 && arg + 1 < argc) {
      output = argv[arg + 1];
      arg += 2;
    } else if (std::strcmp(argv[arg], "--at") == 0 && arg + 2 < argc) {
      hooks.push_back({std::strtol(argv[arg + 1], nullptr, 10), argv[arg + 2]});
      arg += 3;
    } else {
      break;
    }
  }
  if (argc - arg < 2 || std::strncmp(argv[arg], "--", 2) == 0) {
    std::fprintf(stderr, "usage: %s [--at I COMMAND]... [--output FILE] N PROGRAM [ARG...]\n",
                 argv[0]);
    return 2;
  }
  long stop_at = std::strtol(argv[arg], nullptr, 10);
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) run_child(argv + arg + 1, output);

  int status;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return 1;
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC);
  // Calls are counted from the first one after execv succeeds.
  bool counting = false;
  bool entering = true;
  long calls = 0;
  int deliver = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0) return 1;
    deliver = 0;
    if (waitpid(pid, &status, 0) != pid) return 1;
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    int signal = WSTOPSIG(status);
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
      // The next stop is execv's own return.
      counting = true;
      entering = false;
      continue;
    }
    if (signal != (SIGTRAP | 0x80)) {
      if (signal != SIGTRAP && signal != SIGSTOP) deliver = signal;
      continue;
    }
    if (!counting) continue;
    if (entering) {
      ++calls;
      if (stop_at == 0) {
        say("@@sys " + std::to_string(calls) + " " + describe_call(pid));
      }
      for (const hook& at : hooks) {
        if (at.call != calls) continue;
        say("@@at " + std::to_string(calls) + " " + describe_call(pid));
        if (!run_command(at.command)) say("@@at-failed " + std::to_string(calls));
      }
      if (calls == stop_at) {
        say("@@stop " + std::to_string(calls) + " " + describe_call(pid));
        say("@@vm power-cut");
        for (;;) pause();
      }
    }
    entering = !entering;
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  say("@@exit " + std::to_string(code) + " " + std::to_string(calls));
  return 0;
}
