#pragma once
// Streaming stored files out (with byte ranges) and uploads in (multipart, to disk),
// for both stream types.
#include "http/transport.hpp"

#include <filesystem>
#include <optional>

namespace hm {

struct Route;

// Returns the status sent, 0 on a broken connection.
template <class Stream>
awaitable<int> writeFile(Stream& stream, const Request& req, const FileReply& file, bool keepAlive);

struct UploadOutcome {
  std::optional<Response> failure;
  bool closeAfter = false;
  bool broken = false;  // the connection is gone; answer nothing
};

// Streams a multipart body: the "file" part to a new file under incomingDir, small
// text parts into fields. The file part may hold at most the route's limit.
template <class Stream>
awaitable<UploadOutcome> receiveUpload(Stream& stream, beast::flat_buffer& buf,
                                       http::request_parser<http::empty_body>& head, Request& req, const Route& route,
                                       const std::filesystem::path& incomingDir);

// After answering early (413), reads and drops what the client is still sending for a
// little while, so it sees the answer rather than a reset connection.
template <class Stream>
awaitable<void> drain(Stream& stream, beast::flat_buffer& buf);

}  // namespace hm
