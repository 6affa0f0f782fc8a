/*
 * Keeps routes in registration order and matches a request path against them segment by segment,
 * with "{name}" segments capturing the request's text at that position. The first route whose path
 * and method both fit is returned and fills req.params. A path that fits only under another method
 * turns the 404 into a 405.
 */
#include "http/router.hpp"

namespace hm {

namespace {
// Empty segments are dropped: "/a//b/" gives ["a", "b"], and "/" gives no segments at all.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    const auto next = path.find('/', i);
    out.emplace_back(path.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i));
    if (next == std::string_view::npos) break;
    i = next;
  }
  return out;
}
}  // namespace

Route& Router::push(std::string method, const std::string& pattern) {
  Route r;
  r.method = std::move(method);
  r.segments = split(pattern);
  routes_.push_back(std::move(r));
  // The reference stays valid only until the next push, because routes_ may reallocate; add,
  // addAsync and addUpload are done with it before returning.
  return routes_.back();
}

void Router::add(std::string method, const std::string& pattern, SyncHandler handler) {
  push(std::move(method), pattern).sync = std::move(handler);
}

void Router::addAsync(std::string method, const std::string& pattern, AsyncHandler handler) {
  push(std::move(method), pattern).async = std::move(handler);
}

void Router::addUpload(const std::string& pattern, UploadLimit limit, std::function<void(const Request&)> precheck,
                       SyncHandler handler) {
  Route& r = push("POST", pattern);
  r.precheck = std::move(precheck);
  r.sync = std::move(handler);
  r.streamedUpload = true;
  r.uploadLimit = std::move(limit);
}

Router::Match Router::match(Request& req) const {
  const auto parts = split(req.path);
  bool pathKnown = false;
  for (const Route& r : routes_) {
    if (r.segments.size() != parts.size()) continue;
    std::map<std::string, std::string> params;
    bool ok = true;
    for (std::size_t i = 0; i < parts.size() && ok; ++i) {
      const std::string& seg = r.segments[i];
      // "{}" is only two characters, so it matches literally rather than as a parameter.
      if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
        if (parts[i].empty()) ok = false;
        else params[seg.substr(1, seg.size() - 2)] = parts[i];
      } else {
        ok = seg == parts[i];
      }
    }
    if (!ok) continue;
    // Set before the method check, so a known path under another method ends as 405 instead of
    // 404.
    pathKnown = true;
    if (r.method != req.method) continue;
    // Params are kept only for the route that matched; a failed candidate leaves req.params
    // untouched.
    req.params = std::move(params);
    return {&r, 200};
  }
  return {nullptr, pathKnown ? 405 : 404};
}

}  // namespace hm
