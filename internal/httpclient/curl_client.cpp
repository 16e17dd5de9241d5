#include "internal/httpclient/curl_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/base/ascii.h"
#include "internal/base/catch_all.h"
#include "internal/base/go_quote.h"
#include "internal/httpclient/curl_text.h"
#include "internal/httpclient/request_url.h"
#include "internal/httpclient/response_reader.h"
#include "internal/httpclient/send_error.h"
#include "internal/httpclient/tls_policy.h"
#include "internal/httpclient/transfer_loop.h"
#include "internal/httpclient/trust_store.h"

namespace zelk::httpclient {
namespace {

constexpr int kMaxRequestsInChain = 10;
// Times a request the server never processed is sent again.
constexpr int kMaxUnprocessedRetries = 3;
constexpr const char* kNoMemory = "cannot set up the request: out of memory";

bool hasHeader(const std::vector<std::pair<std::string, std::string>>& headers, const char* name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return base::equalsIgnoringAsciiCase(h.first, name); });
}

bool isTokenChar(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Fails with the cause when a header cannot be sent. Values are never quoted.
base::Status checkHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return isTokenChar(static_cast<unsigned char>(c));
        })) {
      return base::Error{"net/http: invalid header field name " + base::goQuote(name)};
    }
    for (char c : value) {
      auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
        return base::Error{"net/http: invalid header field value for " + base::goQuote(name)};
      }
    }
  }
  return {};
}

std::string envOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// What curl can put in one request head (its buffer holds 1 MiB), less room
// for the lines it adds itself.
constexpr std::size_t kMaxRequestHeadBytes = 1000000;

// Fails with the cause when the URL and headers cannot go out in one request
// head.
base::Status checkRequestSize(const std::string& url,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
  std::size_t total = url.size();
  const std::pair<std::string, std::string>* largest = nullptr;
  for (const auto& header : headers) {
    total += header.first.size() + header.second.size() + 4;
    if (largest == nullptr || header.second.size() > largest->second.size()) largest = &header;
  }
  if (total <= kMaxRequestHeadBytes) {
    return {};
  }
  const std::string limit = "; the URL and headers of a request may take at most " +
                            std::to_string(kMaxRequestHeadBytes) + " bytes";
  if (largest == nullptr || url.size() >= largest->second.size()) {
    return base::Error{"request URL too long (" + std::to_string(url.size()) + " bytes" + limit +
                       ")"};
  }
  return base::Error{"request header " + base::goQuote(largest->first) + " too long (" +
                     std::to_string(largest->second.size()) + " bytes" + limit + ")"};
}

// Easy handles kept between requests: a new one sets up its name resolver
// again (with c-ares: reads resolv.conf and seeds its random source).
class EasyHandlePool {
 public:
  EasyHandlePool() { idle_.reserve(kMaxIdle); }  // give() never allocates
  EasyHandlePool(const EasyHandlePool&) = delete;
  EasyHandlePool& operator=(const EasyHandlePool&) = delete;
  ~EasyHandlePool() {
    for (CURL* easy : idle_) curl_easy_cleanup(easy);
  }

  struct Return {
    EasyHandlePool* pool;
    void operator()(CURL* easy) const noexcept { pool->give(easy); }
  };
  using Handle = std::unique_ptr<CURL, Return>;

  // nullptr when curl cannot make a handle.
  Handle take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* easy = idle_.back();
        idle_.pop_back();
        return Handle(easy, Return{this});
      }
    }
    return Handle(curl_easy_init(), Return{this});
  }

 private:
  static constexpr std::size_t kMaxIdle = 16;

  void give(CURL* easy) noexcept {
    curl_easy_reset(easy);  // every option back to its default
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }

  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

class CurlClient final : public Client {
 public:
  explicit CurlClient(ClientOptions options)
      : options_(std::move(options)),
        proxy_(options_.proxy ? *options_.proxy : environmentProxyConfig()),
        caFile_(options_.caFile ? *options_.caFile : envOrEmpty("SSL_CERT_FILE")),
        caDir_(options_.caDir ? *options_.caDir : envOrEmpty("SSL_CERT_DIR")),
        loop_({options_.maxIdleConnections, options_.maxIdlePerHost, options_.tlsHandshakeTimeout,
               options_.maxIdleTime}) {
    for (const auto& entry : options_.resolve) {
      resolve_.reset(curl_slist_append(resolve_.release(), entry.c_str()));
    }
  }

  void start(std::shared_ptr<const base::Context> ctx, Request request, Completion done) override;

 private:
  class Exchange;

  const ClientOptions options_;
  const ProxyConfig proxy_;
  const std::string caFile_;
  const std::string caDir_;
  std::unique_ptr<curl_slist, ListDeleter> resolve_;
  EasyHandlePool easyHandles_;
  // Last, so destroyed first: it ends the pending exchanges, which still use
  // the members above.
  TransferLoop loop_;

 public:
  bool onLoopThread() const { return loop_.onLoopThread(); }
};

// One exchange from start() to its completion: each request of a redirect
// chain, each sent again when the server never processed it. Lives on the
// heap and frees itself just before it calls `done`.
class CurlClient::Exchange {
 public:
  // Takes `done` only once nothing can throw any more.
  Exchange(CurlClient& client, std::shared_ptr<const base::Context>&& ctx, Request&& request,
           Completion&& done)
      : client_(client),
        ctx_(std::move(ctx)),
        originalMethod_(request.method.empty() ? "GET" : request.method),
        method_(originalMethod_),
        url_(escapeUrlPath(request.url)),
        firstHost_(splitUrl(url_).host) {
    headers_ = std::move(request.headers);
    done_ = std::move(done);
  }

  // Goes until the first request is with the loop, or the exchange ended.
  void begin() noexcept { run(nextRequest()); }

 private:
  // One hop: the response, or the cause of the failure.
  struct Hop {
    base::Result<Response> result = base::Error{};
    bool reusedConnection = false;  // sent on a connection used before
    bool unprocessed = false;       // failed, and the server says it never processed it
  };
  // What comes next: the end, or a hop to send.
  struct Step {
    bool end = false;
    base::Result<Response> result = base::Error{};  // when `end`
    bool freshConnection = false;
  };

  Step nextRequest();
  Step afterHop(Hop hop);
  Step fail(const std::string& cause);
  // Guards a decision: out of memory ends the exchange.
  template <class Decide>
  Step safely(Decide&& decide) noexcept;
  void run(Step step) noexcept;
  // Sets up a hop and hands it to the loop; fails with the cause when it
  // cannot go out.
  base::Status sendHop(bool freshConnection) noexcept;
  base::Status setUpHop(bool freshConnection);
  void hopEnded(const TransferLoop::Finished& finished) noexcept;
  Hop readHop(const TransferLoop::Finished& finished);
  // Gives back the easy handle (reset) and what curl pointed into.
  void endHop() noexcept;
  void finish(base::Result<Response> result) noexcept;

  bool retriable() const { return method_ == "GET" || method_ == "HEAD"; }

  CurlClient& client_;
  const std::shared_ptr<const base::Context> ctx_;
  Completion done_;
  const std::string originalMethod_;
  std::string method_;
  std::string url_;
  std::vector<std::pair<std::string, std::string>> headers_;
  const std::string firstHost_;
  int sent_ = 0;                // requests of the chain begun
  bool firstAttempt_ = true;    // of the current request
  int unprocessedRetries_ = 0;  // of the current request

  // The hop in flight, and what curl points into until it ends.
  EasyHandlePool::Handle easy_{nullptr, {nullptr}};
  std::optional<ResponseReader> reader_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, ListDeleter> headerList_;
  UrlParts parts_;
  std::string proxy_;
  UrlParts proxyParts_;
  bool httpsProxy_ = false;
};

void CurlClient::start(std::shared_ptr<const base::Context> ctx, Request request, Completion done) {
  Exchange* exchange = nullptr;
  try {
    exchange = new Exchange(*this, std::move(ctx), std::move(request), std::move(done));
  } catch (...) {
    base::Result<Response> result = base::Error{};
    (void)base::catchAll([&] {
      result = base::Error{
          sendErrorText(request.method.empty() ? "GET" : request.method, request.url, kNoMemory)};
    });
    (void)base::catchAll([&] { done(std::move(result)); });
    return;
  }
  exchange->begin();
}

CurlClient::Exchange::Step CurlClient::Exchange::nextRequest() {
  if (ctx_->cancelled()) {
    return fail(base::Context::kCancelledText);
  }
  ++sent_;
  firstAttempt_ = true;
  unprocessedRetries_ = 0;
  return {};
}

CurlClient::Exchange::Step CurlClient::Exchange::fail(const std::string& cause) {
  Step step;
  step.end = true;
  step.result = base::Error{sendErrorText(originalMethod_, url_, cause)};
  return step;
}

template <class Decide>
CurlClient::Exchange::Step CurlClient::Exchange::safely(Decide&& decide) noexcept {
  try {
    return decide();
  } catch (...) {
    Step step;
    step.end = true;
    (void)base::catchAll(
        [&] { step.result = base::Error{sendErrorText(originalMethod_, url_, kNoMemory)}; });
    return step;
  }
}

void CurlClient::Exchange::run(Step step) noexcept {
  for (;;) {
    if (step.end) {
      finish(std::move(step.result));
      return;
    }
    base::Status sent = sendHop(step.freshConnection);
    if (sent) {
      return;  // hopEnded() goes on, on the loop thread
    }
    step = safely([&] { return afterHop(Hop{base::Error{sent.error()}}); });
  }
}

CurlClient::Exchange::Step CurlClient::Exchange::afterHop(Hop hop) {
  const bool first = std::exchange(firstAttempt_, false);
  // A 408 on a connection that had been idle is most likely the server
  // timing that connection out, not an answer: once more, on a new one.
  if (first && hop.result && hop.reusedConnection && hop.result->status == 408 && retriable()) {
    Step step;
    step.freshConnection = true;
    return step;
  }
  // HTTP/2: a request above a GOAWAY's last-stream-id goes again, on a
  // new connection (curl keeps none that received GOAWAY).
  if (!hop.result && hop.unprocessed && unprocessedRetries_ < kMaxUnprocessedRetries &&
      retriable() && !ctx_->cancelled()) {
    ++unprocessedRetries_;
    return {};
  }
  if (!hop.result) {
    return fail(hop.result.error());
  }
  Response& response = *hop.result;
  std::string location;
  for (const auto& [name, value] : response.headers) {
    if (base::equalsIgnoringAsciiCase(name, "Location")) {
      location = value;
      break;
    }
  }
  if (!isRedirectStatus(response.status) || location.empty()) {
    Step step;
    step.end = true;
    step.result = std::move(hop.result);
    return step;
  }
  base::Result<std::string> resolved = resolveReference(url_, location);
  if (!resolved) {
    return fail("failed to parse Location header " + base::goQuote(location) + ": " +
                resolved.error());
  }
  const std::string& next = *resolved;
  if (sent_ >= kMaxRequestsInChain) {
    url_ = next;
    return fail("stopped after 10 redirects");
  }
  if (response.status != 307 && response.status != 308 && !retriable()) {
    method_ = "GET";
  }
  // Credentials go only to the first host and its subdomains; once
  // dropped they stay dropped, even if the chain comes back.
  if (!isDomainOrSubdomain(splitUrl(next).host, firstHost_)) {
    std::erase_if(headers_, [](const auto& h) {
      return base::equalsIgnoringAsciiCase(h.first, "Authorization") ||
             base::equalsIgnoringAsciiCase(h.first, "Www-Authenticate") ||
             base::equalsIgnoringAsciiCase(h.first, "Cookie") ||
             base::equalsIgnoringAsciiCase(h.first, "Cookie2");
    });
  }
  url_ = escapeUrlPath(next);
  return nextRequest();
}

base::Status CurlClient::Exchange::sendHop(bool freshConnection) noexcept {
  base::Status setUp;
  try {
    setUp = setUpHop(freshConnection);
    if (setUp) {
      const std::string poolKey = parts_.scheme + "://" + parts_.host + ":" +
                                  std::to_string(effectivePort(parts_)) + " via " + proxy_;
      TransferLoop::Connect connect = TransferLoop::Connect::kPlain;
      if (parts_.scheme == "https") {
        connect = proxy_.empty() ? TransferLoop::Connect::kTls
                  : httpsProxy_  ? TransferLoop::Connect::kTlsProxy
                                 : TransferLoop::Connect::kTunnelTls;
      } else if (httpsProxy_) {
        connect = TransferLoop::Connect::kTls;
      }
      client_.loop_.start(easy_.get(), poolKey, connect, *ctx_,
                          [this](TransferLoop::Finished finished) { hopEnded(finished); });
      return {};
    }
  } catch (...) {
    setUp = base::Error{kNoMemory};
  }
  endHop();
  return setUp;
}

base::Status CurlClient::Exchange::setUpHop(bool freshConnection) {
  const std::string& method = method_;
  const std::string& url = url_;
  const auto& headers = headers_;
  parts_ = splitUrl(url);
  const bool http = parts_.scheme == "http" || parts_.scheme == "https";
  if (http) {
    if (base::Status checked = checkHeaders(headers); !checked) {
      return checked;
    }
  }
  if (!http) {
    return base::Error{"unsupported protocol scheme " + base::goQuote(parts_.scheme)};
  }
  if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) {
        return isTokenChar(static_cast<unsigned char>(c));
      })) {
    return base::Error{"net/http: invalid method " + base::goQuote(method)};
  }
  if (parts_.host.empty()) {
    return base::Error{"http: no Host in request URL"};
  }
  if (base::Status checked = checkRequestSize(url, headers); !checked) {
    return checked;
  }
  // gzip is asked for (and undone) unless the caller chose an encoding.
  const bool askGzip =
      method != "HEAD" && !hasHeader(headers, "Accept-Encoding") && !hasHeader(headers, "Range");

  easy_ = client_.easyHandles_.take();
  CURL* e = easy_.get();
  if (e == nullptr) {
    return base::Error{kNoMemory};
  }
  const ClientOptions& options = client_.options_;
  errorBuffer_[0] = '\0';
  reader_.emplace(askGzip);
  // curl drops the fragment itself, but refuses one it cannot parse.
  const std::string wireUrl = url.substr(0, url.find('#'));
  curl_easy_setopt(e, CURLOPT_URL, wireUrl.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);  // never wait for a resolver thread
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Over TLS, wait for a connection being set up to learn whether it
  // multiplexes (HTTP/2) rather than opening another; plain HTTP never does.
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, parts_.scheme == "https" ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options.maxIdleTime.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.keepAliveIdle.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.keepAliveIdle.count()));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, ResponseReader::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &*reader_);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, ResponseReader::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &*reader_);
  // Bodies are decoded by the reader, and only gzip: curl would undo any
  // encoding it knows, asked for or not.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  if (freshConnection) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  }
  // Always set: a static build has no compiled-in CA location to fall back on.
  const TrustStore trust = trustStoreFor(client_.caFile_, client_.caDir_);
  curl_easy_setopt(e, CURLOPT_CAINFO, trust.file.empty() ? nullptr : trust.file.c_str());
  curl_easy_setopt(e, CURLOPT_CAPATH, trust.dirs.empty() ? nullptr : trust.dirs.c_str());
  // An HTTPS proxy is trusted as the server is.
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, trust.file.empty() ? nullptr : trust.file.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, trust.dirs.empty() ? nullptr : trust.dirs.c_str());
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, applyTlsPolicy);
  // The token never goes out over a TLS version older than 1.2, to the
  // server or through an HTTPS proxy.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (client_.resolve_) {
    curl_easy_setopt(e, CURLOPT_RESOLVE, client_.resolve_.get());
  }
  if (!options.dnsServers.empty()) {
    curl_easy_setopt(e, CURLOPT_DNS_SERVERS, options.dnsServers.c_str());
  }
  proxy_ = proxyFor(client_.proxy_, parts_.scheme, parts_.host, effectivePort(parts_));
  // Always set, so curl never reads the proxy variables itself.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy_.c_str());
  proxyParts_ = proxy_.empty() ? UrlParts{} : splitUrl(proxy_);
  httpsProxy_ = !proxy_.empty() && proxyParts_.scheme == "https";
  if (!proxy_.empty() && proxyParts_.port == 0) {
    // A proxy without a port listens on its scheme's (curl would try 1080).
    curl_easy_setopt(e, CURLOPT_PROXYPORT, static_cast<long>(effectivePort(proxyParts_)));
  }

  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  auto add = [&](const std::string& line) {
    headerList_.reset(curl_slist_append(headerList_.release(), line.c_str()));
  };
  add("Accept:");  // no default Accept header
  if (!hasHeader(headers, "User-Agent")) {
    add("User-Agent: " + options.userAgent);
  }
  if (askGzip) {
    add("Accept-Encoding: gzip");
  }
  for (const auto& [name, value] : headers) {
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_.get());
  return {};
}

void CurlClient::Exchange::hopEnded(const TransferLoop::Finished& finished) noexcept {
  Hop hop;
  try {
    hop = readHop(finished);
  } catch (...) {
    hop = Hop{base::Error{kNoMemory}};
  }
  endHop();
  run(safely([&] { return afterHop(std::move(hop)); }));
}

CurlClient::Exchange::Hop CurlClient::Exchange::readHop(const TransferLoop::Finished& finished) {
  Hop hop;
  CURL* e = easy_.get();
  ResponseReader& reader = *reader_;
  if (finished.outcome == TransferLoop::Outcome::kLoopFailed) {
    hop.result = base::Error{"net/http: the client's transfer thread failed"};
    return hop;
  }
  // Cancelled once the headers were in, the body ends there, as it does
  // for any other failure while it is read.
  if (finished.outcome == TransferLoop::Outcome::kCancelled && !reader.headersComplete) {
    hop.result = base::Error{base::Context::kCancelledText};
    return hop;
  }
  if (finished.outcome == TransferLoop::Outcome::kTlsHandshakeTimeout) {
    long connectCode = 0;
    curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    // Before the tunnel, the handshake that took too long was the proxy's.
    const bool proxyHandshake = httpsProxy_ && connectCode != 200;
    hop.result = base::Error{std::string(proxyHandshake ? "proxyconnect tcp: " : "") +
                             "net/http: TLS handshake timeout"};
    return hop;
  }
  long connects = 0;
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
  hop.reusedConnection = connects == 0;
  if (base::Status refused = reader.refusal(); !refused) {
    hop.result = base::Error{refused.error()};
    return hop;
  }
  // curl's limits on the response head, in its words otherwise.
  if (!reader.headersComplete &&
      (finished.code == CURLE_OUT_OF_MEMORY ||
       std::strstr(errorBuffer_, "Too large response headers") != nullptr)) {
    hop.result = base::Error{finished.code == CURLE_OUT_OF_MEMORY
                                 ? "net/http: server response header line exceeded " +
                                       std::to_string(CURL_MAX_HTTP_HEADER) + " bytes; aborted"
                                 : "net/http: server response headers exceeded " +
                                       std::to_string(kMaxHeaderBytes) + " bytes; aborted"};
    return hop;
  }
  curl_off_t received = 0;
  long headerBytes = 0;
  curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &received);
  curl_easy_getinfo(e, CURLINFO_HEADER_SIZE, &headerBytes);
  if (finished.code != CURLE_OK && !reader.headersComplete && received == 0 && headerBytes == 0) {
    // HTTP/2: nothing of the answer came, on a connection the server ended
    // or on a stream it refused.
    if (finished.goaway) {
      const GoAway& goaway = *finished.goaway;
      const bool above = !finished.streamId || *finished.streamId > goaway.lastStreamId;
      if (above && (goaway.errorCode == 0 || finished.streamId != 1u)) {
        hop.unprocessed = true;
        hop.result = base::Error{"http2: Transport received Server's graceful shutdown GOAWAY"};
      } else if (above) {
        // The first stream of a connection, refused with an error: a new
        // connection would most likely meet the same.
        hop.result = base::Error{"http2: Transport received GOAWAY from server ErrCode:" +
                                 http2ErrorCodeName(goaway.errorCode)};
      } else {
        hop.result =
            base::Error{"http2: server sent GOAWAY and closed the connection; LastStreamID=" +
                        std::to_string(goaway.lastStreamId) +
                        ", ErrCode=" + http2ErrorCodeName(goaway.errorCode)};
      }
      return hop;
    }
    // curl sends a refused request again itself, and gives up after a few.
    if (finished.refusedStreams > 0 &&
        (finished.code == CURLE_SEND_ERROR || finished.code == CURLE_RECV_ERROR)) {
      hop.result =
          base::Error{"stream error: stream ID " +
                      (finished.streamId ? std::to_string(*finished.streamId) : std::string("0")) +
                      "; REFUSED_STREAM; received from peer"};
      return hop;
    }
  }
  // A failure after the headers is a failure to read the body: the bytes
  // read so far are the body.
  if (finished.code == CURLE_OK || reader.headersComplete) {
    reader.response.body = std::move(reader.body.body());
    hop.result = std::move(reader.response);
    return hop;
  }
  TransportFailure failure;
  failure.code = finished.code;
  failure.curlMessage = errorBuffer_;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &failure.osErrno);
  failure.socketErrno = finished.socketError;
  char* ip = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) {
    failure.remoteIp = ip;
  }
  curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &failure.remotePort);
  curl_easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &failure.verifyResult);
  failure.host = parts_.host;
  failure.port = effectivePort(parts_);
  failure.viaProxy = !proxy_.empty();
  if (failure.viaProxy) {
    failure.proxyUrl = proxy_;
    failure.proxyHost = proxyParts_.host;
    failure.proxyPort = effectivePort(proxyParts_);
    failure.proxyTls = httpsProxy_;
    curl_easy_getinfo(e, CURLINFO_PROXY_SSL_VERIFYRESULT, &failure.proxyVerifyResult);
    curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &failure.connectCode);
    failure.connectStatusLine = finished.lastStatusLine;
  }
  hop.result = base::Error{failureCause(failure)};
  return hop;
}

void CurlClient::Exchange::endHop() noexcept {
  easy_.reset();
  headerList_.reset();
  reader_.reset();
}

void CurlClient::Exchange::finish(base::Result<Response> result) noexcept {
  Completion done = std::move(done_);
  // Gone before `done` runs: its easy handle is back for the next exchange.
  delete this;
  (void)base::catchAll([&] { done(std::move(result)); });
}

}  // namespace

std::shared_ptr<Client> makeClient(ClientOptions options) {
  static std::once_flag initialized;
  std::call_once(initialized, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // The last holder may be a completion, on the client's own thread, which
  // cannot wait for itself to end: the client then goes on another thread.
  return std::shared_ptr<CurlClient>(new CurlClient(std::move(options)), [](CurlClient* client) {
    if (!client->onLoopThread()) {
      delete client;
      return;
    }
    try {
      std::thread([client] { delete client; }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the client is left behind rather than the
      // process ended.
    }
  });
}

namespace {

struct DefaultClientSettings {
  std::mutex mutex;
  std::string userAgent = kDefaultUserAgent;
  bool made = false;
};

DefaultClientSettings& defaultClientSettings() {
  static DefaultClientSettings settings;
  return settings;
}

}  // namespace

bool setDefaultUserAgent(std::string userAgent) {
  for (unsigned char c : userAgent) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  DefaultClientSettings& settings = defaultClientSettings();
  std::lock_guard<std::mutex> lock(settings.mutex);
  if (settings.made) return false;
  settings.userAgent = std::move(userAgent);
  return true;
}

std::shared_ptr<Client> defaultClient() {
  static const std::shared_ptr<Client> client = [] {
    ClientOptions options;
    DefaultClientSettings& settings = defaultClientSettings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    settings.made = true;
    options.userAgent = settings.userAgent;
    return makeClient(std::move(options));
  }();
  return client;
}

}  // namespace zelk::httpclient
