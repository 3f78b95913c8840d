/*
 * Runs HTTP and HTTPS requests on libcurl easy handles that are reused between calls and threads.
 * Do borrows a handle from the Pool, resets and configures it, and curl_easy_perform then drives a
 * Transfer on Do's stack through the header, body and progress callbacks. The Transfer keeps the
 * headers of the latest response, announces that response before its first body byte, and records
 * why a callback stopped the transfer. Do reads what it needs from the handle, returns it to the
 * Pool, and only then turns the Transfer into a response or an error. One mutex guards the idle
 * handles; separate ones guard the DNS and TLS session data shared through libcurl.
 */
#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "base/quote.h"
#include "base/text.h"
#include "base/url.h"

namespace orlenta::base {
namespace {

using Clock = std::chrono::steady_clock;

// Optional white space around a header name or value, and any line end.
std::string_view trimHeaderSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Clients may be constructed on several threads, and curl_global_init is not thread-safe in every
// libcurl build, so the first constructor runs it and concurrent ones wait for it.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The whole trimmed text must be one number: " 12 " gives 12, while "12, 12", "+12", "-1", an
// empty value and a number too large for 64 bits give nullopt.
std::optional<std::int64_t> parseLength(std::string_view s) {
  s = trimHeaderSpace(s);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// What the Content-Length lines of a response declare: -1 for none. A value
// that is not a plain decimal number, or two that disagree, leave the body's
// framing unknown, so the response cannot be trusted at all.
Result<std::int64_t> declaredLength(const HttpHeaders& headers) {
  std::optional<std::int64_t> declared;
  for (const auto& [name, value] : headers) {
    if (!EqualsIgnoreCase(name, "Content-Length")) continue;
    const auto length = parseLength(value);
    // Repeated equal lengths are accepted: 5 and 5 declare 5, while 5 and 6 are an error.
    if (!length || (declared && *declared != *length)) {
      return Failf("应答的 Content-Length 无效：{}", Quoted(value));
    }
    declared = length;
  }
  return declared.value_or(-1);
}

std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

}  // namespace

// Once a gzip body has been announced as unpacked, Content-Encoding and Content-Length give
// nullopt here, because Announce erases them.
std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  return findHeader(Headers, name);
}

// Finished transfer handles with the connection each keeps alive, plus the
// share object for DNS answers and TLS sessions.
//
// libcurl's shared connection cache is not safe across threads, so instead
// of sharing connections the pool hands out whole handles: each keeps at most
// one idle connection, and a request prefers a handle last used for its
// origin.
struct HttpClient::Pool {
  // Origin is where the handle's last transfer ended, after redirects, and is empty when libcurl
  // could not report the final address.
  struct Idle {
    CURL* Handle;
    std::string Origin;
    Clock::time_point Since;
  };

  explicit Pool(const HttpClientOptions& o) : options(o) {
    share = curl_share_init();
    if (share != nullptr) {
      // The lock callbacks go in before any data is shared. They receive this Pool by address, so
      // it must stay where it is while the share exists; HttpClient keeps it on the heap.
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::Lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  // Handles go first: they stay attached to the share even after curl_easy_reset, and libcurl
  // refuses to clean up a share that is still in use.
  ~Pool() {
    for (Idle& i : idle) curl_easy_cleanup(i.Handle);
    if (share != nullptr) curl_share_cleanup(share);
  }

  // The access mode is ignored, so readers exclude each other too. Unlock is not told the mode,
  // and could not tell a shared lock from an exclusive one.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Pool*>(self)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Pool*>(self)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  // Takes the most recently returned handle of this origin, else the most recent of any origin,
  // else a new one. A handle is off the idle list while in use, so no two threads drive the same
  // one. Returns null only when libcurl cannot create a handle.
  CURL* Acquire(const std::string& origin) {
    CURL* handle = nullptr;
    std::vector<CURL*> expired;
    {
      std::lock_guard lock(mu);
      DropExpired(expired);
      auto it = std::find_if(idle.rbegin(), idle.rend(),
                             [&](const Idle& i) { return i.Origin == origin; });
      if (it == idle.rend() && !idle.empty()) it = idle.rbegin();
      if (it != idle.rend()) {
        handle = it->Handle;
        // A reverse iterator's base() is one element further on, so next() comes first: for index
        // 1 of three, it.base() is index 2 and next(it).base() is index 1.
        idle.erase(std::next(it).base());
      }
    }
    // Cleaning up a handle can close its connection, so this waits until mu is released and other
    // threads are not held up.
    for (CURL* h : expired) curl_easy_cleanup(h);
    if (handle == nullptr) handle = curl_easy_init();
    return handle;
  }

  // Takes ownership of the handle, which the caller must not touch afterwards: another thread may
  // acquire it, or the limits below may destroy it at once.
  void Release(CURL* handle, std::string origin) {
    std::vector<CURL*> dropped;
    {
      std::lock_guard lock(mu);
      DropExpired(dropped);
      idle.push_back(Idle{handle, std::move(origin), Clock::now()});
      const std::string& o = idle.back().Origin;
      // One removal is enough, since each call adds a single handle. With a limit of 2, a third
      // idle handle for an origin pushes out the oldest of the three; with a limit of 0, the one
      // just added goes.
      if (static_cast<std::size_t>(std::count_if(idle.begin(), idle.end(), [&](const Idle& i) {
            return i.Origin == o;
          })) > options.MaxIdlePerHost) {
        auto oldest =
            std::find_if(idle.begin(), idle.end(), [&](const Idle& i) { return i.Origin == o; });
        dropped.push_back(oldest->Handle);
        idle.erase(oldest);
      }
      while (idle.size() > options.MaxIdleConnections) {
        dropped.push_back(idle.front().Handle);
        idle.erase(idle.begin());
      }
    }
    for (CURL* h : dropped) curl_easy_cleanup(h);
  }

  // Needs mu.
  void DropExpired(std::vector<CURL*>& out) {
    const auto now = Clock::now();
    // With a lifetime of 30 s, a handle idle for 29 s stays and one idle for exactly 30 s goes.
    // The handles are only collected here; the caller cleans them up after unlocking.
    std::erase_if(idle, [&](const Idle& i) {
      if (now - i.Since < options.IdleLifetime) return false;
      out.push_back(i.Handle);
      return true;
    });
  }

  // Refers to HttpClient::options_, which is declared before pool_ and therefore destroyed after
  // it.
  const HttpClientOptions& options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;  // one per kind of shared data
  std::mutex mu;                                            // guards idle
  std::vector<Idle> idle;                                   // oldest first
};

namespace {

// State of one transfer, reached from libcurl's callbacks.
struct Transfer {
  // A callback can only tell libcurl to stop, which surfaces as a general error code. The cause is
  // kept here so that Do can report the real reason.
  enum class Abort { None, HeaderTimeout, Stopped, Truncated, Callback };

  // Do initialises this struct by position, so adding or reordering fields means changing that
  // list too.
  const HttpRequest& Request;
  const HttpClientOptions& Options;
  CURL* Handle;
  HttpResponse Response;
  int HopStatus = 0;  // status line of the response being received
  bool HopHeadersDone = false;
  bool BodyStarted = false;
  bool Announced = false;
  Clock::time_point HopStart = Clock::now();
  Abort AbortCause = Abort::None;
  std::optional<Error> CallbackError;

  // Tells a redirect that libcurl will follow from a final response: a 302 with Location is
  // followed unless MaxRedirects is 0, while a 304 without Location is final.
  bool WillFollow() const {
    return Options.MaxRedirects > 0 && HopStatus >= 300 && HopStatus < 400 &&
           findHeader(Response.Headers, "Location").has_value();
  }

  // Fills in the final response's status and declared length, once.
  Status Announce() {
    // Called at the first body byte and again by Do at the end, which covers responses without a
    // body. The flag is set before any step that can fail, so OnResponse never runs twice.
    if (Announced) return Ok();
    Announced = true;
    long code = 0;
    curl_easy_getinfo(Handle, CURLINFO_RESPONSE_CODE, &code);
    // Under load libcurl has been seen to finish a transfer without filling in
    // the response code; the status line we parsed ourselves is just as good.
    Response.Status = code != 0 ? static_cast<int>(code) : HopStatus;
    char* url = nullptr;
    if (curl_easy_getinfo(Handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
      Response.EffectiveURL = RedactURL(url);
    }
    const auto declared = declaredLength(Response.Headers);
    if (!declared) return Propagate(declared);
    const auto encoding = Response.Header("Content-Encoding");
    const auto transfer = Response.Header("Transfer-Encoding");
    const bool chunked = transfer && transfer->find("chunked") != std::string::npos;
    // Must match the condition under which Do sets CURLOPT_ACCEPT_ENCODING; only then has libcurl
    // unpacked the body, making the packed length and encoding headers untrue for what the caller
    // sees.
    if (Request.AcceptGzip && Request.Method == HttpMethod::Get && encoding &&
        EqualsIgnoreCase(trimHeaderSpace(*encoding), "gzip")) {
      Response.Uncompressed = true;
      std::erase_if(Response.Headers, [](const auto& h) {
        return EqualsIgnoreCase(h.first, "Content-Encoding") ||
               EqualsIgnoreCase(h.first, "Content-Length");
      });
      Response.ContentLength = -1;
    } else if (Request.Method == HttpMethod::Head) {
      // No body follows a HEAD response, but the declared length is kept as information about the
      // resource.
      Response.ContentLength = *declared;
    } else if (Response.Status == 204 || Response.Status == 304 || Response.Status / 100 == 1) {
      // These statuses carry no body, so a 304 that declares 512 bytes still reports 0.
      Response.ContentLength = 0;
    } else if (chunked) {
      // Chunked framing takes precedence over any Content-Length sent beside it.
      Response.ContentLength = -1;
    } else {
      Response.ContentLength = *declared;
    }
    if (Request.OnResponse) return Request.OnResponse(Response);
    return Ok();
  }

  // libcurl passes one header line per call, for every response of the transfer, including
  // redirects and interim ones. A status line starts afresh, so only the last response's headers
  // remain.
  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t.Response.Headers.clear();
      t.HopHeadersDone = false;
      t.HopStatus = 0;
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        std::string_view rest = line.substr(space + 1);
        // Reads at most three digits after the first space: "HTTP/1.1 404 Not Found" gives 404.
        // Without digits there, HopStatus stays 0.
        std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3),
                        t.HopStatus);
      }
    } else if (line.empty()) {
      t.HopHeadersDone = true;
      t.HopStart = Clock::now();  // the wait for the next hop's headers starts here
    } else if (!t.BodyStarted) {  // trailers after a body are ignored
      // A line starting with white space continues the previous value: "X-A: one" followed by "
      // two" becomes "one two".
      if ((line.front() == ' ' || line.front() == '\t') && !t.Response.Headers.empty()) {
        t.Response.Headers.back().second += " " + std::string(trimHeaderSpace(line));
      } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        t.Response.Headers.emplace_back(std::string(trimHeaderSpace(line.substr(0, colon))),
                                        std::string(trimHeaderSpace(line.substr(colon + 1))));
      }
    }
    // Any other count would make libcurl abort, so a line without a colon is skipped rather than
    // failing the transfer.
    return n;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    if (!t.BodyStarted) {
      t.BodyStarted = true;
      if (auto st = t.Announce(); !st) {
        t.CallbackError = std::move(st.error());
        t.AbortCause = Abort::Callback;
        // Taking fewer bytes than offered makes libcurl end the transfer with a write error; Do
        // returns CallbackError in its place.
        return 0;
      }
    }
    if (t.Request.OnBody) {
      if (auto st = t.Request.OnBody(std::as_bytes(std::span(data, n))); !st) {
        t.CallbackError = std::move(st.error());
        t.AbortCause = Abort::Callback;
        return 0;
      }
      return n;
    }
    auto& body = t.Response.Body;
    // The inner min keeps the unsigned subtraction from wrapping. With MaxBody 10 and 8 bytes
    // held, room is 2: a 5-byte piece adds 2 and counts as truncated, while a 2-byte piece fills
    // the limit exactly and does not.
    const std::size_t room = t.Request.MaxBody - std::min(t.Request.MaxBody, body.size());
    body.insert(body.end(), reinterpret_cast<const std::uint8_t*>(data),
                reinterpret_cast<const std::uint8_t*>(data) + std::min(n, room));
    if (n > room) {
      t.Response.BodyTruncated = true;
      t.AbortCause = Abort::Truncated;
      return 0;
    }
    return n;
  }

  // libcurl calls this during the transfer, also while no data moves, and a nonzero result aborts
  // it. That lets a raised Stop or a silent server end the wait.
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(self);
    if (t.Request.Stop != nullptr && t.Request.Stop->Raised()) {
      t.AbortCause = Abort::Stopped;
      return 1;
    }
    // Complete headers end the wait only if they are final. After a redirect that will be
    // followed, the wait goes on for the next hop, timed from the blank line that reset HopStart.
    // The first hop is timed from the Transfer's creation, so connecting counts.
    const bool waiting_for_headers = !t.BodyStarted && !(t.HopHeadersDone && !t.WillFollow());
    if (t.Options.HeaderTimeout.count() > 0 && waiting_for_headers &&
        Clock::now() - t.HopStart > t.Options.HeaderTimeout) {
      t.AbortCause = Abort::HeaderTimeout;
      return 1;
    }
    return 0;
  }
};

// libcurl keeps only a pointer to the list, so this object must outlive the transfer. A failed
// append returns null and leaves the existing list intact, which is why List changes only on
// success.
struct HeaderList {
  curl_slist* List = nullptr;
  ~HeaderList() { curl_slist_free_all(List); }
  void Add(const std::string& line) {
    if (curl_slist* next = curl_slist_append(List, line.c_str())) List = next;
  }
};

std::string noProxyForEnvironment() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list = std::string(v) + "," + list;
      break;
    }
  }
  return list;
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  initCurlOnce();
  // Comes after initCurlOnce because the Pool constructor already calls libcurl.
  pool_ = std::make_unique<Pool>(options_);
}

// Defined here because destroying the unique_ptr needs the complete Pool type.
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::Get(std::string url, HttpHeaders headers) const {
  HttpRequest r;
  r.URL = std::move(url);
  r.Headers = std::move(headers);
  return Do(r);
}

Result<HttpResponse> HttpClient::Head(std::string url, HttpHeaders headers) const {
  HttpRequest r;
  r.Method = HttpMethod::Head;
  r.URL = std::move(url);
  r.Headers = std::move(headers);
  return Do(r);
}

Result<HttpResponse> HttpClient::Do(const HttpRequest& request) const {
  const std::string origin = OriginOf(request.URL);
  CURL* h = pool_->Acquire(origin);
  if (h == nullptr) return Fail("HTTP 客户端初始化失败");
  curl_easy_reset(h);  // keeps the handle's live connection

  Transfer t{request,     options_, h,     {},           0,
             false,       false,    false, Clock::now(), Transfer::Abort::None,
             std::nullopt};
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  HeaderList headers;
  for (const auto& [name, value] : request.Headers) headers.Add(name + ": " + value);
  const std::string no_proxy = options_.ProxyFromEnvironment ? noProxyForEnvironment() : "*";
  // A zero given in the request replaces the client's limit too, and so lifts it for this request.
  const auto total = request.TotalTimeout.value_or(options_.TotalTimeout);

  curl_easy_setopt(h, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // What was asked for over TLS is never fetched in clear: a redirect from
  // https to http would let anyone on the path answer (a cloudflared
  // download, a release description).
  const bool secure = EqualsIgnoreCase(std::string_view(request.URL).substr(0, 8), "https://");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  if (!options_.CaFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.CaFile.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // many threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  if (pool_->share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, pool_->share);
  if (options_.MaxRedirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options_.MaxRedirects));
  }
  if (request.Method == HttpMethod::Head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (headers.List != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.List);
  if (!options_.UserAgent.empty())
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.UserAgent.c_str());
  if (request.AcceptGzip && request.Method == HttpMethod::Get) {
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  } else {
    // A body the server encodes anyway is then delivered as sent, so its size agrees with the
    // declared length.
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  if (total.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  if (options_.ConnectTimeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.ConnectTimeout.count()));
  }
  if (options_.TcpKeepalive.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.TcpKeepalive.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.TcpKeepalive.count()));
  }
  // The limit is per handle: each pooled handle keeps one connection, so the Pool's handle limits
  // also bound the idle connections.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.IdleLifetime.count()));
  if (!options_.ProxyFromEnvironment) curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // Progress callbacks are off by default; without this, neither Stop nor HeaderTimeout would take
  // effect.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = curl_easy_perform(h);
  // Everything read from the handle is read before it goes back to the
  // pool, where another thread may take it at once.
  Status announced = Ok();
  if (rc == CURLE_OK && t.AbortCause == Transfer::Abort::None) announced = t.Announce();

  // The handle goes back under the origin its connection now talks to.
  char* effective = nullptr;
  std::string final_origin;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
      effective != nullptr) {
    // After a redirect from one origin to another, the handle is filed under the second, where its
    // one kept connection leads.
    final_origin = effective == request.URL ? origin : OriginOf(effective);
  }
  // Nothing of this request may outlive it in the pooled handle.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  pool_->Release(h, std::move(final_origin));

  // Checked before rc, because an aborted transfer also leaves a libcurl error there. Truncation
  // is the one abort returned as a response, with the bytes kept so far and BodyTruncated set.
  switch (t.AbortCause) {
    case Transfer::Abort::Callback: return std::unexpected(std::move(*t.CallbackError));
    case Transfer::Abort::Stopped: return Fail("请求已取消", ErrorKind::Cancelled);
    case Transfer::Abort::HeaderTimeout:
      return Failf("timeout awaiting response headers ({} ms)", options_.HeaderTimeout.count());
    case Transfer::Abort::Truncated: return std::move(t.Response);
    case Transfer::Abort::None: break;
  }
  if (rc != CURLE_OK) {
    // libcurl does not fill the error buffer for every failure, so the general text for the code
    // stands in when it is empty.
    const std::string detail =
        errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
    return std::unexpected(Error(ScrubCredentials(detail, request.URL)));
  }
  if (!announced) return base::Propagate(announced);
  // Reached when libcurl reports success but neither its response code nor the parsed status line
  // gave a valid status, for example 0.
  if (t.Response.Status < 100) return Fail("没有收到 HTTP 应答");
  return std::move(t.Response);
}

}  // namespace orlenta::base
