#include "package_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "file_io.h"

namespace {

// The length of the UTF-8 character that `text` begins with, or 0 when it
// begins with none: a well-formed sequence of 1 to 4 bytes, with no overlong
// form, no surrogate (U+D800 to U+DFFF) and nothing above U+10FFFF.
size_t utf8_length(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // shorter forms are overlong
    if (lead == 0xed) high = 0x9f;  // above are the surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // shorter forms are overlong
    if (lead == 0xf4) high = 0x8f;  // above is past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

bool holds_segment(const package_info& info, int i) {
  const delta_package_layout& l = info.layout;
  return l.size[i] == 0 || package_holds(info.length, l.offset[i], l.size[i]);
}

// Puts the problem with a package that is not whole into `text`, without the
// path, e.g. "the platform segment ... runs 30 bytes past the end ...".
void describe_short_package(const package_info& info, char* text, size_t text_size) {
  int i = info.short_segment;
  const delta_package_layout& l = info.layout;
  uint64_t past = l.offset[i] + l.size[i] - info.length;
  std::snprintf(text, text_size,
                "the %s segment (offset %" PRIu64 ", size %" PRIu32 ") runs %" PRIu64
                " %s past the end of the %" PRIu64 "-byte package",
                delta_segment_table[i].name, l.offset[i], l.size[i], past,
                past == 1 ? "byte" : "bytes", info.length);
}

}  // namespace

const char* file_kind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

std::string not_regular_problem(mode_t mode) {
  return std::string(file_kind(mode)) + ", not a regular file";
}

std::string directory_problem(const char* path, int error) {
  struct stat st;
  if (error != ENOTDIR || stat(path, &st) != 0 || S_ISDIR(st.st_mode)) return std::strerror(error);
  return std::string(S_ISREG(st.st_mode) ? "a regular file" : file_kind(st.st_mode)) +
         ", not a directory";
}

int open_regular_input(const char* path, unique_fd* fd, struct stat* st, std::string* problem) {
  // Told by its kind before it is opened: opening a FIFO lets its writer go
  // on, and opening a device runs its driver.
  if (stat(path, st) == 0 && !S_ISREG(st->st_mode)) {
    *problem = not_regular_problem(st->st_mode);
    return -1;
  }
  fd->reset(open_retry(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd->ok() || fstat(fd->get(), st) != 0) {
    *problem = std::strerror(errno);
    fd->reset();
    return -1;
  }
  // Replaced by something else between the two looks.
  if (!S_ISREG(st->st_mode)) {
    *problem = not_regular_problem(st->st_mode);
    fd->reset();
    return -1;
  }
  return 0;
}

int read_package_info(const char* path, unique_fd* package, package_info* info, char* problem) {
  info->known = package_known::nothing;
  struct stat st;
  std::string why;
  if (open_regular_input(path, package, &st, &why) != 0) {
    std::snprintf(problem, kProblemSize, "%s", why.c_str());
    return -1;
  }
  int fd = package->get();
  delta_package_header header;
  int64_t got = pread_fully(fd, &header, sizeof(header), 0);
  if (got < 0) {
    std::snprintf(problem, kProblemSize, "%s", std::strerror(errno));
    return -1;
  }
  if (got < static_cast<int64_t>(sizeof(header))) {
    info->known = package_known::length;
    info->length = static_cast<uint64_t>(got);
    std::snprintf(problem, kProblemSize,
                  "not a delta package: %" PRId64 " %s, shorter than the %zu-byte header", got,
                  got == 1 ? "byte" : "bytes", sizeof(header));
    return -1;
  }
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) {
    std::snprintf(problem, kProblemSize, "%s", std::strerror(errno));
    return -1;
  }
  info->length = static_cast<uint64_t>(end);
  std::memcpy(info->magic, header.magic, sizeof(info->magic));
  if (!decode_delta_package_header(header, &info->layout)) {
    info->known = package_known::magic;
    char shown[17];
    show_package_magic(header.magic, shown);
    std::snprintf(problem, kProblemSize, "not a delta package: magic \"%s\", not \"RBMT\"", shown);
    return -1;
  }
  info->known = package_known::layout;
  info->short_segment = first_short_segment(info->layout, info->length);
  if (info->short_segment < 0) return 0;
  describe_short_package(*info, problem, kProblemSize);
  return -1;
}

uint64_t trailing_bytes(const package_info& info) {
  return info.length > info.layout.end ? info.length - info.layout.end : 0;
}

std::string package_text(const package_info& info, const char* path) {
  const delta_package_layout& l = info.layout;
  std::string text;
  append_format(&text, "package      %s\n", shown_text(path).c_str());
  append_format(&text, "magic        RBMT\n");
  append_format(&text, "data_offset  %" PRIu32 "\n", l.data_offset);
  append_format(&text, "length       %" PRIu64 "\n", info.length);
  append_format(&text, "trailing     %" PRIu64 "\n", trailing_bytes(info));
  append_format(&text, "complete     %s\n\n", info.short_segment < 0 ? "yes" : "no");
  append_format(&text, "%-9s %-12s %-11s %-6s %s\n", "segment", "offset", "size", "whole", "file");
  for (int i = 0; i < kDeltaSegmentCount; ++i) {
    append_format(&text, "%-9s %-12" PRIu64 " %-11" PRIu32 " %-6s %s\n",
                  delta_segment_table[i].name, l.offset[i], l.size[i],
                  holds_segment(info, i) ? "yes" : "no",
                  l.size[i] != 0 ? delta_segment_table[i].delta_file : "-");
  }
  return text;
}

std::string package_json_line(const package_info& info, const char* path, const char* problem) {
  using nlohmann::ordered_json;
  bool known_length = info.known != package_known::nothing;
  bool known_layout = info.known == package_known::layout;
  ordered_json out = {
      {"package", json_text(path)},
      {"complete", known_layout && info.short_segment < 0},
      {"problem", problem != nullptr ? ordered_json(problem) : ordered_json(nullptr)},
      {"magic", nullptr},
      {"data_offset", nullptr},
      {"length", known_length ? ordered_json(info.length) : ordered_json(nullptr)},
      {"end", nullptr},
      {"trailing", nullptr},
      {"segments", nullptr},
  };
  if (info.known == package_known::magic || known_layout) {
    out["magic"] = json_text(std::string_view(info.magic, sizeof(info.magic)));
  }
  if (known_layout) {
    const delta_package_layout& l = info.layout;
    out["data_offset"] = l.data_offset;
    out["end"] = l.end;
    out["trailing"] = trailing_bytes(info);
    ordered_json segments = ordered_json::array();
    for (int i = 0; i < kDeltaSegmentCount; ++i) {
      segments.push_back({
          {"name", delta_segment_table[i].name},
          {"offset", l.offset[i]},
          {"size", l.size[i]},
          {"complete", holds_segment(info, i)},
          {"file", l.size[i] != 0 ? ordered_json(delta_segment_table[i].delta_file)
                                  : ordered_json(nullptr)},
      });
    }
    out["segments"] = std::move(segments);
  }
  return json_line(out);
}

std::string json_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t length = text[0] != '\0' ? utf8_length(text) : 0;
    if (length > 0) {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
      continue;
    }
    char carried[4];
    std::snprintf(carried, sizeof(carried), "%02x", static_cast<unsigned char>(text[0]));
    out += '\0';
    out.append(carried, 2);
    text.remove_prefix(1);
  }
  return out;
}

std::string json_line(const nlohmann::ordered_json& value) {
  // json_text() leaves nothing for the replacement to do; it only keeps a
  // string that was not made by it from failing the dump.
  std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  text += '\n';
  return text;
}
