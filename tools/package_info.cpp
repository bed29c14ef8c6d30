#include "package_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "file_io.h"

namespace {

// Writes the four magic bytes into `shown` (17 bytes at least), printable
// ASCII as it is and anything else, quotes and backslashes too, as \xHH.
void show_magic(const char magic[4], char* shown) {
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned char c = static_cast<unsigned char>(magic[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      shown[at++] = static_cast<char>(c);
    } else {
      at += static_cast<size_t>(std::snprintf(shown + at, 5, "\\x%02x", c));
    }
  }
  shown[at] = '\0';
}

bool holds_segment(const package_info& info, int i) {
  const delta_package_layout& l = info.layout;
  return l.size[i] == 0 || package_holds(info.length, l.offset[i], l.size[i]);
}

}  // namespace

int open_package_info(const char* path, unique_fd* package, package_info* info) {
  package->reset(open_retry(path, O_RDONLY));
  if (!package->ok()) {
    std::fprintf(stderr, "%s: %s: %s\n", kToolName, path, std::strerror(errno));
    return -1;
  }
  int fd = package->get();
  delta_package_header header;
  int64_t got = pread_fully(fd, &header, sizeof(header), 0);
  if (got < 0) {
    std::fprintf(stderr, "%s: %s: %s\n", kToolName, path, std::strerror(errno));
    return -1;
  }
  if (got < static_cast<int64_t>(sizeof(header))) {
    std::fprintf(stderr,
                 "%s: %s: not a delta package: %" PRId64
                 " bytes, shorter than the %zu-byte "
                 "header\n",
                 kToolName, path, got, sizeof(header));
    return -1;
  }
  if (!decode_delta_package_header(header, &info->layout)) {
    char shown[17];
    show_magic(header.magic, shown);
    std::fprintf(stderr, "%s: %s: not a delta package: magic \"%s\", not \"RBMT\"\n", kToolName,
                 path, shown);
    return -1;
  }
  // A seek, not fstat: a block device reports no size there.
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) {
    std::fprintf(stderr, "%s: %s: %s\n", kToolName, path, std::strerror(errno));
    return -1;
  }
  info->length = static_cast<uint64_t>(end);
  info->short_segment = first_short_segment(info->layout, info->length);
  return 0;
}

uint64_t trailing_bytes(const package_info& info) {
  return info.length > info.layout.end ? info.length - info.layout.end : 0;
}

void describe_short_package(const package_info& info, char* text, size_t text_size) {
  int i = info.short_segment;
  const delta_package_layout& l = info.layout;
  std::snprintf(text, text_size,
                "the %s segment (offset %" PRIu64 ", size %" PRIu32 ") runs %" PRIu64
                " bytes past the end of the %" PRIu64 "-byte package",
                delta_segment_table[i].name, l.offset[i], l.size[i],
                l.offset[i] + l.size[i] - info.length, info.length);
}

void print_short_package(const package_info& info, const char* path) {
  char problem[256];
  describe_short_package(info, problem, sizeof(problem));
  std::fprintf(stderr, "%s: %s: %s\n", kToolName, path, problem);
}

void print_package_text(const package_info& info, const char* path) {
  const delta_package_layout& l = info.layout;
  std::printf("package      %s\n", path);
  std::printf("magic        RBMT\n");
  std::printf("data_offset  %" PRIu32 "\n", l.data_offset);
  std::printf("length       %" PRIu64 "\n", info.length);
  std::printf("trailing     %" PRIu64 "\n", trailing_bytes(info));
  std::printf("complete     %s\n\n", info.short_segment < 0 ? "yes" : "no");
  std::printf("%-9s %-12s %-11s %-6s %s\n", "segment", "offset", "size", "whole", "file");
  for (int i = 0; i < kDeltaSegmentCount; ++i) {
    std::printf("%-9s %-12" PRIu64 " %-11" PRIu32 " %-6s %s\n", delta_segment_table[i].name,
                l.offset[i], l.size[i], holds_segment(info, i) ? "yes" : "no",
                l.size[i] != 0 ? delta_segment_table[i].delta_file : "-");
  }
}

// Every string in the object is fixed ASCII from this file, so none needs
// escaping.
void print_package_json(const package_info& info) {
  const delta_package_layout& l = info.layout;
  std::printf("{\n  \"magic\": \"RBMT\",\n");
  std::printf("  \"data_offset\": %" PRIu32 ",\n", l.data_offset);
  std::printf("  \"length\": %" PRIu64 ",\n", info.length);
  std::printf("  \"end\": %" PRIu64 ",\n", l.end);
  std::printf("  \"trailing\": %" PRIu64 ",\n", trailing_bytes(info));
  std::printf("  \"complete\": %s,\n", info.short_segment < 0 ? "true" : "false");
  if (info.short_segment < 0) {
    std::printf("  \"problem\": null,\n");
  } else {
    char problem[256];
    describe_short_package(info, problem, sizeof(problem));
    std::printf("  \"problem\": \"%s\",\n", problem);
  }
  std::printf("  \"segments\": [\n");
  for (int i = 0; i < kDeltaSegmentCount; ++i) {
    std::printf("    {\"name\": \"%s\", \"offset\": %" PRIu64 ", \"size\": %" PRIu32
                ", \"complete\": %s, \"file\": ",
                delta_segment_table[i].name, l.offset[i], l.size[i],
                holds_segment(info, i) ? "true" : "false");
    if (l.size[i] != 0) {
      std::printf("\"%s\"}", delta_segment_table[i].delta_file);
    } else {
      std::printf("null}");
    }
    std::printf("%s\n", i + 1 < kDeltaSegmentCount ? "," : "");
  }
  std::printf("  ]\n}\n");
}
