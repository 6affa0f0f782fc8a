// Restoring a backup: unpack beside the final place, check everything, then move it in.
#include "common/util.hpp"
#include "ops/archive.hpp"
#include "ops/backup.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// Unpacks every member but the manifest under `staging`, which is returned as text.
std::string unpack(const fs::path& archive, const fs::path& staging, std::map<std::string, Unpacked>& unpacked) {
  ArchiveReader reader(archive);
  std::optional<std::string> manifest;
  std::vector<char> piece(kCopyPiece);
  ArchiveReader::Entry entry;
  while (reader.next(entry)) {
    if (entry.name == kManifestName) {
      if (manifest) throw Refusal("The backup holds two manifests.");
      manifest.emplace();
      while (const std::size_t n = reader.read(piece.data(), piece.size())) {
        if (manifest->size() + n > kMaxManifestBytes) throw Refusal("The backup’s manifest is too large.");
        manifest->append(piece.data(), n);
      }
      continue;
    }
    if (!entry.plainFile || !staysInside(entry.name) || !(entry.name == kDatabaseName || belongsInBackup(entry.name)))
      throw Refusal("The backup holds " + shown(entry.name) + ", which is not a plain file inside the data folder.");
    if (unpacked.count(entry.name)) throw Refusal("The backup holds " + shown(entry.name) + " twice.");

    const fs::path path = staging / entry.name;
    fs::create_directories(path.parent_path());
    OpenFile out;
    out.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out.fd < 0) throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
    Sha256 sum;
    Unpacked& done = unpacked[entry.name];
    while (const std::size_t n = reader.read(piece.data(), piece.size())) {
      sum.update(piece.data(), n);
      writeAll(out.fd, piece.data(), n, path.string());
      done.size += n;
    }
    if (::fsync(out.fd) != 0) throw std::runtime_error("cannot write " + path.string() + " to disk");
    done.sha256 = sum.hex();
  }
  if (!manifest) throw Refusal(archive.string() + " is not a hollowmere-server backup: it has no manifest.");
  return *manifest;
}

// Checks the unpacked members against the manifest; returns the manifest.
json verify(const std::string& text, const std::map<std::string, Unpacked>& unpacked) {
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

  std::map<std::string, bool> listed;
  for (const auto& m : manifest["members"]) {
    if (!m.is_object() || !m.value("name", json()).is_string() || !m.value("size", json()).is_number_unsigned() ||
        !m.value("sha256", json()).is_string())
      throw Refusal("The backup’s manifest cannot be read.");
    listed[m["name"].get<std::string>()] = true;
  }
  for (const auto& [name, _] : unpacked)
    if (!listed.count(name)) throw Refusal("The backup holds " + shown(name) + ", which its manifest does not list.");
  for (const auto& m : manifest["members"]) {
    const std::string name = m["name"];
    const auto it = unpacked.find(name);
    if (it == unpacked.end()) throw Refusal("The backup is incomplete: " + shown(name) + " is missing.");
    if (it->second.size != m["size"].get<std::uint64_t>() || it->second.sha256 != m["sha256"].get<std::string>())
      throw Refusal("The backup is damaged: " + shown(name) + " does not match its checksum.");
  }
  if (!listed.count(std::string(kDatabaseName))) throw Refusal("The backup holds no database.");
  return manifest;
}

}  // namespace

RestoreSummary restore(const fs::path& archive, const fs::path& dataDirIn) {
  const fs::path dataDir = fs::absolute(dataDirIn);
  if (!fs::is_regular_file(archive)) throw std::runtime_error("There is no backup file at " + archive.string() + ".");
  bool created = false;
  if (fs::exists(dataDir)) {
    if (!fs::is_directory(dataDir)) throw std::runtime_error(dataDir.string() + " is not a folder.");
    if (!fs::is_empty(dataDir))
      throw std::runtime_error("The data folder " + dataDir.string() +
                               " is not empty. Restore only into a new or empty folder, so that nothing in it is "
                               "overwritten.");
  } else {
    fs::create_directories(dataDir);
    created = true;
  }

  // Unpacked inside the data folder itself: the same file system, so moving into place is a
  // rename, and the only place a service is allowed to write.
  const fs::path staging = dataDir / (".restoring-" + randomId());
  std::error_code ec;
  RestoreSummary summary;
  try {
    fs::create_directory(staging);
    std::map<std::string, Unpacked> unpacked;
    const std::string text = unpack(archive, staging, unpacked);
    const json manifest = verify(text, unpacked);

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

  // Checked whole: now only renames within one file system.
  try {
    for (const auto& entry : fs::directory_iterator(staging))
      fs::rename(entry.path(), dataDir / entry.path().filename());
    fs::remove(staging);
    syncToDisk(dataDir, true);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("The restore stopped while moving the checked files into place: ") + e.what() +
                             ". Empty " + dataDir.string() + " and restore again.");
  }
  return summary;
}

}  // namespace hm
