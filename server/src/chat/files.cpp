// Attachments: stored under the data folder by random id, never by their names.
#include "accounts/accounts.hpp"
#include "chat/chat.hpp"
#include "common/util.hpp"
#include "http/content.hpp"
#include "store/db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

namespace hm {

namespace {
// The client's name is kept for display and downloads only; strip any folders it carries.
std::string displayName(const std::string& raw) {
  std::string name = raw;
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::string clean;
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean += c;
  clean = trim(clean);
  if (clean.size() > 255) {
    clean.resize(255);
    while (!clean.empty() && utf8Length(clean) < 0) clean.pop_back();  // not in the middle of a character
  }
  if (utf8Length(clean) < 0) clean = "file";
  return clean.empty() || clean == "." || clean == ".." ? "file" : clean;
}
}  // namespace

void Chat::cleanIncoming() {
  std::error_code ec;
  std::filesystem::remove_all(incomingDir(), ec);
  std::filesystem::create_directories(incomingDir(), ec);
  if (ec) throw std::runtime_error("cannot create " + incomingDir().string() + ": " + ec.message());
}

Response Chat::uploadFile(Request& req) {
  const User me = accounts_.authenticate(req);
  if (!req.upload) throw HttpError(400, "Send the file as the form part \"file\".");
  const UploadedFile& up = *req.upload;
  const std::string id = randomId();
  const std::string name = displayName(up.fileName);
  const std::filesystem::path target = filesDir_ / id;

  std::error_code ec;
  std::filesystem::rename(up.tempPath, target, ec);
  if (ec) throw std::runtime_error("cannot store an upload: " + ec.message());
  // The file's bytes were synced by the http layer; its new name must be durable
  // before the row that points at it.
  const int folder = ::open(filesDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool named = folder >= 0 && ::fsync(folder) == 0;
  if (folder >= 0) ::close(folder);
  if (!named) {
    std::filesystem::remove(target, ec);
    throw std::runtime_error("cannot sync the files folder");
  }
  try {
    db_.prepare("INSERT INTO files(id, name, size, user_id, created_at) VALUES(?1, ?2, ?3, ?4, ?5)")
        .args(id, name, std::int64_t(up.size), me.id, nowMs())
        .run();
  } catch (...) {
    std::filesystem::remove(target, ec);
    throw;
  }
  return Response::json(json{{"id", id}, {"name", name}, {"size", up.size}, {"contentType", contentTypeFor(name)}},
                        201);
}

Response Chat::downloadFile(Request& req) {
  accounts_.authenticate(req);
  auto s = db_.prepare("SELECT id, name FROM files WHERE id = ?1");
  s.args(req.params["id"]);
  if (!s.step()) throw HttpError(404, "This file does not exist.");
  Response r;
  // The path comes from the stored id, which this server generated; never from the request.
  r.file = FileReply{(filesDir_ / s.text(0)).string(), contentTypeFor(s.text(1)), s.text(1)};
  return r;
}

}  // namespace hm
