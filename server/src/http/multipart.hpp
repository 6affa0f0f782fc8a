#pragma once
// A streaming multipart/form-data parser: bytes go in as they arrive from the
// socket, part contents come out through callbacks, nothing is held whole.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hm {

struct MultipartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct PartHeaders {
  std::string name;                     // form field name
  std::optional<std::string> fileName;  // present for file parts (filename* preferred)
  std::string contentType;
};

class MultipartParser {
 public:
  struct Callbacks {
    std::function<void(const PartHeaders&)> partBegin;
    std::function<void(std::string_view)> partData;
    std::function<void()> partEnd;
  };

  MultipartParser(std::string boundary, Callbacks callbacks);

  // Throws MultipartError on malformed input.
  void feed(std::string_view bytes);
  // True once the closing delimiter was read.
  bool done() const { return state_ == State::Done; }

  // The boundary parameter of a multipart/form-data Content-Type, or nullopt.
  static std::optional<std::string> boundaryOf(std::string_view contentType);
  static PartHeaders parseHeaders(std::string_view block);

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Body, Done };
  void process();

  std::string delimiter_;  // "\r\n--" + boundary
  Callbacks cb_;
  State state_ = State::Preamble;
  std::string buf_;
  std::size_t preambleBytes_ = 0;
};

}  // namespace hm
