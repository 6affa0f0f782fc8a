#pragma once
// Channels, messages, read marks, pins, files, search and the library lists.
#include "http/message.hpp"
#include "http/router.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace hm {

class Accounts;
class Db;
class Hub;
class Stmt;

class Chat {
 public:
  static constexpr int kPageSize = 100;
  static constexpr long kMaxBodyChars = 20'000;
  static constexpr std::uint64_t kMaxFileBytes = 104'857'600;
  static constexpr int kSearchLimit = 50;
  static constexpr int kLibraryLimit = 200;

  Chat(Db& db, Hub& hub, Accounts& accounts, std::filesystem::path filesDir);
  void registerRoutes(Router& router);

  // Words from calls: the call messages whose transcripts match an FTS5 query, newest
  // first, at most `limit`. Set by the calls module; search adds them to its results.
  std::function<json(const std::string& match, int limit)> searchCalls;

  // The three channels every workspace starts with; their ids are their names.
  void createWorkspaceChannels();
  bool channelExists(const std::string& id);

  // A message as another module makes it (project comments, notes shared to chat).
  struct NewMessage {
    std::string channel;
    std::string body;
    std::optional<std::string> clientId, fileId, replyTo, projectId, kind;
  };
  // The id of the message this person already stored under clientId, if any.
  std::optional<std::string> sentBefore(const std::string& userId, const std::string& clientId);
  // Throws HttpError 400 for an empty or too long body, or a missing file or replied message.
  void checkMessage(const NewMessage& m);
  // Stores without a transaction of its own, so the caller can join it to its own change.
  std::string storeMessage(const std::string& userId, const NewMessage& m);
  void announceMessage(const std::string& id);
  std::optional<json> messageById(const std::string& id);
  // A page of a project's thread: the 100 newest before the time, oldest first.
  json projectComments(const std::string& projectId, std::int64_t before);
  // The "before" query parameter of a page; none means from the newest.
  static std::int64_t beforeParam(const Request& req);
  // The message that stands for a call; the caller runs it inside the call's transaction.
  json postCallMessage(const std::string& channelId, const std::string& userId, const std::string& callId);
  std::optional<json> callMessage(const std::string& callId);

  // Removes uploads that a crash left half-written.
  void cleanIncoming();
  std::filesystem::path incomingDir() const { return filesDir_ / ".incoming"; }

 private:
  Response listChannels(Request& req);
  Response createChannel(Request& req);
  Response listMessages(Request& req);
  Response sendMessage(Request& req);
  Response markRead(Request& req);
  Response editMessage(Request& req);
  Response pinMessage(Request& req);
  Response listReads(Request& req);
  Response uploadFile(Request& req);
  Response downloadFile(Request& req);
  Response library(Request& req);
  Response search(Request& req);

  std::int64_t nextStamp();
  void indexMessage(std::int64_t seq, const std::string& body, const std::optional<std::string>& fileName,
                    bool replace);
  json messagesFrom(Stmt& s);
  std::optional<json> firstMessage(Stmt& s);

  Db& db_;
  Hub& hub_;
  Accounts& accounts_;
  std::filesystem::path filesDir_;
  std::int64_t lastStamp_ = 0;  // newest created_at; stamps are unique so pages never skip a message
};

}  // namespace hm
