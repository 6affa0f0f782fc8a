#pragma once
// Plain request and response types: what feature modules see of HTTP.
// No Beast here, so modules that include this stay cheap to compile.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace hm {

using json = nlohmann::json;

// A file received through a streamed multipart upload, already on disk.
struct UploadedFile {
  std::string tempPath;  // the http layer removes it after the handler unless the handler moved it
  std::string fileName;  // as the client named it; never used to build a path
  std::uint64_t size = 0;
  std::map<std::string, std::string> fields;  // the other (text) form parts
};

struct Request {
  std::string method;
  std::string path;                            // decoded of nothing: ids in paths are used as sent
  std::string query;                           // raw, without '?'
  std::map<std::string, std::string> params;   // path parameters of the matched route
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string remoteAddress;
  std::optional<UploadedFile> upload;

  std::string header(const std::string& lowerName) const;
  // A query parameter, percent- and plus-decoded; nullopt when absent.
  std::optional<std::string> queryParam(const std::string& name) const;
  // The body as a JSON object; throws HttpError 400 with a readable sentence otherwise.
  json jsonBody() const;
};

// A file to stream back, with byte ranges handled by the http layer.
struct FileReply {
  std::string path;
  std::string contentType;
  std::string downloadName;  // for Content-Disposition: attachment
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<FileReply> file;

  // A JSON answer; objects get "serverTime" so the client can estimate its clock offset.
  static Response json(const hm::json& value, int status = 200);
  static Response error(int status, const std::string& sentence);
};

// Thrown by handlers; becomes {"error": message} with the status.
struct HttpError : std::runtime_error {
  int status;
  HttpError(int status, const std::string& message) : std::runtime_error(message), status(status) {}
};

std::string percentDecode(std::string_view s, bool plusIsSpace);

// Typed readers for request bodies: each throws HttpError 400 naming the member.
std::string requireString(const json& body, const char* key);
// A text member that must be a UUID, such as a "clientId".
std::string requireUuid(const json& body, const char* key);
std::optional<std::string> optionalString(const json& body, const char* key);
std::int64_t requireInteger(const json& body, const char* key);
bool requireBool(const json& body, const char* key);

}  // namespace hm
