// dm-table: gives a device-mapper device of the ARM test machine a one-line
// table and makes it live, as `dmsetup create` or `dmsetup load` plus
// `dmsetup resume --nolockfs` would, with no library: the machine has only
// busybox. The tests switch a disk between working and failing writes with
// it while a program runs on the file system above.
//
//   dm-table NAME SECTORS TARGET [ARG...]
//       e.g.  dm-table wf 524288 linear /dev/vda 0
//             dm-table wf 524288 flakey /dev/vda 0 0 1 1 error_writes
//   dm-table message NAME WORD...    e.g. dm-table message cs mark exit
//   dm-table remove NAME
//
// Creates NAME if there is none, loads "0 SECTORS TARGET ARG..." and swaps it
// in, then prints the device's node, /dev/dm-N. The swap waits for the I/O in
// flight but does not freeze the file system: freezing would write back its
// dirty data and metadata through whichever table is going away. `message`
// sends the words to the target at sector 0, as `dmsetup message NAME 0` does
// (log-writes takes "mark LABEL"); `remove` removes the device.
#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// One ioctl's buffer: the header, then for a table load one target entry and
// its parameters. 8-byte aligned, as the kernel reads the entry's 64-bit fields.
struct dm_request {
  alignas(8) unsigned char bytes[16384];
  dm_ioctl* header() { return reinterpret_cast<dm_ioctl*>(bytes); }
};

// Fills the header for device `name` with nothing after it.
bool start_request(dm_request* request, const char* name) {
  std::memset(request->bytes, 0, sizeof(request->bytes));
  dm_ioctl* header = request->header();
  header->version[0] = DM_VERSION_MAJOR;
  header->data_size = sizeof(dm_ioctl);
  header->data_start = sizeof(dm_ioctl);
  if (std::strlen(name) >= sizeof(header->name)) return false;
  std::strcpy(header->name, name);
  return true;
}

// Appends the one target "0 sectors target params" to a started request.
bool add_target(dm_request* request, unsigned long long sectors, const char* target,
                const std::string& params) {
  dm_ioctl* header = request->header();
  auto* spec = reinterpret_cast<dm_target_spec*>(request->bytes + header->data_start);
  size_t used = header->data_start + sizeof(dm_target_spec) + params.size() + 1;
  if (used > sizeof(request->bytes) || std::strlen(target) >= sizeof(spec->target_type)) {
    return false;
  }
  spec->sector_start = 0;
  spec->length = sectors;
  std::strcpy(spec->target_type, target);
  std::memcpy(spec + 1, params.c_str(), params.size() + 1);
  header->target_count = 1;
  header->data_size = static_cast<__u32>(used);
  return true;
}

// Appends a target message for sector 0 to a started request.
bool add_message(dm_request* request, const std::string& text) {
  dm_ioctl* header = request->header();
  auto* message = reinterpret_cast<dm_target_msg*>(request->bytes + header->data_start);
  size_t used = header->data_start + sizeof(dm_target_msg) + text.size() + 1;
  if (used > sizeof(request->bytes)) return false;
  message->sector = 0;
  std::memcpy(message->message, text.c_str(), text.size() + 1);
  header->data_size = static_cast<__u32>(used);
  return true;
}

// The words argv[first..argc) joined by spaces.
std::string join(int argc, char** argv, int first) {
  std::string out;
  for (int i = first; i < argc; ++i) {
    if (i > first) out += ' ';
    out += argv[i];
  }
  return out;
}

int fail(const char* what) {
  std::fprintf(stderr, "dm-table: %s: %s\n", what, std::strerror(errno));
  return 1;
}

// Sends a message (argv[3..]) to device argv[2], or removes it.
int message_or_remove(int argc, char** argv) {
  bool remove = std::strcmp(argv[1], "remove") == 0;
  int control = open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
  if (control < 0) return fail("/dev/mapper/control");
  static dm_request request;
  if (!start_request(&request, argv[2]) ||
      (!remove && !add_message(&request, join(argc, argv, 3)))) {
    std::fprintf(stderr, "dm-table: name or message too long\n");
    close(control);
    return 2;
  }
  int rc = 0;
  if (ioctl(control, remove ? DM_DEV_REMOVE : DM_TARGET_MSG, request.bytes) != 0) {
    rc = fail(remove ? "remove" : "message");
  }
  close(control);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && ((std::strcmp(argv[1], "message") == 0 && argc >= 4) ||
                    (std::strcmp(argv[1], "remove") == 0 && argc == 3))) {
    return message_or_remove(argc, argv);
  }
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s NAME SECTORS TARGET [ARG...] | message NAME WORD... | remove NAME\n",
                 argv[0]);
    return 2;
  }
  const char* name = argv[1];
  char* end = nullptr;
  unsigned long long sectors = std::strtoull(argv[2], &end, 10);
  if (*argv[2] == '\0' || *end != '\0' || sectors == 0) {
    std::fprintf(stderr, "dm-table: not a sector count: %s\n", argv[2]);
    return 2;
  }
  std::string params = join(argc, argv, 4);

  int control = open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
  if (control < 0) return fail("/dev/mapper/control");
  static dm_request request;
  if (!start_request(&request, name)) {
    std::fprintf(stderr, "dm-table: name too long: %s\n", name);
    return 2;
  }
  // EBUSY: the device exists already, and this call only reloads it.
  if (ioctl(control, DM_DEV_CREATE, request.bytes) != 0 && errno != EBUSY) {
    return fail("create");
  }

  start_request(&request, name);
  if (!add_target(&request, sectors, argv[3], params)) {
    std::fprintf(stderr, "dm-table: table too long\n");
    return 2;
  }
  if (ioctl(control, DM_TABLE_LOAD, request.bytes) != 0) return fail("load");

  // A resume with a loaded table suspends the device, swaps the table in
  // and resumes it.
  start_request(&request, name);
  request.header()->flags = DM_SKIP_LOCKFS_FLAG;
  if (ioctl(control, DM_DEV_SUSPEND, request.bytes) != 0) return fail("resume");
  std::printf("/dev/dm-%u\n", minor(static_cast<dev_t>(request.header()->dev)));
  return 0;
}
