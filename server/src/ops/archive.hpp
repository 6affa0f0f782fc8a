#pragma once
// Backup archives: a plain tar (POSIX pax) compressed with gzip or zstd, written and read
// as streams, so neither side ever holds a member in memory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct archive;
struct evp_md_ctx_st;

namespace hm {

// SHA-256 over a stream of pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  std::string hex();  // ends the stream

 private:
  evp_md_ctx_st* ctx_;
};

enum class Compression { gzip, zstd };

// By the archive's name: ".tar.gz"/".tgz" or ".tar.zst"; nullopt for anything else.
std::optional<Compression> compressionFor(const std::filesystem::path& file);

class ArchiveWriter {
 public:
  // Writes to `fd`, which stays open and the caller's.
  ArchiveWriter(int fd, Compression compression);
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Copies the first `size` bytes of the open file `fd` as the member `name`; returns their
  // SHA-256 in hex. A file shorter than `size` is an error: it changed while being copied.
  std::string addFile(const std::string& name, int fd, std::uint64_t size, std::int64_t mtime);
  std::string addBytes(const std::string& name, std::string_view bytes, std::int64_t mtime);
  // Writes the end of the archive and flushes the compressor.
  void finish();

 private:
  void header(const std::string& name, std::uint64_t size, std::int64_t mtime);
  void write(const char* data, std::size_t size);
  archive* a_;
};

class ArchiveReader {
 public:
  struct Entry {
    std::string name;
    bool plainFile = false;  // a regular file; not a folder, link or device
    std::int64_t size = 0;
  };
  explicit ArchiveReader(const std::filesystem::path& file);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  bool next(Entry& entry);  // false after the last member
  // The current member's bytes, piece by piece; 0 at its end.
  std::size_t read(char* buffer, std::size_t size);

 private:
  [[noreturn]] void fail();
  archive* a_;
};

// The size of the pieces in which members are copied.
inline constexpr std::size_t kCopyPiece = 1 << 20;

}  // namespace hm
