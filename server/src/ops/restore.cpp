// Restoring a backup: read it through once for its sizes and manifest, unpack beside the final
// place, check everything, then move it in.
#include "common/util.hpp"
#include "ops/archive.hpp"
#include "ops/backup.hpp"
#include "ops/leftovers.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

namespace hm {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A refusal whose text is already the sentence to show.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr std::size_t kMaxManifestBytes = 64 << 20;

// A member name as it may be shown on a terminal.
std::string shown(const std::string& name) {
  std::string out;
  for (char c : name.substr(0, 200)) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  return "“" + out + (name.size() > 200 ? "…" : "") + "”";
}

// Relative, with no empty, "." or ".." part: it cannot name anything outside the folder.
bool staysInside(const std::string& name) {
  if (name.empty() || name.size() > 4096 || name.front() == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string_view part(name.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

struct Unpacked {
  std::uint64_t size = 0;
  std::string sha256;
};

using Members = std::map<std::string, Unpacked>;

struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

void writeAll(int fd, const char* data, std::size_t size, const std::string& name) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write " + name + ": " + std::strerror(errno));
    data += n;
    size -= std::size_t(n);
  }
}

std::string sizeText(std::uint64_t bytes) {
  char text[32];
  if (bytes >= (std::uint64_t(1) << 30)) std::snprintf(text, sizeof text, "%.1f GiB", double(bytes) / (1 << 30));
  else std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1 << 20));
  return text;
}

// Left free after a restore, so the server that starts on it can still write its journal.
constexpr std::uint64_t kSpareBytes = 64 << 20;

// What the restore may write into `dataDir` at most.
std::uint64_t room(const fs::path& dataDir) {
  const fs::space_info space = fs::space(dataDir);
  return space.available > kSpareBytes ? space.available - kSpareBytes : 0;
}

std::string readManifest(ArchiveReader& reader, std::vector<char>& piece) {
  std::string text;
  while (const std::size_t n = reader.read(piece.data(), piece.size())) {
    if (text.size() + n > kMaxManifestBytes) throw Refusal("The backup’s manifest is too large.");
    text.append(piece.data(), n);
  }
  return text;
}

void checkMember(const ArchiveReader::Entry& entry, const Members& seen) {
  if (!entry.plainFile || !staysInside(entry.name) || !(entry.name == kDatabaseName || belongsInBackup(entry.name)))
    throw Refusal("The backup holds " + shown(entry.name) + ", which is not a plain file inside the data folder.");
  if (seen.count(entry.name)) throw Refusal("The backup holds " + shown(entry.name) + " twice.");
  if (entry.size < 0) throw Refusal("The backup does not say how large " + shown(entry.name) + " is.");
}

// The sizes every member declares and the manifest, read through once before anything is
// written: the manifest comes last in the archive, and a small compressed archive may
// declare members far larger than the disk. Stops as soon as the declared sizes pass `room`.
std::string survey(const fs::path& archive, const fs::path& dataDir, std::uint64_t room, Members& declared) {
  ArchiveReader reader(archive);
  std::optional<std::string> manifest;
  std::vector<char> piece(kCopyPiece);
  std::uint64_t total = 0;
  ArchiveReader::Entry entry;
  while (reader.next(entry)) {  // a member's bytes are skipped unread
    if (entry.name == kManifestName) {
      if (manifest) throw Refusal("The backup holds two manifests.");
      manifest = readManifest(reader, piece);
      continue;
    }
    checkMember(entry, declared);
    declared[entry.name].size = std::uint64_t(entry.size);
    total += std::uint64_t(entry.size);
    if (total > room)
      throw Refusal("The backup needs at least " + sizeText(total) + ", but only " + sizeText(room) + " is free in " +
                    dataDir.string() + " (beyond " + sizeText(kSpareBytes) +
                    " kept for the server). Free some space or restore onto a larger disk.");
  }
  if (!manifest) throw Refusal(archive.string() + " is not a hollowmere-server backup: it has no manifest.");
  return *manifest;
}

// Unpacks every member but the manifest under `staging`, each no larger than the survey
// found it, so the bytes written never pass the space that was checked. Returns the
// manifest as text.
std::string unpack(const fs::path& archive, const fs::path& staging, const Members& declared, Members& unpacked) {
  ArchiveReader reader(archive);
  std::optional<std::string> manifest;
  std::vector<char> piece(kCopyPiece);
  ArchiveReader::Entry entry;
  const Refusal changed("The backup changed while it was being restored.");
  while (reader.next(entry)) {
    if (entry.name == kManifestName) {
      if (manifest) throw changed;
      manifest = readManifest(reader, piece);
      continue;
    }
    checkMember(entry, unpacked);
    const auto expected = declared.find(entry.name);
    if (expected == declared.end() || std::uint64_t(entry.size) != expected->second.size) throw changed;

    const fs::path path = staging / entry.name;
    fs::create_directories(path.parent_path());
    OpenFile out;
    out.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out.fd < 0) throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
    Sha256 sum;
    Unpacked& done = unpacked[entry.name];
    while (const std::size_t n = reader.read(piece.data(), piece.size())) {
      if (done.size + n > expected->second.size) throw changed;
      sum.update(piece.data(), n);
      writeAll(out.fd, piece.data(), n, path.string());
      done.size += n;
    }
    if (::fsync(out.fd) != 0) throw std::runtime_error("cannot write " + path.string() + " to disk");
    done.sha256 = sum.hex();
  }
  if (!manifest) throw changed;
  return *manifest;
}

// The manifest's own checks: its form, and versions this server can restore.
json parseManifest(const std::string& text) {
  json manifest = json::parse(text, nullptr, false);
  if (!manifest.is_object() || manifest.value("format", "") != kManifestFormat ||
      !manifest.value("members", json()).is_array() || !manifest.value("schemaVersion", json()).is_number_integer())
    throw Refusal("The backup’s manifest cannot be read.");
  if (!manifest.value("formatVersion", json()).is_number_integer() || manifest["formatVersion"] != 1)
    throw Refusal(
        "The backup was written in a newer form than this hollowmere-server knows. Restore it with the "
        "version that made it, " +
        manifest.value("serverVersion", std::string("unknown")) + ", or newer.");
  const int schema = manifest["schemaVersion"];
  if (schema > currentSchemaVersion())
    throw Refusal("The backup was made by a newer hollowmere-server (schema " + std::to_string(schema) +
                  "; this one knows up to " + std::to_string(currentSchemaVersion()) +
                  "). Restore it with that version or a newer one.");
  for (const auto& m : manifest["members"])
    if (!m.is_object() || !m.value("name", json()).is_string() || !m.value("size", json()).is_number_unsigned() ||
        !m.value("sha256", json()).is_string())
      throw Refusal("The backup’s manifest cannot be read.");
  return manifest;
}

// The members against the manifest: the same names and sizes, and once they are written,
// the same checksums.
void checkAgainst(const json& manifest, const Members& members, bool checksums) {
  std::map<std::string, bool> listed;
  for (const auto& m : manifest["members"]) listed[m["name"].get<std::string>()] = true;
  for (const auto& [name, _] : members)
    if (!listed.count(name)) throw Refusal("The backup holds " + shown(name) + ", which its manifest does not list.");
  for (const auto& m : manifest["members"]) {
    const std::string name = m["name"];
    const auto it = members.find(name);
    if (it == members.end()) throw Refusal("The backup is incomplete: " + shown(name) + " is missing.");
    if (it->second.size != m["size"].get<std::uint64_t>() ||
        (checksums && it->second.sha256 != m["sha256"].get<std::string>()))
      throw Refusal("The backup is damaged: " + shown(name) + " does not match its checksum.");
  }
  if (!listed.count(std::string(kDatabaseName))) throw Refusal("The backup holds no database.");
}

}  // namespace

RestoreSummary restore(const fs::path& archive, const fs::path& dataDirIn) {
  const fs::path dataDir = fs::absolute(dataDirIn);
  if (!fs::is_regular_file(archive)) throw std::runtime_error("There is no backup file at " + archive.string() + ".");
  bool created = false;
  if (fs::exists(dataDir)) {
    if (!fs::is_directory(dataDir)) throw std::runtime_error(dataDir.string() + " is not a folder.");
    const auto finished = finishInterruptedRestores(dataDir);
    if (!finished.empty())
      throw std::runtime_error("An earlier restore into " + dataDir.string() +
                               " was interrupted while moving its checked files into place; this run finished "
                               "moving them (" +
                               finished.front() +
                               "), so the folder holds that backup now. Start the server on it, or restore into a "
                               "new or empty folder.");
    bool others = false;
    for (const auto& entry : fs::directory_iterator(dataDir))
      others = others || !entry.path().filename().string().starts_with(kRestoringPrefix);
    if (others)
      throw std::runtime_error("The data folder " + dataDir.string() +
                               " is not empty. Restore only into a new or empty folder, so that nothing in it is "
                               "overwritten.");
    for (const auto& name : removeInterruptedRestores(dataDir))
      std::cout << "Removed " << name << ", left in " << dataDir.string() << " by an interrupted restore.\n";
  } else {
    fs::create_directories(dataDir);
    created = true;
  }

  // Unpacked inside the data folder itself: the same file system, so moving into place is a
  // rename, and the only place a service is allowed to write. The folder is locked while
  // this run lives, so the next run knows whether it was left behind.
  const fs::path staging = dataDir / (kRestoringPrefix + randomId());
  std::error_code ec;
  RestoreSummary summary;
  OpenFile held;
  try {
    fs::create_directory(staging);
    held.fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (held.fd < 0) throw std::runtime_error("cannot open " + staging.string() + ": " + std::strerror(errno));
    lockForRun(held.fd, staging);
    Members declared;
    const std::string text = survey(archive, dataDir, room(dataDir), declared);
    const json manifest = parseManifest(text);
    checkAgainst(manifest, declared, false);

    Members unpacked;
    if (unpack(archive, staging, declared, unpacked) != text)
      throw Refusal("The backup changed while it was being restored.");
    checkAgainst(manifest, unpacked, true);

    summary.members = unpacked.size();
    for (const auto& [_, u] : unpacked) summary.bytes += u.size;
    summary.serverVersion = manifest.value("serverVersion", std::string());
    summary.createdAt = manifest.value("createdAt", std::int64_t(0));
    summary.database = describeDatabase(staging / kDatabaseName);
    for (auto it = fs::recursive_directory_iterator(staging); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_directory()) syncToDisk(it->path(), true);
  } catch (const Refusal& e) {
    fs::remove_all(staging, ec);
    if (created) fs::remove(dataDir, ec);
    throw std::runtime_error(std::string(e.what()) + " Nothing was restored.");
  } catch (const std::exception& e) {
    fs::remove_all(staging, ec);
    if (created) fs::remove(dataDir, ec);
    throw std::runtime_error(std::string("The backup could not be restored: ") + e.what() + ". Nothing was restored.");
  }

  // Checked whole: from here on only renames within one file system. The folder's new name
  // says so, and the database goes last, so a restore cut short here is finished by the
  // next restore or server start, never taken for an empty workspace.
  const fs::path restored =
      dataDir / (kRestoredPrefix + staging.filename().string().substr(std::strlen(kRestoringPrefix)));
  try {
    fs::rename(staging, restored);
    syncToDisk(dataDir, true);
    moveRestoreIntoPlace(restored, dataDir);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("The restore stopped while moving the checked files into place: ") + e.what() +
                             ". Restore again into " + dataDir.string() + ": it finishes moving them.");
  }
  return summary;
}

}  // namespace hm
