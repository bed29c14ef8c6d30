// fscrypt-tool: the per-file encryption of the ARM test machine's /data, as a
// phone sets it up, with no library: the machine has only busybox. One fixed
// test key (v2, by identifier) stands for the phone's credential-bound key.
//
//   fscrypt-tool add PATH               adds the test key to PATH's file system
//   fscrypt-tool encrypt DIR MODES      adds the key, gives the empty DIR a v2
//                                       policy: adiantum (contents and names)
//                                       or aes-256-xts (AES-256-CTS names)
//   fscrypt-tool remove PATH            removes the test key for all users
//                                       (files still in use keep it: says so)
//   fscrypt-tool status PATH            prints "MODES key present|absent", or
//                                       "none" for a plain directory
//   fscrypt-tool hidden DIR NAME...     without the key: passes if DIR is
//                                       encrypted, its key absent, it has
//                                       entries, no entry in or below it is
//                                       named NAME, and opening each regular
//                                       file fails with ENOKEY; prints what
//                                       it found
//
// Exit status 0 on success, 1 when a check does not hold, 2 on misuse.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fscrypt.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "file_io.h"

namespace {

constexpr size_t kKeySize = FSCRYPT_MAX_KEY_SIZE;

struct mode_pair {
  const char* name;
  unsigned char contents;
  unsigned char filenames;
  unsigned char flags;
};

// Adiantum as low-end phones use it: one key for contents and names, the
// file's nonce in the IV (DIRECT_KEY). AES-256-XTS with AES-256-CTS names
// where the CPU has AES.
constexpr mode_pair kModes[] = {
    {"adiantum", FSCRYPT_MODE_ADIANTUM, FSCRYPT_MODE_ADIANTUM,
     FSCRYPT_POLICY_FLAGS_PAD_32 | FSCRYPT_POLICY_FLAG_DIRECT_KEY},
    {"aes-256-xts", FSCRYPT_MODE_AES_256_XTS, FSCRYPT_MODE_AES_256_CTS,
     FSCRYPT_POLICY_FLAGS_PAD_32},
};

int fail(const char* what, const char* path) {
  std::fprintf(stderr, "fscrypt-tool: %s %s: %s\n", what, path, std::strerror(errno));
  return 1;
}

int open_path(const char* path) { return open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK); }

// Adds the fixed test key; the identifier that the kernel derives from it
// names it in policies and removals.
bool add_key(int fd, unsigned char identifier[FSCRYPT_KEY_IDENTIFIER_SIZE]) {
  std::vector<unsigned char> buffer(sizeof(fscrypt_add_key_arg) + kKeySize);
  auto* arg = reinterpret_cast<fscrypt_add_key_arg*>(buffer.data());
  arg->key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
  arg->raw_size = kKeySize;
  for (size_t i = 0; i < kKeySize; ++i) arg->raw[i] = static_cast<unsigned char>(0xa5 ^ (i * 7));
  if (ioctl(fd, FS_IOC_ADD_ENCRYPTION_KEY, arg) != 0) return false;
  std::memcpy(identifier, arg->key_spec.u.identifier, FSCRYPT_KEY_IDENTIFIER_SIZE);
  return true;
}

// The directory's v2 policy; false with errno ENODATA for a plain one.
bool get_policy(int fd, fscrypt_policy_v2* policy) {
  fscrypt_get_policy_ex_arg arg{};
  arg.policy_size = sizeof(arg.policy);
  if (ioctl(fd, FS_IOC_GET_ENCRYPTION_POLICY_EX, &arg) != 0) return false;
  if (arg.policy.version != FSCRYPT_POLICY_V2) {
    errno = EINVAL;
    return false;
  }
  *policy = arg.policy.v2;
  return true;
}

const char* mode_name(const fscrypt_policy_v2& policy) {
  for (const auto& mode : kModes) {
    if (mode.contents == policy.contents_encryption_mode &&
        mode.filenames == policy.filenames_encryption_mode) {
      return mode.name;
    }
  }
  return "other";
}

fscrypt_key_specifier spec_of(const unsigned char identifier[FSCRYPT_KEY_IDENTIFIER_SIZE]) {
  fscrypt_key_specifier spec{};
  spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
  std::memcpy(spec.u.identifier, identifier, FSCRYPT_KEY_IDENTIFIER_SIZE);
  return spec;
}

// 1 if the key is present, 0 if absent (or being removed), -1 on error.
int key_present(int fd, const unsigned char identifier[FSCRYPT_KEY_IDENTIFIER_SIZE]) {
  fscrypt_get_key_status_arg arg{};
  arg.key_spec = spec_of(identifier);
  if (ioctl(fd, FS_IOC_GET_ENCRYPTION_KEY_STATUS, &arg) != 0) return -1;
  return arg.status == FSCRYPT_KEY_STATUS_PRESENT ? 1 : 0;
}

int command_add(const char* path) {
  unique_fd fd(open_path(path));
  unsigned char identifier[FSCRYPT_KEY_IDENTIFIER_SIZE];
  if (fd.get() < 0) return fail("cannot open", path);
  if (!add_key(fd.get(), identifier)) return fail("cannot add the key to", path);
  return 0;
}

int command_encrypt(const char* path, const char* modes) {
  const mode_pair* chosen = nullptr;
  for (const auto& mode : kModes) {
    if (std::strcmp(mode.name, modes) == 0) chosen = &mode;
  }
  if (chosen == nullptr) {
    std::fprintf(stderr, "fscrypt-tool: no such modes: %s\n", modes);
    return 2;
  }
  unique_fd fd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  unsigned char identifier[FSCRYPT_KEY_IDENTIFIER_SIZE];
  if (fd.get() < 0) return fail("cannot open", path);
  if (!add_key(fd.get(), identifier)) return fail("cannot add the key to", path);
  fscrypt_policy_v2 policy{};
  policy.version = FSCRYPT_POLICY_V2;
  policy.contents_encryption_mode = chosen->contents;
  policy.filenames_encryption_mode = chosen->filenames;
  policy.flags = chosen->flags;
  std::memcpy(policy.master_key_identifier, identifier, FSCRYPT_KEY_IDENTIFIER_SIZE);
  if (ioctl(fd.get(), FS_IOC_SET_ENCRYPTION_POLICY, &policy) != 0) {
    return fail("cannot set the policy of", path);
  }
  return 0;
}

int command_remove(const char* path) {
  unique_fd fd(open_path(path));
  if (fd.get() < 0) return fail("cannot open", path);
  // The key's identifier without the key: derived again from the same bytes
  // by adding it once more (which only takes another claim on it).
  unsigned char identifier[FSCRYPT_KEY_IDENTIFIER_SIZE];
  if (!add_key(fd.get(), identifier)) return fail("cannot name the key of", path);
  fscrypt_remove_key_arg arg{};
  arg.key_spec = spec_of(identifier);
  if (ioctl(fd.get(), FS_IOC_REMOVE_ENCRYPTION_KEY_ALL_USERS, &arg) != 0) {
    return fail("cannot remove the key of", path);
  }
  // Inodes in use (a mount's root directory, an open file) keep the key;
  // every other file is locked.
  if (arg.removal_status_flags & FSCRYPT_KEY_REMOVAL_STATUS_FLAG_FILES_BUSY) {
    std::printf("%s: the key stays with the files still in use\n", path);
  }
  return 0;
}

int command_status(const char* path) {
  unique_fd fd(open_path(path));
  fscrypt_policy_v2 policy;
  if (fd.get() < 0) return fail("cannot open", path);
  if (!get_policy(fd.get(), &policy)) {
    if (errno != ENODATA) return fail("cannot read the policy of", path);
    std::printf("none\n");
    return 0;
  }
  int present = key_present(fd.get(), policy.master_key_identifier);
  if (present < 0) return fail("cannot read the key status of", path);
  std::printf("%s key %s\n", mode_name(policy), present ? "present" : "absent");
  return 0;
}

// Walks the directory `dir` (shown as `path`) and what is below it:
// counts the entries, and prints and counts each plain name and each regular
// file that does not fail to open with ENOKEY.
void walk_hidden(int dir_fd, const std::string& path, char** plain, int plain_count, int* entries,
                 int* failures) {
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    std::printf("%s: cannot list: %s\n", path.c_str(), std::strerror(errno));
    ++*failures;
    close(dir_fd);
    return;
  }
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    ++*entries;
    std::string name = path + "/" + entry->d_name;
    for (int i = 0; i < plain_count; ++i) {
      if (std::strcmp(entry->d_name, plain[i]) == 0) {
        std::printf("%s: a plain name\n", name.c_str());
        ++*failures;
      }
    }
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int below =
          openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (below >= 0) walk_hidden(below, name, plain, plain_count, entries, failures);
    } else if (S_ISREG(st.st_mode)) {
      int file = openat(dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC);
      if (file >= 0 || errno != ENOKEY) {
        std::printf("%s: opening it gave %s\n", name.c_str(),
                    file >= 0 ? "a descriptor" : std::strerror(errno));
        ++*failures;
      }
      if (file >= 0) close(file);
    }
  }
  closedir(dir);
}

int command_hidden(const char* path, char** plain, int plain_count) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open", path);
  unique_fd owner(fd);
  // A plain directory, or one whose key is there, is walked all the same:
  // what it shows is the point of the check.
  int entries = 0, failures = 1;
  fscrypt_policy_v2 policy;
  const char* modes = "plain";
  if (!get_policy(fd, &policy)) {
    std::printf("%s: not encrypted (%s)\n", path, std::strerror(errno));
  } else if (modes = mode_name(policy); key_present(fd, policy.master_key_identifier) != 0) {
    std::printf("%s: %s, its key is not removed\n", path, modes);
  } else {
    failures = 0;
  }
  walk_hidden(dup(fd), path, plain, plain_count, &entries, &failures);
  if (entries == 0) {
    std::printf("%s: no entries\n", path);
    return 1;
  }
  if (failures != 0) return 1;
  std::printf("%s: %s, key absent, %d entries, no plain name, every file gives ENOKEY\n", path,
              modes, entries);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "add" && argc == 3) return command_add(argv[2]);
  if (command == "encrypt" && argc == 4) return command_encrypt(argv[2], argv[3]);
  if (command == "remove" && argc == 3) return command_remove(argv[2]);
  if (command == "status" && argc == 3) return command_status(argv[2]);
  if (command == "hidden" && argc >= 3) return command_hidden(argv[2], argv + 3, argc - 3);
  std::fprintf(stderr,
               "usage: fscrypt-tool add|remove|status PATH | encrypt DIR adiantum|aes-256-xts |"
               " hidden DIR [NAME...]\n");
  return 2;
}
