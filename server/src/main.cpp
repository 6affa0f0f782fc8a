// hollowmere-server: the self-hosted workspace server of two partners.
#include <utility>

#include "app/app.hpp"
#include "common/async.hpp"
#include "common/log.hpp"
#include "common/util.hpp"
#include "http/server.hpp"
#include "ops/commands.hpp"
#include "ops/leftovers.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <boost/asio/steady_timer.hpp>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#ifndef HOLLOWMERE_VERSION
#define HOLLOWMERE_VERSION "0.0.0"
#endif

namespace {

// Filled by parse: environment variables first, then command-line options over them.
struct Options {
  std::filesystem::path dataDir;
  std::string listen = "127.0.0.1";
  std::uint16_t port = 8787;
  std::string tlsCert;
  std::string tlsKey;
  bool testMode = false;
  std::vector<std::string> trustedProxies;
  std::string publicAddress;
  std::string openaiBaseUrl = "https://api.openai.com/v1";
  long analysisDelay = 60;
  hm::CallsConfig calls;
};

const char* kUsage = R"(Usage: hollowmere-server [options]
       hollowmere-server backup|restore ... (see below)

The self-hosted server of a Hollowmere workspace for two people.

Options (each also read from the environment variable in brackets):
  --data-dir DIR     where the database and files live [HOLLOWMERE_DATA_DIR]
                     (default: $XDG_DATA_HOME/hollowmere-server, or ~/.local/share/hollowmere-server)
  --listen ADDRESS   IP address to listen on [HOLLOWMERE_LISTEN] (default: 127.0.0.1)
  --port PORT        TCP port; 0 picks a free one [HOLLOWMERE_PORT] (default: 8787)
  --tls-cert FILE    PEM certificate chain; with --tls-key, serve HTTPS and WSS [HOLLOWMERE_TLS_CERT]
  --tls-key FILE     PEM private key [HOLLOWMERE_TLS_KEY]
  --openai-base-url URL
                     OpenAI-compatible API for the project analysis, such as a local model
                     [OPENAI_BASE_URL] (default: https://api.openai.com/v1); the key comes
                     from OPENAI_API_KEY or is stored by the partners in the workspace
  --analysis-delay SECONDS
                     quiet time before an automatic analysis [HOLLOWMERE_ANALYSIS_DELAY] (default: 60)
  --trusted-proxy ADDRESS
                     a reverse proxy in front of this server; its X-Forwarded-For names the client
                     for the per-address limits and the log; repeatable
                     [HOLLOWMERE_TRUSTED_PROXY, several separated by spaces]
  --test-mode        enable the local test session; loopback addresses only [HOLLOWMERE_TEST_MODE=1]
  --help             show this text
  --version          show the version

Calls:
  --stun-url URL     a STUN server for the clients, e.g. stun:stun.example.org:3478; repeatable
                     [HOLLOWMERE_STUN_URL, several separated by spaces]
  --turn-url URL     a TURN server, e.g. turn:turn.example.org:3478?transport=udp or turns:...:5349;
                     repeatable; needs --turn-secret [HOLLOWMERE_TURN_URL, several separated by spaces]
  --turn-secret TEXT the TURN server's shared secret (coturn: use-auth-secret, static-auth-secret);
                     clients get credentials derived from it, never the secret itself. Prefer the
                     environment variable: the command line is visible to other local users
                     [HOLLOWMERE_TURN_SECRET]
  --turn-ttl SECONDS how long TURN credentials stay valid [HOLLOWMERE_TURN_TTL] (default: 43200, 12 h)
  --ring-seconds N   a call still ringing after N seconds is missed (default: 60)
  --abandon-seconds N  a live call whose people have had no connection for N seconds is ended
                     (default: 120)

Recording (video calls and solo sessions are recorded by the media worker, a child process
this server starts and restarts; replays are made with ffmpeg and ffprobe from PATH):
  --media-worker PATH  the media worker program, or "off" for no recording and no transcription
                     [HOLLOWMERE_MEDIA_WORKER]
                     (default: hollowmere-media-worker beside this program)
  --ice-address ADDRESS
                     a local IP address the recorder gathers ICE candidates on; repeatable
                     (default: every interface) [HOLLOWMERE_ICE_ADDRESS, several separated by spaces]
  --capture-stop-seconds N
                     a recording the media worker has not closed N seconds after its call ended
                     is replayed as far as it reached the disk (default: 60)
  --public-address ADDRESS
                     the public IPv4 address of a server behind one-to-one NAT (a cloud host whose
                     public address is on none of its interfaces): the recorder offers its
                     candidates there too, same ports [HOLLOWMERE_PUBLIC_ADDRESS]

Transcription (in the media worker; pocketsphinx with Debian's pocketsphinx-en-us model unless
a whisper.cpp program is given):
  --whisper-command PATH  a whisper.cpp program (its "main" or "whisper-cli") [HOLLOWMERE_WHISPER_COMMAND]
  --whisper-model FILE    the ggml model file for it [HOLLOWMERE_WHISPER_MODEL]

While the workspace has no account, the log shows a one-time setup code for the first one.
)";

// An unset and an empty variable are treated alike, so an empty one falls back to the default.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The match is exact and case-sensitive, so "TRUE" or "2" count as off.
bool truthy(const std::string& v) { return v == "1" || v == "true" || v == "yes" || v == "on"; }

// With neither variable set, a relative folder in the current directory is used.
std::filesystem::path defaultDataDir() {
  if (auto xdg = env("XDG_DATA_HOME")) return std::filesystem::path(*xdg) / "hollowmere-server";
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".local/share/hollowmere-server";
  return "hollowmere-data";
}

// stol throws on text with no digits or on overflow, and used == size rejects trailing text. So
// "8080" gives 8080, while "80x" and "70000" both end in the same error.
std::uint16_t parsePort(const std::string& text) {
  try {
    std::size_t used = 0;
    const long v = std::stol(text, &used);
    if (used == text.size() && v >= 0 && v <= 65535) return std::uint16_t(v);
  } catch (const std::exception&) {
  }
  throw std::runtime_error("the port must be a number from 0 to 65535, not \"" + text + "\"");
}

// The range is 0 to 86400 seconds, one day. The message names the analysis delay, its only caller.
long parseSeconds(const std::string& text) {
  try {
    std::size_t used = 0;
    const long v = std::stol(text, &used);
    if (used == text.size() && v >= 0 && v <= 86400) return v;
  } catch (const std::exception&) {
  }
  throw std::runtime_error("the analysis delay must be a number of seconds from 0 to 86400, not \"" + text + "\"");
}

std::int64_t parsePositive(const std::string& what, const std::string& text) {
  try {
    std::size_t used = 0;
    const long long v = std::stoll(text, &used);
    if (used == text.size() && v > 0 && v <= 10LL * 365 * 24 * 3600) return v;
  } catch (const std::exception&) {
  }
  throw std::runtime_error(what + " must be a positive number of seconds, not \"" + text + "\"");
}

// The space-separated words of an option's value (one, or several from the environment).
std::vector<std::string> spaceSeparated(const std::string& text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  // Only spaces separate words, and runs of them are skipped: " a  b " gives ["a","b"], and ""
  // gives nothing.
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t j = text.find(' ', i);
    if (j == std::string::npos) j = text.size();
    if (j > i) words.push_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

void addUrls(std::vector<std::string>& list, const std::string& text, const char* option,
             std::initializer_list<const char*> schemes) {
  for (const auto& url : spaceSeparated(text)) {
    bool ok = false;
    // A URL needs one of the listed prefixes and something after it, so "stun:" alone is rejected.
    // "turns:h:5349" passes on "turns:" but not on "turn:".
    for (const char* scheme : schemes) ok = ok || (url.rfind(scheme, 0) == 0 && url.size() > std::strlen(scheme));
    if (!ok) throw std::runtime_error(std::string(option) + " does not take \"" + url + "\" (see --help)");
    list.push_back(url);
  }
}

// /proc/self/exe exists on Linux. Without it, the bare program name is returned.
std::string defaultMediaWorker() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "hollowmere-media-worker";
  return (self.parent_path() / "hollowmere-media-worker").string();
}

// Each word is checked as an IP address, but the text is stored as given, not normalized.
void addAddresses(std::vector<std::string>& list, const std::string& text, const char* option) {
  for (const auto& address : spaceSeparated(text)) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(address, ec);
    if (ec) throw std::runtime_error(std::string(option) + " takes an IP address, not \"" + address + "\"");
    list.push_back(address);
  }
}

bool isLoopback(const std::string& address) {
  boost::system::error_code ec;
  auto parsed = boost::asio::ip::make_address(address, ec);
  if (ec) return false;
  if (parsed.is_v6() && parsed.to_v6().is_v4_mapped())
    parsed = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6());
  return parsed.is_loopback();
}

// Raises the soft descriptor limit to the hard one and returns it: every connection,
// upload and download holds descriptors.
rlim_t raiseDescriptorLimit() {
  rlimit limit{};
  // If the limit cannot be read, 1024 is assumed. If raising it fails, the old soft limit is
  // returned.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

// Connection limits that fit the descriptors: a connection may hold a second one for a
// file it streams, and the database, its journal and the log keep a few for themselves.
void fitConnections(hm::ListenConfig& listen, rlim_t descriptors) {
  // This overwrites the ListenConfig defaults. With 1024 descriptors, spare is 960, giving 480
  // connections and 480/4=120 clamped to 64 per address. With 65536, the total caps at 4096 and
  // per address at 64. With 50, spare falls back to 16, giving 8 and a per-address limit clamped
  // up to 4.
  constexpr rlim_t kReserved = 64;
  const rlim_t spare = descriptors > kReserved + 16 ? descriptors - kReserved : 16;
  listen.maxConnections = std::size_t(std::min<rlim_t>(spare / 2, 4096));
  listen.maxConnectionsPerAddress = std::clamp<std::size_t>(listen.maxConnections / 4, 4, 64);
}

// Folders and files made by an older version may be open to other local users.
void restrictDataFolder(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  // Permissions are replaced, giving folders 0700 and files 0600. Symlinks are skipped, so nothing
  // outside the folder is changed through them. Failures to set a mode are ignored, and an
  // iteration error stops the walk.
  std::error_code ec;
  if (!fs::exists(dir, ec)) return;
  auto restrict = [](const fs::path& p, bool folder) {
    std::error_code e;
    fs::permissions(p, folder ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, e);
  };
  restrict(dir, true);
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    if (it->is_directory(ec)) restrict(it->path(), true);
    else if (it->is_regular_file(ec)) restrict(it->path(), false);
  }
}

// List options (trusted proxies, STUN/TURN URLs, ICE addresses) accumulate: command-line values
// are appended to those from the environment. Single-valued options are replaced by the later
// setting. The checks after the loop apply to the combined result.
Options parse(int argc, char** argv) {
  Options o;
  o.dataDir = env("HOLLOWMERE_DATA_DIR").value_or(defaultDataDir().string());
  o.listen = env("HOLLOWMERE_LISTEN").value_or(o.listen);
  if (auto p = env("HOLLOWMERE_PORT")) o.port = parsePort(*p);
  o.tlsCert = env("HOLLOWMERE_TLS_CERT").value_or("");
  o.tlsKey = env("HOLLOWMERE_TLS_KEY").value_or("");
  o.testMode = truthy(env("HOLLOWMERE_TEST_MODE").value_or(""));
  addAddresses(o.trustedProxies, env("HOLLOWMERE_TRUSTED_PROXY").value_or(""), "HOLLOWMERE_TRUSTED_PROXY");
  o.openaiBaseUrl = env("OPENAI_BASE_URL").value_or(o.openaiBaseUrl);
  if (auto d = env("HOLLOWMERE_ANALYSIS_DELAY")) o.analysisDelay = parseSeconds(*d);
  const std::initializer_list<const char*> stun = {"stun:", "stuns:"}, turn = {"turn:", "turns:"};
  addUrls(o.calls.ice.stunUrls, env("HOLLOWMERE_STUN_URL").value_or(""), "HOLLOWMERE_STUN_URL", stun);
  addUrls(o.calls.ice.turnUrls, env("HOLLOWMERE_TURN_URL").value_or(""), "HOLLOWMERE_TURN_URL", turn);
  o.calls.ice.turnSecret = env("HOLLOWMERE_TURN_SECRET").value_or("");
  if (auto t = env("HOLLOWMERE_TURN_TTL")) o.calls.ice.turnTtlSeconds = parsePositive("HOLLOWMERE_TURN_TTL", *t);
  o.calls.mediaWorker = env("HOLLOWMERE_MEDIA_WORKER").value_or(defaultMediaWorker());
  addAddresses(o.calls.iceAddresses, env("HOLLOWMERE_ICE_ADDRESS").value_or(""), "HOLLOWMERE_ICE_ADDRESS");
  o.publicAddress = env("HOLLOWMERE_PUBLIC_ADDRESS").value_or("");
  o.calls.whisperCommand = env("HOLLOWMERE_WHISPER_COMMAND").value_or("");
  o.calls.whisperModel = env("HOLLOWMERE_WHISPER_MODEL").value_or("");

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument by advancing i, so the loop skips it.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage << "\n" << hm::kMaintenanceUsage;
      // Help and version exit at once, even when other arguments follow.
      std::exit(0);
    } else if (arg == "--version") {
      std::cout << "hollowmere-server " HOLLOWMERE_VERSION "\n";
      std::exit(0);
    } else if (arg == "--data-dir") {
      o.dataDir = value();
    } else if (arg == "--listen") {
      o.listen = value();
    } else if (arg == "--port") {
      o.port = parsePort(value());
    } else if (arg == "--tls-cert") {
      o.tlsCert = value();
    } else if (arg == "--tls-key") {
      o.tlsKey = value();
    } else if (arg == "--openai-base-url") {
      o.openaiBaseUrl = value();
    } else if (arg == "--analysis-delay") {
      o.analysisDelay = parseSeconds(value());
    } else if (arg == "--trusted-proxy") {
      addAddresses(o.trustedProxies, value(), "--trusted-proxy");
    } else if (arg == "--test-mode") {
      o.testMode = true;
    } else if (arg == "--stun-url") {
      addUrls(o.calls.ice.stunUrls, value(), "--stun-url", stun);
    } else if (arg == "--turn-url") {
      addUrls(o.calls.ice.turnUrls, value(), "--turn-url", turn);
    } else if (arg == "--turn-secret") {
      o.calls.ice.turnSecret = value();
    } else if (arg == "--turn-ttl") {
      o.calls.ice.turnTtlSeconds = parsePositive(arg, value());
    } else if (arg == "--ring-seconds") {
      // The option is given in seconds and stored in milliseconds, so 60 becomes 60000.
      o.calls.ringMs = parsePositive(arg, value()) * 1000;
    } else if (arg == "--abandon-seconds") {
      o.calls.abandonMs = parsePositive(arg, value()) * 1000;
    } else if (arg == "--capture-stop-seconds") {
      o.calls.captureStopMs = parsePositive(arg, value()) * 1000;
    } else if (arg == "--media-worker") {
      o.calls.mediaWorker = value();
    } else if (arg == "--ice-address") {
      addAddresses(o.calls.iceAddresses, value(), "--ice-address");
    } else if (arg == "--public-address") {
      o.publicAddress = value();
    } else if (arg == "--whisper-command") {
      o.calls.whisperCommand = value();
    } else if (arg == "--whisper-model") {
      o.calls.whisperModel = value();
    } else {
      throw std::runtime_error("unknown option " + arg + " (see --help)");
    }
  }
  // Only both or neither are accepted.
  if (o.calls.whisperCommand.empty() != o.calls.whisperModel.empty())
    throw std::runtime_error("--whisper-command and --whisper-model go together");
  if (!o.publicAddress.empty()) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(o.publicAddress, ec);
    if (ec || !address.is_v4())
      throw std::runtime_error("--public-address takes an IPv4 address, not \"" + o.publicAddress + "\"");
    // Stores the parsed address's canonical text, which the media worker later receives through
    // its environment.
    o.publicAddress = address.to_string();
  }
  // Only this host name is mapped to an address; any other name stays as given and fails the
  // loopback check below.
  if (o.listen == "localhost") o.listen = "127.0.0.1";
  if (o.testMode && !isLoopback(o.listen))
    throw std::runtime_error("test mode listens only on a loopback address (127.0.0.1 or ::1), not " + o.listen);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // Everything this server writes (database, uploads, recordings, keys) is the partners' alone.
  umask(077);
  // Maintenance commands run before option parsing, so their own arguments are not rejected as
  // unknown options. Their data folder comes only from the environment or the default.
  if (argc > 1 && hm::isMaintenanceCommand(argv[1]))
    return hm::runMaintenanceCommand(argc - 1, argv + 1, env("HOLLOWMERE_DATA_DIR").value_or(defaultDataDir().string()),
                                     HOLLOWMERE_VERSION);
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "hollowmere-server: " << e.what() << "\n";
    // Exit code 2 marks bad options, and 1 marks a failure after parsing.
    return 2;
  }

  // The recorders live in the media worker, which takes this from its environment.
  if (!options.publicAddress.empty()) setenv("HOLLOWMERE_PUBLIC_ADDRESS", options.publicAddress.c_str(), 1);
  else unsetenv("HOLLOWMERE_PUBLIC_ADDRESS");

  try {
    hm::initCrypto();
    hm::startWorkerPool(2);
    // The concurrency hint of 1 matches the single thread that runs io below. Every handler, timer
    // and posted task runs on it.
    boost::asio::io_context io(1);
    // Runs before the App opens the database or any file under the folder.
    restrictDataFolder(options.dataDir);
    // A restore cut short while moving its checked files in left the database in its
    // folder: starting without it would open an empty workspace beside the files.
    if (std::filesystem::is_directory(options.dataDir))
      for (const auto& name : hm::finishInterruptedRestores(options.dataDir))
        hm::logLine("Finished moving the restore " + name + " into " + options.dataDir.string() +
                    ": it was interrupted while moving its checked files into place.");
    // Before the media worker starts: it inherits the limit, and each recording holds
    // dozens of descriptors.
    const rlim_t descriptors = raiseDescriptorLimit();
    hm::App app(options.dataDir, options.testMode, options.calls);
    // The media side hands its callbacks to this function, which posts them onto io so they run on
    // the loop thread.
    app.calls().startMedia([&io](std::function<void()> task) { boost::asio::post(io, std::move(task)); });
    hm::AnalysisOptions analysis;
    analysis.environmentKey = env("OPENAI_API_KEY");
    analysis.baseUrl = options.openaiBaseUrl;
    // Seconds to milliseconds: the default 60 becomes 60000.
    analysis.quietMs = options.analysisDelay * 1000;
    app.projects().configure(analysis);
    app.projects().start(io);

    hm::ListenConfig listen;
    listen.address = options.listen;
    listen.port = options.port;
    listen.tlsCert = options.tlsCert;
    listen.tlsKey = options.tlsKey;
    listen.incomingDir = app.incomingDir();
    listen.loopbackHostsOnly = options.testMode;
    listen.trustedProxies = options.trustedProxies;
    // Runs after the other fields are set and replaces both connection limits.
    fitConnections(listen, descriptors);
    // A bind or certificate error throws here, reaching the outer catch and exit code 1 before
    // anything is logged as listening.
    hm::HttpServer server(io, listen, app.router(), app.hub());

    hm::logLine("hollowmere-server " HOLLOWMERE_VERSION);
    hm::logLine("Data folder: " + std::filesystem::absolute(options.dataDir).string());
    if (server.tls())
      hm::logLine("TLS certificate: " + options.tlsCert + " (SHA-256 " + server.certificateFingerprint() + ")");
    for (const auto& proxy : options.trustedProxies)
      hm::logLine("Trusted proxy: " + proxy + " (its X-Forwarded-For names the client)");
    hm::logLine("Project analysis: " + options.openaiBaseUrl +
                (analysis.environmentKey ? " (API key from OPENAI_API_KEY)" : ""));
    if (options.testMode) hm::logLine("Test mode: on (the test session is open to anyone who can reach this address)");
    const auto& ice = options.calls.ice;
    for (const auto& url : ice.stunUrls) hm::logLine("STUN server: " + url);
    if (!ice.turnUrls.empty() && ice.turnSecret.empty())
      hm::logLine("TURN: off (--turn-url needs --turn-secret, the TURN server's shared secret)");
    else
      for (const auto& url : ice.turnUrls)
        hm::logLine("TURN server: " + url + " (credentials valid " + std::to_string(ice.turnTtlSeconds) + " s)");
    if (ice.stunUrls.empty() && ice.turnUrls.empty())
      hm::logLine("ICE: no STUN or TURN server; calls connect only where the two computers reach each other directly");
    const auto& abilities = app.calls().abilities();
    // Both abilities come from the calls module, which also supplies the reason shown when a
    // feature is off.
    hm::logLine(abilities.recording ? "Call recording: on (" + options.calls.mediaWorker + ")"
                                    : "Call recording: off (" + abilities.recordingReason + ")");
    for (const auto& address : options.calls.iceAddresses) hm::logLine("Recorder ICE address: " + address);
    if (!options.publicAddress.empty())
      hm::logLine("Recorder public address: " + options.publicAddress + " (offered beside each local address)");
    hm::logLine(abilities.transcription ? "Transcription: on"
                                        : "Transcription: off (" + abilities.transcriptionReason + ")");
    const std::string scheme = server.tls() ? "https" : "http";
    // An IPv6 literal needs brackets in a URL: "::1" gives "[::1]".
    const std::string host =
        options.listen.find(':') != std::string::npos ? "[" + options.listen + "]" : options.listen;
    // The code is logged only when prepareSetupCode returns one.
    if (auto code = app.accounts().prepareSetupCode())
      hm::logLine("Setup code for the first account (one use): " + *code);

    // SIGHUP: take up a renewed certificate without a restart.
    boost::asio::signal_set hangups(io, SIGHUP);
    // A signal_set wait completes once, so the handler re-arms itself; std::function lets the
    // lambda refer to itself. A cancelled wait comes with an error and is not re-armed. Without
    // TLS, SIGHUP is absorbed and does nothing else.
    std::function<void(const boost::system::error_code&, int)> onHangup = [&](const boost::system::error_code& ec,
                                                                              int) {
      if (ec) return;
      if (server.tls()) {
        try {
          server.reloadTls();
          hm::logLine("TLS certificate reloaded: " + options.tlsCert + " (SHA-256 " + server.certificateFingerprint() +
                      ")");
        } catch (const std::exception& e) {
          hm::logLine(std::string("TLS certificate not reloaded, the previous one stays: ") + e.what());
        }
      }
      hangups.async_wait(onHangup);
    };
    hangups.async_wait(onHangup);
    // The calls' ringing and abandonment limits.
    boost::asio::steady_timer ticker(io);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // Cancelling the hangup wait and the ticker ends their chains, and io.stop makes io.run
    // return.
    signals.async_wait([&](const boost::system::error_code&, int) {
      hm::logLine("Stopping");
      app.projects().stop();
      server.stop();
      hangups.cancel();
      ticker.cancel();
      io.stop();
    });
    hm::logLine("Listening on " + scheme + "://" + host + ":" + std::to_string(server.port()));
    // Re-arms after each tick, giving a 250 ms period. An exception from app.tick is logged so the
    // chain goes on. A cancelled wait ends it.
    std::function<void()> tick = [&] {
      ticker.expires_after(std::chrono::milliseconds(250));
      ticker.async_wait([&](const boost::system::error_code& ec) {
        if (ec) return;
        try {
          app.tick();
        } catch (const std::exception& e) {
          hm::logLine(std::string("Call timers: ") + e.what());
        }
        tick();
      });
    };
    tick();
    // Started after the timers and signal waits are armed, just before the loop runs.
    server.start();
    io.run();
    // The stop closed every connection; their coroutines and the requests still running
    // finish now, while the server and the modules they use exist. Whatever is still
    // waiting after the limit is dropped with the io_context.
    io.restart();
    io.run_for(std::chrono::seconds(10));
    // run_for leaves the context stopped only if the work ran out. If it is still running, the 10
    // s limit was reached.
    if (!io.stopped()) hm::logLine("Stopping: work still waiting after 10 s is dropped");
    // Runs after the io loop has finished, before the App and the server are destroyed at the end
    // of the try block.
    hm::stopWorkerPool();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "hollowmere-server: " << e.what() << "\n";
    return 1;
  }
}
