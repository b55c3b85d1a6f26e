/*
 * Sends HTTP requests through libcurl. Each request becomes a Transfer whose easy handle is
 * configured by prepare and then handed to one process-wide Engine thread, which drives every
 * transfer through a single multi handle. The outcome reaches the Transfer's deliver callback at
 * most once, guarded by an atomic done flag. This holds whether the request completes, cannot
 * start, is cancelled or is cut off at process exit. Synchronous HttpClient calls block on a
 * promise that this callback fulfils; asynchronous calls post the result to a dispatch queue.
 * Caller threads and the engine thread share the add and removal queues under one mutex, while
 * only the engine thread touches the map of active handles.
 */
#include <tidecast/platform/foundation/HttpClient.h>
#include <tidecast/platform/foundation/Settings.h>

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/runtime/Log.h"
#include "platform/runtime/ProcessExit.h"

namespace platform {

namespace {

// Passed to CURLOPT_MAXREDIRS. A longer chain ends as CURLE_TOO_MANY_REDIRECTS, which codeForCurl
// maps to TooManyRedirects.
constexpr long kMaxRedirects = 10;
// Set on the shared multi handle, so the cap applies across every client in the process; further
// transfers to the same host wait in curl's queue.
constexpr long kMaxConnectionsPerHost = 6;
// A 1 MiB cap on the field lines of one reply. onHeader counts against it and resets the count at
// each status line, so a redirect's headers do not count against the final reply.
constexpr size_t kMaxHeaderBytes = 1u << 20;

// Both the Engine constructor and HttpClient::create call this, so curl_global_init runs once
// whichever of them comes first.
void globalInitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Compares header names without regard to ASCII case. Sizes are checked first, so std::equal never
// reads past b, and the casts to unsigned char keep tolower defined for bytes above 127.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// RFC 9110 token characters, the only ones allowed in a method or a field name.
bool isToken(std::string_view s) {
    // An empty name is rejected here, since all_of would accept an empty range.
    if (s.empty()) return false;
    // With letters, digits and these symbols allowed, "Content-Type" passes, while "Bad Name"
    // (space) and "X:Y" (colon) fail.
    static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || kExtra.find(c) != std::string_view::npos;
    });
}

// The explicit length 3 is needed: a string_view built from the literal alone would stop at the
// embedded NUL and never search for it.
bool isFieldValue(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// ---- errors -------------------------------------------------------------------------------

const char* describe(HttpError::Code code) {
    // Gives the user-facing text for each code. Unknown, and any unlisted value, falls out of the
    // switch to the generic text below.
    switch (code) {
        case HttpError::Cancelled: return "The request was cancelled.";
        case HttpError::BadURL: return "The URL is malformed.";
        case HttpError::TimedOut: return "The request timed out.";
        case HttpError::UnsupportedURL: return "The URL's scheme is not supported.";
        case HttpError::CannotFindHost: return "The server's name could not be resolved.";
        case HttpError::CannotConnectToHost: return "Could not connect to the server.";
        case HttpError::NetworkConnectionLost: return "The network connection was lost.";
        case HttpError::TooManyRedirects: return "Too many redirects.";
        case HttpError::BadServerResponse: return "The server's reply could not be understood.";
        case HttpError::ResponseTooLarge: return "The server's reply is too large.";
        case HttpError::SecureConnectionFailed: return "A secure connection could not be made.";
        case HttpError::ServerCertificateUntrusted: return "The server's certificate is not trusted.";
        case HttpError::InvalidRequest: return "The request cannot be sent as given.";
        case HttpError::Unknown: break;
    }
    return "The request failed.";
}

// For example, makeError(BadURL, "no host") gives "The URL is malformed. (no host)". The default
// curlCode of -1 means the error did not come from curl, so no "curlCode" entry is added.
ErrorPtr makeError(HttpError::Code code, const std::string& detail = {}, long curlCode = -1) {
    std::string text = describe(code);
    if (!detail.empty()) text += " (" + detail + ")";
    std::map<std::string, std::any> info;
    if (curlCode >= 0) info["curlCode"] = curlCode;
    return Error::make(HttpError::kDomain, code, std::move(text), std::move(info));
}

// Several curl results share one meaning here. Send, receive and HTTP/2 stream failures all become
// NetworkConnectionLost, and every TLS failure except peer verification becomes
// SecureConnectionFailed.
HttpError::Code codeForCurl(CURLcode c) {
    switch (c) {
        case CURLE_URL_MALFORMAT: return HttpError::BadURL;
        case CURLE_UNSUPPORTED_PROTOCOL: return HttpError::UnsupportedURL;
        case CURLE_OPERATION_TIMEDOUT: return HttpError::TimedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return HttpError::CannotFindHost;
        case CURLE_COULDNT_CONNECT: return HttpError::CannotConnectToHost;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: return HttpError::NetworkConnectionLost;
        case CURLE_TOO_MANY_REDIRECTS: return HttpError::TooManyRedirects;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING: return HttpError::BadServerResponse;
        case CURLE_FILESIZE_EXCEEDED: return HttpError::ResponseTooLarge;
        case CURLE_PEER_FAILED_VERIFICATION: return HttpError::ServerCertificateUntrusted;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT: return HttpError::SecureConnectionFailed;
        default: return HttpError::Unknown;
    }
}

// ---- trust store --------------------------------------------------------------------------

std::mutex g_defaultCAMutex;
// Set by setDefaultExtraCAFile and read by defaultExtraCAFile, always under g_defaultCAMutex.
std::string g_defaultCAFile;

// An extra CA file must be a readable file that holds at least one PEM certificate; checked
// per request so the failure is told apart from an untrusted server.
bool checkExtraCAFile(const std::string& path, std::string& failure) {
    // The path must open, stat and be a regular file; the S_ISREG test keeps directories and
    // device files out.
    std::ifstream in(path, std::ios::binary);
    struct stat st {};
    if (!in || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        failure = "extra CA file cannot be read: " + path;
        return false;
    }
    // rfind at position 0 tests for a prefix, so any line that starts with the PEM header is
    // enough; the rest of the file is not checked here.
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("-----BEGIN CERTIFICATE-----", 0) == 0) return true;
    failure = "extra CA file holds no PEM certificate: " + path;
    return false;
}

// The system's CA directory. Naming an extra CA file replaces curl's default bundle file, so
// the system roots then come from this directory (looked up by hash as needed); curl keeps the
// parsed store cached between connections, which an in-memory bundle would not get.
const char* systemCAPath() {
    // Computed once per process: curl's own CA directory if it reports one, else /etc/ssl/certs,
    // kept only if it exists as a directory. Otherwise the result is empty and systemCAPath
    // returns nullptr.
    static const std::string path = [] {
        const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
        std::string p = v && v->capath ? v->capath : "/etc/ssl/certs";
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? p : std::string();
    }();
    return path.empty() ? nullptr : path.c_str();
}

// ---- one transfer ---------------------------------------------------------------------------

class Engine;

// Holds one request's state: the easy handle and header list it owns and frees, the response being
// received, and the done flag that makes delivery happen only once. A caller may cancel it from
// any thread while the engine thread holds it in active_.
class Transfer final : public HttpTask, public std::enable_shared_from_this<Transfer> {
public:
    using Deliver = std::function<void(HttpResult)>;

    explicit Transfer(Deliver deliver) : deliver_(std::move(deliver)) {}
    ~Transfer() override {
        if (easy_) curl_easy_cleanup(easy_);
        if (headerList_) curl_slist_free_all(headerList_);
    }

    bool cancel() override;
    bool isFinished() const override { return done_.load(); }

    // Decides the outcome; only the first call delivers.
    bool finish(HttpResult result) {
        // exchange tests and sets in one step. When a cancel on a caller thread races complete on
        // the engine thread, only one of them delivers, and the other gets false.
        if (done_.exchange(true)) return false;
        deliver_(std::move(result));
        return true;
    }

    // Builds the curl handle; an error means the request cannot be sent.
    ErrorPtr prepare(HttpRequest& request, const HttpClient::Config& config);
    // Called on the engine's thread when curl is done with the handle: true when the
    // request should go once more, on a fresh connection, instead of completing.
    bool retryOnFreshConnection(CURLcode code);
    void complete(CURLcode code);

    // Also serves as the key in the engine's active_ map, so the handle must stay the same for the
    // transfer's whole life.
    CURL* easy() const { return easy_; }

private:
    // These are curl callbacks; `self` is the Transfer passed through WRITEDATA and HEADERDATA.
    // Returning fewer bytes than given makes curl abort the transfer with CURLE_WRITE_ERROR.
    static size_t onBody(char* data, size_t size, size_t count, void* self);
    static size_t onHeader(char* data, size_t size, size_t count, void* self);

    // Called by finish only. It runs on the engine thread, or on the caller's thread when the
    // request never starts or is cancelled.
    Deliver deliver_;
    // Also read by onBody, so a cancelled transfer stops downloading at its next chunk.
    std::atomic<bool> done_{false};
    CURL* easy_ = nullptr;
    curl_slist* headerList_ = nullptr;
    // Holds the request body moved in from the request. It is kept here because CURLOPT_POSTFIELDS
    // points into it rather than copying it.
    std::vector<uint8_t> body_;
    // Non-empty only when the file passed checkExtraCAFile. curl receives its c_str, so it must
    // outlive the handle's use.
    std::string extraCAFile_;
    // Holds the URL in curl's normalized form; CURLOPT_URL points at it.
    std::string url_;
    size_t maxBytes_ = 0;
    // The total timeout in milliseconds. It is kept so that a retry gets only the time that
    // remains.
    long timeoutMs_ = 0;
    bool retried_ = false;
    size_t headerBytes_ = 0;
    // Set when onBody or onHeader refuses data because of a size cap. It lets complete tell a size
    // cutoff apart from other write errors.
    bool tooLarge_ = false;
    HttpResponse response_;
    char errorText_[CURL_ERROR_SIZE] = {};
};

// ---- the worker that drives every asynchronous transfer -----------------------------------

class Engine {
public:
    // Created on first use and never deleted, so no destructor runs during static destruction;
    // shutdown goes through stop instead.
    static Engine& shared() {
        static Engine* engine = new Engine();  // never destroyed: its thread is joined at exit
        return *engine;
    }

    // Once stop has begun, a new transfer is finished at once as cancelled. That finish runs after
    // the lock is released, so deliver never runs under mutex_.
    void submit(std::shared_ptr<Transfer> t) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!stopping_) {
                adds_.push_back(std::move(t));
                wakeLocked();
                return;
            }
        }
        // The process is exiting: nothing is sent any more.
        t->finish({makeError(HttpError::Cancelled, "the process is exiting"), {}});
    }

    // By the time this is called, cancel has already delivered. After stopping_ the request is
    // dropped, because finishAll removes every active handle anyway.
    void withdraw(std::shared_ptr<Transfer> t) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        removals_.push_back(std::move(t));
        wakeLocked();
    }

    // At exit, before OpenSSL's own exit handler frees what its connections use: every
    // transfer still in flight ends as cancelled, the connections close and the thread ends.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            // Both steps happen under the lock, so the engine thread, once woken, sees stopping_
            // already set.
            wakeLocked();
            stopping_ = true;
        }
        // A thread may not join itself, so an exit that runs on the engine thread skips the join.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

private:
    Engine() {
        globalInitOnce();
        // One multi handle serves the whole process, so every client shares its connection pool
        // and kept-alive connections.
        multi_ = curl_multi_init();
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerHost);
        // The thread starts in the constructor body, after every member, including mutex_ and cv_,
        // has been constructed.
        thread_ = std::thread([this] { run(); });
        // curl set OpenSSL up, with its exit handler: the engine stops before it runs.
        ProcessExit::addEngineStop([this] { stop(); });
        ProcessExit::armAfterLibraryInit();
    }

    // Under mutex_ and before stopping_: the multi handle lives until the thread ends.
    void wakeLocked() {
        // Both wake-ups are needed. run waits on cv_ when nothing is active and in curl_multi_poll
        // otherwise, and only curl_multi_wakeup interrupts the poll.
        cv_.notify_one();
        curl_multi_wakeup(multi_);
    }

    // The end of the engine's thread: what is in flight or waiting is cancelled.
    void finishAll() {
        // Pending removals are dropped, because cancel already finished those transfers. Every
        // other transfer is finished only after the multi handle is cleaned up, with no lock held.
        std::vector<std::shared_ptr<Transfer>> left;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            left.swap(adds_);
            removals_.clear();
        }
        for (auto& [easy, t] : active_) {
            curl_multi_remove_handle(multi_, easy);
            left.push_back(std::move(t));
        }
        active_.clear();
        curl_multi_cleanup(multi_);
        for (auto& t : left) t->finish({makeError(HttpError::Cancelled, "the process is exiting"), {}});
    }

    // Under the lock, the loop sleeps only when nothing is active, then takes the queued adds and
    // removals. Outside the lock it applies removals before adds, runs curl, and handles each
    // handle curl has finished. While anything is active it polls for up to one second, or until
    // wakeLocked interrupts it.
    void run() {
        std::vector<std::shared_ptr<Transfer>> adds, removals;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (active_.empty())
                    cv_.wait(lock, [&] { return !adds_.empty() || !removals_.empty() || stopping_; });
                // Checked after the wait, so stop ends the loop even while transfers are active;
                // finishAll then cancels them.
                if (stopping_) break;
                adds.swap(adds_);
                removals.swap(removals_);
            }
            // A transfer cancelled after it was added leaves active_ here. One cancelled before it
            // was added is not found here and is skipped by the isFinished check below.
            for (auto& t : removals) {
                auto it = active_.find(t->easy());
                if (it != active_.end()) {
                    curl_multi_remove_handle(multi_, t->easy());
                    active_.erase(it);
                }
            }
            removals.clear();
            for (auto& t : adds) {
                if (t->isFinished()) continue;  // cancelled before it started
                CURLMcode rc = curl_multi_add_handle(multi_, t->easy());
                if (rc != CURLM_OK) {
                    // A transfer whose add fails is finished and never enters active_, so the
                    // engine keeps no reference to it.
                    t->finish({makeError(HttpError::Unknown, curl_multi_strerror(rc)), {}});
                    continue;
                }
                active_.emplace(t->easy(), t);
            }
            adds.clear();

            int running = 0;
            CURLMcode rc = curl_multi_perform(multi_, &running);
            if (rc != CURLM_OK) RVLogError("Rova-Network", "http: curl_multi_perform: %s", curl_multi_strerror(rc));
            int left = 0;
            // Each handle is taken out of the multi handle first, because it must be removed
            // before it can be added again for a retry.
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURL* easy = msg->easy_handle;
                CURLcode result = msg->data.result;
                auto it = active_.find(easy);
                curl_multi_remove_handle(multi_, easy);
                // A handle that is not in active_ has nothing left to deliver.
                if (it == active_.end()) continue;
                auto t = std::move(it->second);
                active_.erase(it);
                // A retry puts the same easy handle, with its updated options, back under the same
                // key. If the re-add fails, the transfer completes with the original curl result.
                if (t->retryOnFreshConnection(result) && curl_multi_add_handle(multi_, easy) == CURLM_OK) {
                    active_.emplace(easy, std::move(t));
                    continue;
                }
                // complete delivers nothing for a transfer that cancel has already finished.
                t->complete(result);
            }
            if (!active_.empty()) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        finishAll();
    }

    CURLM* multi_ = nullptr;
    std::thread thread_;
    bool stopping_ = false;  // mutex_
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<Transfer>> adds_, removals_;
    // Holds a strong reference for each handle curl is running, so the Transfer outlives any
    // callback curl may still make.
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // engine thread only
};

// Returns false when the transfer has already been finished. A transfer still waiting in the
// engine's add queue is finished here and later skipped through isFinished.
bool Transfer::cancel() {
    if (!finish({makeError(HttpError::Cancelled), {}})) return false;
    if (easy_) Engine::shared().withdraw(shared_from_this());
    return true;
}

size_t Transfer::onBody(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t n = size * count;
    // Returning 0 makes curl abort with a write error, and complete then finds the transfer
    // finished and delivers nothing.
    if (t->done_.load(std::memory_order_relaxed)) return 0;  // cancelled: stop reading
    // Checked before appending, so the body never exceeds maxBytes_. With a cap of 100 and 90
    // bytes held, a 20-byte chunk is refused whole, and complete reports ResponseTooLarge.
    if (t->response_.body.size() + n > t->maxBytes_) {
        t->tooLarge_ = true;
        return 0;
    }
    t->response_.body.insert(t->response_.body.end(), data, data + n);
    return n;
}

// curl calls this once for each header line, including every status line and the blank line that
// ends each block.
size_t Transfer::onHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Headers from a 100 Continue or from a redirect are dropped, so the response keeps only the
    // final reply's fields.
    if (line.substr(0, 5) == "HTTP/") {  // a new reply (interim, redirect or final) starts
        t->response_.headers.clear();
        t->headerBytes_ = 0;
        return n;
    }
    t->headerBytes_ += n;
    // Only field lines are counted. Once they pass the cap, the transfer is aborted and reported
    // as ResponseTooLarge.
    if (t->headerBytes_ > kMaxHeaderBytes) {
        t->tooLarge_ = true;
        return 0;
    }
    size_t colon = line.find(':');
    // Blank lines, lines without a colon and lines that start with a colon are accepted but not
    // stored.
    if (line.empty() || colon == std::string_view::npos || colon == 0) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // For example, "Content-Length:  42 \r\n" is stored as ("Content-Length", "42"). Names keep
    // their case, and repeated fields are kept in order.
    t->response_.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return n;
}

// Every error is returned before the handle is configured, and start then finishes the transfer
// without submitting it. Note that this moves the request body out of `request`.
ErrorPtr Transfer::prepare(HttpRequest& request, const HttpClient::Config& config) {
    // Requiring tokens and rejecting CR, LF and NUL in values keeps caller data from adding header
    // lines of its own.
    if (!isToken(request.method)) return makeError(HttpError::InvalidRequest, "method is not a token");
    for (const auto& [name, value] : request.headers) {
        if (!isToken(name)) return makeError(HttpError::InvalidRequest, "header field name is not a token");
        if (!isFieldValue(value)) return makeError(HttpError::InvalidRequest, "header field value holds CR, LF or NUL");
    }

    // Parse first, so a bad URL is told apart from one with a scheme we do not speak.
    std::string scheme;
    {
        CURLU* u = curl_url();
        if (!u) return makeError(HttpError::Unknown, "out of memory");
        CURLUcode rc = curl_url_set(u, CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
        char* part = nullptr;
        if (rc == CURLUE_OK && curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
            scheme = part;
            curl_free(part);
        }
        char* host = nullptr;
        bool hasHost = rc == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
        if (host) curl_free(host);
        char* full = nullptr;
        // The URL is read back in curl's normalized form, and that string, not the caller's, is
        // the one sent.
        if (rc == CURLUE_OK && curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
            url_ = full;
            curl_free(full);
        }
        curl_url_cleanup(u);
        if (rc != CURLUE_OK) return makeError(HttpError::BadURL, curl_url_strerror(rc));
        std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
        if (scheme != "http" && scheme != "https") return makeError(HttpError::UnsupportedURL, "scheme " + scheme);
        if (!hasHost || url_.empty()) return makeError(HttpError::BadURL, "no host");
    }

    // A per-client CA file takes precedence over the process default. A bad CA file fails only
    // https requests; plain http goes ahead without it.
    const std::string caPath = config.extraCAFile.empty() ? HttpClient::defaultExtraCAFile() : config.extraCAFile;
    if (!caPath.empty()) {
        std::string failure;
        if (checkExtraCAFile(caPath, failure))
            extraCAFile_ = caPath;
        else if (scheme == "https")
            return makeError(HttpError::SecureConnectionFailed, failure);
    }

    easy_ = curl_easy_init();
    if (!easy_) return makeError(HttpError::Unknown, "out of memory");
    maxBytes_ = config.maxResponseBytes;
    body_ = std::move(request.body);

    // The lookup goes through httpHeaderValue, so "expect" counts the same as "Expect".
    auto has = [&](std::string_view name) { return httpHeaderValue(request.headers, name).has_value(); };
    for (const auto& [name, value] : request.headers) {
        // "Name;" is curl's way to send a field with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        headerList_ = curl_slist_append(headerList_, line.c_str());
    }
    // An "Expect:" with no value stops curl from adding its own Expect: 100-continue; a caller's
    // own Expect header is sent as given.
    if (!has("Expect")) headerList_ = curl_slist_append(headerList_, "Expect:");

    CURL* e = easy_;
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // An https request may redirect only to https, so a redirect cannot downgrade it to plain
    // http.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Keeps curl from using signals for timeouts, which matters in a multithreaded process.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // An empty proxy string turns proxies off, including any set in environment variables.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    // An empty string offers every encoding curl supports and has it decode the body, so maxBytes_
    // counts decoded bytes.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // With an extra CA file, curl uses that file as its bundle and finds the system roots through
    // the directory that systemCAPath returns.
    if (!extraCAFile_.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, extraCAFile_.c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, systemCAPath());
    }
    // A zero or negative timeout falls back to kDefaultTimeout. For example, 30 s is stored as
    // 30000 ms.
    auto timeout = request.timeout.count() > 0 ? request.timeout : HttpRequest::kDefaultTimeout;
    timeoutMs_ = static_cast<long>(timeout.count());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs_);
    // Only a positive connect timeout is set; otherwise curl's own default applies.
    if (request.connectTimeout.count() > 0)
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
    if (!config.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, config.userAgent.c_str());
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(config.maxResponseBytes));

    // HEAD asks for no body, and a GET without a body is a plain GET. POST, or any method with a
    // body, sends body_ and names non-POST methods as custom ones, so a GET with a body takes this
    // path. Any other method without a body, such as DELETE, is sent as a custom request.
    const std::string& m = request.method;
    if (m == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m == "GET" && body_.empty()) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (m == "POST" || !body_.empty()) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        // An empty string is passed rather than a null pointer, so an empty POST still sends a
        // zero-length body.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.empty() ? "" : reinterpret_cast<const char*>(body_.data()));
        // curl would label the body as a form; send no type unless the caller gave one.
        if (!has("Content-Type")) headerList_ = curl_slist_append(headerList_, "Content-Type:");
        if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    // Set after every append above, including the empty Content-Type, so curl sends the complete
    // list; the Transfer keeps ownership of it.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    // A raw pointer is enough here, because active_ holds the transfer for as long as curl may
    // call back.
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText_);
    return nullptr;
}

bool Transfer::retryOnFreshConnection(CURLcode code) {
    // A server may close an idle kept-alive connection just as a request goes out on it.
    // When that is how the request failed (a reused connection, nothing received), it goes
    // once more on a new connection within what is left of its time, as browsers do.
    if (retried_ || isFinished()) return false;
    // Only failures that happen before any reply fit the case of a stale connection; timeouts and
    // TLS failures are never retried.
    if (code != CURLE_SEND_ERROR && code != CURLE_RECV_ERROR && code != CURLE_GOT_NOTHING) return false;
    long connects = -1, headerBytes = -1;
    curl_off_t elapsedUs = 0;
    curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_getinfo(easy_, CURLINFO_HEADER_SIZE, &headerBytes);
    curl_easy_getinfo(easy_, CURLINFO_TOTAL_TIME_T, &elapsedUs);
    // NUM_CONNECTS of 0 means the attempt reused a connection. Any header or body bytes mean the
    // server answered, so sending again could repeat a request it had already acted on.
    if (connects != 0 || headerBytes != 0 || !response_.body.empty()) return false;
    // TOTAL_TIME_T is in microseconds. A 30000 ms timeout with 1200 ms spent leaves 28800 ms for
    // the second attempt.
    long left = timeoutMs_ - static_cast<long>(elapsedUs / 1000);
    if (left <= 0) return false;
    retried_ = true;
    // Clears everything the failed attempt left behind, so none of it reaches the final result.
    response_ = HttpResponse{};
    headerBytes_ = 0;
    errorText_[0] = '\0';
    // Forces a new connection, so the retry cannot land on the same stale one.
    curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, left);
    return true;
}

void Transfer::complete(CURLcode code) {
    if (isFinished()) return;
    HttpResult result;
    if (code == CURLE_OK) {
        // Read only on success; after a chain of redirects it is the last reply's status code.
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &response_.status);
        result.response = std::move(response_);
    } else {
        HttpError::Code mapped = codeForCurl(code);
        // A write error caused by a size cap is reported as ResponseTooLarge rather than as an
        // unknown failure.
        if (tooLarge_ && code == CURLE_WRITE_ERROR) mapped = HttpError::ResponseTooLarge;
        // curl's specific message from the error buffer is preferred over its generic text for the
        // code.
        std::string detail = errorText_[0] ? std::string(errorText_) : std::string(curl_easy_strerror(code));
        result.error = makeError(mapped, detail, static_cast<long>(code));
    }
    finish(std::move(result));
}

// Starts a transfer, or finishes it at once with the error that keeps it from starting.
std::shared_ptr<Transfer> start(HttpRequest request, const HttpClient::Config& config, Transfer::Deliver deliver) {
    auto t = std::make_shared<Transfer>(std::move(deliver));
    // When prepare fails, the transfer is finished here on the caller's thread and still returned,
    // as a task that is already finished.
    if (ErrorPtr error = t->prepare(request, config)) {
        t->finish({std::move(error), {}});
        return t;
    }
    Engine::shared().submit(t);
    return t;
}

}  // namespace

// Names are compared case-insensitively. When a field repeats, only the first value is returned.
std::optional<std::string> httpHeaderValue(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (equalsIgnoringCase(k, name)) return v;
    return std::nullopt;
}

HttpRequest HttpRequest::get(std::string url, HttpHeaders headers) {
    HttpRequest r;
    r.url = std::move(url);
    r.headers = std::move(headers);
    return r;
}

HttpRequest HttpRequest::post(std::string url, std::vector<uint8_t> body, HttpHeaders headers) {
    HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

// Keeps the Config as a shared, immutable copy, which prepare reads for each request.
HttpClient::HttpClient(Config config) : config_(std::make_shared<const Config>(std::move(config))) {}
HttpClient::~HttpClient() = default;

std::shared_ptr<HttpClient> HttpClient::create(Config config) {
    globalInitOnce();
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(config)));
}

// Creates one client with the default Config on the first call; C++ makes this static
// initialization thread-safe.
std::shared_ptr<HttpClient> HttpClient::shared() {
    static std::shared_ptr<HttpClient> client = create();
    return client;
}

// An empty path clears the override, and defaultExtraCAFile then falls back to the settings
// record.
void HttpClient::setDefaultExtraCAFile(std::string path) {
    std::lock_guard<std::mutex> lock(g_defaultCAMutex);
    g_defaultCAFile = std::move(path);
}

std::string HttpClient::defaultExtraCAFile() {
    {
        std::lock_guard<std::mutex> lock(g_defaultCAMutex);
        if (!g_defaultCAFile.empty()) return g_defaultCAFile;
    }
    // Otherwise the application's settings record names it (tests add their CA there).
    return Settings::current().extraCAFile;
}

HttpResult HttpClient::perform(HttpRequest request) {
    auto promise = std::make_shared<std::promise<HttpResult>>();
    auto future = promise->get_future();
    // Delivered on the engine's thread (or here, for a request that cannot start).
    start(std::move(request), *config_, [promise](HttpResult r) { promise->set_value(std::move(r)); });
    return future.get();
}

HttpResult HttpClient::get(std::string url, HttpHeaders headers, std::chrono::milliseconds timeout) {
    HttpRequest r = HttpRequest::get(std::move(url), std::move(headers));
    r.timeout = timeout;
    return perform(std::move(r));
}

HttpResult HttpClient::post(std::string url, std::vector<uint8_t> body, HttpHeaders headers,
                            std::chrono::milliseconds timeout) {
    HttpRequest r = HttpRequest::post(std::move(url), std::move(body), std::move(headers));
    r.timeout = timeout;
    return perform(std::move(r));
}

// The result is always posted to the queue (the global queue when none is given), never run on the
// engine thread. A null completion is still queued but does nothing.
HttpTaskPtr HttpClient::performAsync(HttpRequest request, Completion completion, DispatchQueuePtr queue) {
    if (!queue) queue = DispatchQueue::global();
    auto deliver = [queue, completion = std::move(completion)](HttpResult r) {
        queue->async([completion, r = std::move(r)]() mutable {
            if (completion) completion(std::move(r));
        });
    };
    return start(std::move(request), *config_, std::move(deliver));
}

HttpTaskPtr HttpClient::getAsync(std::string url, HttpHeaders headers, Completion completion, DispatchQueuePtr queue,
                                 std::chrono::milliseconds timeout) {
    HttpRequest r = HttpRequest::get(std::move(url), std::move(headers));
    r.timeout = timeout;
    return performAsync(std::move(r), std::move(completion), std::move(queue));
}

HttpTaskPtr HttpClient::postAsync(std::string url, std::vector<uint8_t> body, HttpHeaders headers,
                                  Completion completion, DispatchQueuePtr queue, std::chrono::milliseconds timeout) {
    HttpRequest r = HttpRequest::post(std::move(url), std::move(body), std::move(headers));
    r.timeout = timeout;
    return performAsync(std::move(r), std::move(completion), std::move(queue));
}

}  // namespace platform
