// Audio calls: each member's own recording, uploaded after the call as a WAV file.
#include "accounts/accounts.hpp"
#include "calls/calls.hpp"
#include "common/util.hpp"
#include "store/db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>

namespace hm {

namespace {
// The top byte is widened to unsigned before its shift so the value never passes through a
// negative int.
std::uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }

}  // namespace

// Accepts only a RIFF WAVE whose fmt chunk says PCM or extensible PCM, one channel, 16000 samples
// a second and 16 bits a sample, and whose data chunk comes after it; a short file, a failed seek
// or more than 64 chunks before data gives false.
bool isSpeechWav(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::array<unsigned char, 12> riff{};
  if (!in.read(reinterpret_cast<char*>(riff.data()), riff.size())) return false;
  if (std::memcmp(riff.data(), "RIFF", 4) != 0 || std::memcmp(riff.data() + 8, "WAVE", 4) != 0) return false;
  bool format = false;
  // Chunks follow one another, each padded to an even size; "fmt " must come before "data".
  for (int chunks = 0; chunks < 64; ++chunks) {
    std::array<unsigned char, 8> head{};
    if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) return false;
    const std::uint32_t size = le32(head.data() + 4);
    if (std::memcmp(head.data(), "fmt ", 4) == 0) {
      std::array<unsigned char, 16> fmt{};
      if (size < fmt.size() || !in.read(reinterpret_cast<char*>(fmt.data()), fmt.size())) return false;
      const bool pcm = le16(fmt.data()) == 1 || le16(fmt.data()) == 0xFFFE;  // PCM, or its extensible form
      // The fmt body holds the format tag at byte 0, the channel count at 2, the sample rate at 4
      // and bits per sample at 14.
      format = pcm && le16(fmt.data() + 2) == 1 && le32(fmt.data() + 4) == 16000 && le16(fmt.data() + 14) == 16;
      if (!format) return false;
      // Skips the rest of the chunk plus its pad byte: size 18 skips 2 bytes, size 17 skips 1 and
      // 1.
      in.seekg(std::streamoff(size - fmt.size() + (size & 1)), std::ios::cur);
    } else if (std::memcmp(head.data(), "data", 4) == 0) {
      // A data chunk before any fmt chunk gives false, since format is still false.
      return format;
    } else {
      in.seekg(std::streamoff(size) + (size & 1), std::ios::cur);
    }
    if (!in) return false;
  }
  return false;
}

Calls::Call Calls::checkRecordingUpload(const Request& req, std::string& userId) {
  // userId goes back through the parameter so the caller names the file and the row after the
  // authenticated user.
  userId = accounts_.authenticate(req).id;
  Call c = requireMember(req.params.at("id"), userId);
  if (c.mediaType != "audio") throw HttpError(409, "Only audio calls take uploaded recordings.");
  if (!c.recordingAllowed) throw HttpError(409, "This call was not allowed to be recorded.");
  return c;
}

Response Calls::uploadRecording(Request& req) {
  std::string userId;
  Call c = checkRecordingUpload(req, userId);
  if (!req.upload) throw HttpError(400, "Send the recording as the form part \"file\".");
  const UploadedFile& up = *req.upload;
  {
    // A repeat (an answer lost on the way) keeps the first upload.
    auto s = db_.prepare("SELECT 1 FROM call_recordings WHERE call_id = ?1 AND user_id = ?2");
    s.args(c.id, userId);
    // An existing row means this member already uploaded; the call is answered with 200 and the
    // new file is not used.
    if (s.step()) return Response::json(toJson(c));
  }
  std::int64_t offsetMs = -1;
  if (auto it = up.fields.find("offsetMs"); it != up.fields.end()) {
    try {
      std::size_t used = 0;
      offsetMs = std::stoll(it->second, &used);
      // Trailing text, as in "120ms", leaves used short of the length and makes the value invalid;
      // a failed parse keeps -1.
      if (used != it->second.size()) offsetMs = -1;
    } catch (const std::exception&) {
    }
  }
  if (offsetMs < 0 || offsetMs > kMaxOffsetMs)
    throw HttpError(400, "\"offsetMs\" must be a number of milliseconds from 0 to 86,400,000.");
  if (!isSpeechWav(up.tempPath)) throw HttpError(400, "The recording must be a WAV file of 16 kHz mono 16-bit audio.");

  // Ids are this server's own, so neither name comes from the request.
  const std::filesystem::path dir = callsDir_ / c.id;
  const std::filesystem::path target = dir / (userId + ".wav");
  std::filesystem::create_directories(dir);
  // The file is synced before the rename and both directories after it, so the new name survives a
  // crash before the row is written.
  syncToDisk(up.tempPath, false);
  std::filesystem::rename(up.tempPath, target);
  syncToDisk(dir, true);
  syncToDisk(callsDir_, true);
  db_.prepare("INSERT INTO call_recordings(call_id, user_id, offset_ms, size, created_at) VALUES(?1, ?2, ?3, ?4, ?5)")
      .args(c.id, userId, offsetMs, std::int64_t(up.size), nowMs())
      .run();
  // The call is loaded again after the insert, so the response reflects the recording just added.
  if (c.transcriptStatus != "off") transcribe(c.id, userId, target.string(), offsetMs);
  return Response::json(toJson(*load(c.id)), 201);
}

}  // namespace hm
