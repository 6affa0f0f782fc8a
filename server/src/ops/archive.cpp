/*
 * Wraps OpenSSL's SHA-256 and libarchive so backups are written as a stream of tar members and
 * read back one member at a time. ArchiveWriter puts a pax tar through a gzip or zstd filter onto
 * a descriptor the caller owns. Each addFile or addBytes writes a header and then the body, and
 * returns the SHA-256 of exactly the bytes written; finish must follow the last member.
 * ArchiveReader finds the filter from the data itself, and its next and read alternate: next moves
 * to a member, and read drains it until it returns 0. Every libarchive failure is turned into
 * std::runtime_error.
 */
#include "ops/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace hm {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // A failed allocation or init throws before the object exists, so update and hex can assume a
  // ready context.
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::runtime_error("cannot start SHA-256");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Finalizing closes the digest, so hex is meant to be called once, after the last update.
  EVP_DigestFinal_ex(ctx_, digest, &length);
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Each byte becomes two hex digits, high nibble first: 0xa3 gives "a3", so SHA-256's 32 bytes
  // give 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

std::optional<Compression> compressionFor(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  // The name must be strictly longer than the suffix, so a bare ".tgz" gives nullopt while "x.tgz"
  // (5 > 4 characters) gives gzip; only the file name is looked at, never the content.
  auto endsWith = [&](std::string_view tail) { return name.size() > tail.size() && name.ends_with(tail); };
  if (endsWith(".tar.gz") || endsWith(".tgz")) return Compression::gzip;
  if (endsWith(".tar.zst")) return Compression::zstd;
  return std::nullopt;
}

// --- writing ---

ArchiveWriter::ArchiveWriter(int fd, Compression compression) : a_(archive_write_new()) {
  if (!a_) throw std::runtime_error("out of memory");
  // Most of a workspace's bytes are photos and recordings, which do not compress: the fastest
  // gzip level keeps a backup near the disk's speed and still shrinks the database well.
  const bool ok = archive_write_set_format_pax_restricted(a_) == ARCHIVE_OK &&
                  (compression == Compression::gzip
                       ? archive_write_add_filter_gzip(a_) == ARCHIVE_OK &&
                             archive_write_set_filter_option(a_, "gzip", "compression-level", "1") == ARCHIVE_OK
                       : archive_write_add_filter_zstd(a_) == ARCHIVE_OK) &&
                  archive_write_open_fd(a_, fd) == ARCHIVE_OK;
  // A constructor that throws never runs the destructor, so the handle is freed here, and the
  // message is copied out first because it lives inside the handle.
  if (!ok) {
    const std::string why = archive_error_string(a_) ? archive_error_string(a_) : "unknown error";
    archive_write_free(a_);
    throw std::runtime_error("cannot start the archive: " + why);
  }
}

ArchiveWriter::~ArchiveWriter() { archive_write_free(a_); }

void ArchiveWriter::header(const std::string& name, std::uint64_t size, std::int64_t mtime) {
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0600);
  // The declared size must equal the bytes later passed to write, because tar records it in the
  // header ahead of the body.
  archive_entry_set_size(entry.get(), la_int64_t(size));
  archive_entry_set_mtime(entry.get(), mtime, 0);
  if (archive_write_header(a_, entry.get()) != ARCHIVE_OK)
    throw std::runtime_error("cannot write " + name + " into the archive: " + archive_error_string(a_));
}

void ArchiveWriter::write(const char* data, std::size_t size) {
  while (size > 0) {
    // archive_write_data may accept fewer bytes than offered, hence the loop; zero or a negative
    // count is treated as failure so the loop cannot spin.
    const la_ssize_t n = archive_write_data(a_, data, size);
    if (n <= 0) throw std::runtime_error(std::string("cannot write the archive: ") + archive_error_string(a_));
    data += n;
    size -= std::size_t(n);
  }
}

std::string ArchiveWriter::addFile(const std::string& name, int fd, std::uint64_t size, std::int64_t mtime) {
  header(name, size, mtime);
  Sha256 sum;
  std::vector<char> piece(kCopyPiece);
  std::uint64_t left = size;
  while (left > 0) {
    // Never asks for more than remains, so a file that grew since it was measured contributes only
    // its first size bytes; 2.5 MiB with 1 MiB pieces is read as 1, 1, then 0.5 MiB.
    const ssize_t n = ::read(fd, piece.data(), std::size_t(std::min<std::uint64_t>(left, piece.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read " + name + ": " + std::strerror(errno));
    // An end of file before size bytes would leave the header's size unmet and the archive
    // unusable, so the copy stops here instead.
    if (n == 0) throw std::runtime_error(name + " became shorter while it was copied; run the backup again");
    // Hashing the same bytes that go to write keeps the returned checksum equal to what the
    // archive holds.
    sum.update(piece.data(), std::size_t(n));
    write(piece.data(), std::size_t(n));
    left -= std::uint64_t(n);
  }
  return sum.hex();
}

std::string ArchiveWriter::addBytes(const std::string& name, std::string_view bytes, std::int64_t mtime) {
  header(name, bytes.size(), mtime);
  write(bytes.data(), bytes.size());
  Sha256 sum;
  sum.update(bytes.data(), bytes.size());
  return sum.hex();
}

void ArchiveWriter::finish() {
  // Closing writes the tar end blocks and flushes the compressor into the descriptor; without it
  // the output is cut short. The descriptor stays open for the caller.
  if (archive_write_close(a_) != ARCHIVE_OK)
    throw std::runtime_error(std::string("cannot finish the archive: ") + archive_error_string(a_));
}

// --- reading ---

ArchiveReader::ArchiveReader(const std::filesystem::path& file) : a_(archive_read_new()) {
  if (!a_) throw std::runtime_error("out of memory");
  // The filter and format are recognised from the data, not the file's name, so both compressions
  // open through the same path.
  archive_read_support_filter_gzip(a_);
  archive_read_support_filter_zstd(a_);
  archive_read_support_format_tar(a_);
  // kCopyPiece is the block size libarchive uses when reading the file.
  if (archive_read_open_filename(a_, file.c_str(), kCopyPiece) != ARCHIVE_OK) {
    const std::string why = archive_error_string(a_) ? archive_error_string(a_) : "unknown error";
    archive_read_free(a_);
    throw std::runtime_error("cannot read " + file.string() + ": " + why);
  }
}

ArchiveReader::~ArchiveReader() { archive_read_free(a_); }

void ArchiveReader::fail() {
  const char* why = archive_error_string(a_);
  // Falls back to a fixed phrase when libarchive gave no message, since a null pointer cannot be
  // appended to a string.
  throw std::runtime_error(std::string("the archive is damaged: ") + (why ? why : "unreadable data"));
}

bool ArchiveReader::next(Entry& entry) {
  archive_entry* e = nullptr;
  const int rc = archive_read_next_header(a_, &e);
  if (rc == ARCHIVE_EOF) return false;
  // Any result other than a clean header, warnings included, is treated as damage and stops the
  // read.
  if (rc != ARCHIVE_OK) fail();
  const char* name = archive_entry_pathname(e);
  entry.name = name ? name : "";
  // Hard link and symlink entries are excluded even when the reported type is regular, so only
  // members that carry their own bytes count as plain.
  entry.plainFile = archive_entry_filetype(e) == AE_IFREG && !archive_entry_hardlink(e) && !archive_entry_symlink(e);
  // -1 marks a member whose header gave no size, which keeps it apart from a real size of 0.
  entry.size = archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
  return true;
}

std::size_t ArchiveReader::read(char* buffer, std::size_t size) {
  const la_ssize_t n = archive_read_data(a_, buffer, size);
  // A return of 0 means the member is finished, and next moves on to the following one.
  if (n < 0) fail();
  return std::size_t(n);
}

}  // namespace hm
