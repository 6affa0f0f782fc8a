#pragma once
// Maps "METHOD /path/{param}" to handlers. Most handlers are plain functions:
// the database runs on the io thread, so only work that blocks (password
// hashing) needs a coroutine.
#include "common/async.hpp"
#include "http/message.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hm {

using SyncHandler = std::function<Response(Request&)>;
using AsyncHandler = std::function<awaitable<Response>(Request&)>;

// The most bytes the "file" part of an upload may hold, and the sentence that refuses more.
struct UploadLimit {
  std::uint64_t bytes = 0;
  std::string tooLarge;
};

struct Route {
  std::string method;
  std::vector<std::string> segments;  // "{name}" marks a parameter
  SyncHandler sync;
  AsyncHandler async;
  bool streamedUpload = false;  // the body is multipart, streamed to disk before the handler runs
  UploadLimit uploadLimit;
  // Runs on the headers alone, before an upload is read: a refusal (HttpError) then costs
  // the client a large transfer and the server no disk.
  std::function<void(const Request&)> precheck;
};

class Router {
 public:
  void add(std::string method, const std::string& pattern, SyncHandler handler);
  void addAsync(std::string method, const std::string& pattern, AsyncHandler handler);
  void addUpload(const std::string& pattern, UploadLimit limit, std::function<void(const Request&)> precheck,
                 SyncHandler handler);

  struct Match {
    const Route* route = nullptr;
    int status = 200;  // 404 or 405 when route is null
  };
  // Fills req.params on success.
  Match match(Request& req) const;

 private:
  Route& push(std::string method, const std::string& pattern);
  std::vector<Route> routes_;
};

}  // namespace hm
