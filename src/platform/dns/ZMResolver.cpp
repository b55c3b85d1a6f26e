/*
 * Resolves names either through the system resolver with a deadline or by querying one DNS server
 * directly with c-ares. It also reads nameservers from resolv.conf text. The system path runs a
 * reference-counted GaiJob on glibc's getaddrinfo_a helpers, or on a detached thread in sanitizer
 * builds, and waits on a condition variable for at most the budget. The server path opens a c-ares
 * channel per query, sends A and/or AAAA queries and drives them with poll until they answer or
 * the budget runs out. Both paths return deduplicated records with A first; only server answers
 * carry real TTLs.
 */
#include "platform/dns/ZMResolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/dns/ZMIP.h"
#include <tidecast/platform/foundation/Settings.h>
#include "platform/runtime/Log.h"
#include "platform/runtime/LogTags.h"

namespace {

// Caps the records of one lookup and sizes the c-ares TTL arrays.
constexpr int kMaxAddresses = 64;

// Linear search keeps the first occurrence and the input order; the lists stay at most 64 long.
void appendUnique(std::vector<ZMRecord>& out, ZMRecord r) {
    for (auto& o : out) {
        if (o.value == r.value) return;
    }
    out.push_back(std::move(r));
}

// ---- getaddrinfo with a deadline ------------------------------------------------------
//
// glibc runs getaddrinfo_a requests on its own helper threads. A request that outlives our
// deadline cannot always be cancelled; it then keeps the job alive and frees it when it
// completes (the completion holds the second reference).
//
// ThreadSanitizer cannot follow glibc's internal helper threads (they crash in its
// allocator), so sanitizer builds run the same blocking lookup on a thread it can see.
#if defined(__SANITIZE_THREAD__)
#define ZM_LOOKUP_ON_OWN_THREAD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZM_LOOKUP_ON_OWN_THREAD 1
#endif
#endif

// Heap-allocated because it can outlive gaiLookup(). One reference belongs to the waiter and one
// to the completion, and whichever releases last frees the result list and the job.
struct GaiJob {
    gaicb cb{};
    addrinfo hints{};
    std::string name;
    std::atomic<int> refs{2};
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int rc = EAI_SYSTEM;
    addrinfo* result = nullptr;

    // fetch_sub returns the previous count, so 1 means this was the last reference.
    void release() {
        if (refs.fetch_sub(1) == 1) {
            if (result) freeaddrinfo(result);
            delete this;
        }
    }
    // The state is written under the mutex before the notify so the waiter's predicate sees it.
    // release() comes last because it may delete the job.
    void finish(int code, addrinfo* res) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            rc = code;
            result = res;
            done = true;
        }
        cv.notify_all();
        release();
    }
#ifndef ZM_LOOKUP_ON_OWN_THREAD
    // Runs on a glibc helper thread through SIGEV_THREAD; gai_error gives the request's final
    // status.
    static void completed(sigval v) {
        auto* job = static_cast<GaiJob*>(v.sival_ptr);
        job->finish(gai_error(&job->cb), job->cb.ar_result);
    }
#endif
    // Starts the lookup; false when it could not start (then nobody else holds the job).
    bool start() {
#ifdef ZM_LOOKUP_ON_OWN_THREAD
        // The detached thread holds the completion's reference, so gaiLookup() can return at its
        // deadline while the lookup keeps running.
        std::thread([this] {
            addrinfo* res = nullptr;
            int code = getaddrinfo(name.c_str(), nullptr, &hints, &res);
            finish(code, res);
        }).detach();
        return true;
#else
        // The request points into the job's own name and hints, which live as long as the job.
        cb.ar_name = name.c_str();
        cb.ar_request = &hints;
        sigevent sev{};
        sev.sigev_notify = SIGEV_THREAD;
        sev.sigev_value.sival_ptr = this;
        sev.sigev_notify_function = &GaiJob::completed;
        gaicb* list[1] = {&cb};
        // On a start failure no completion will run, and the caller drops both references.
        if (int code = getaddrinfo_a(GAI_NOWAIT, list, 1, &sev); code != 0) {
            RVLogWarn(kRVLogTagNetwork, "system resolver: cannot start a lookup (%s)", gai_strerror(code));
            return false;
        }
        return true;
#endif
    }
    // After the deadline: true when the lookup will never complete (so no completion will
    // release the job), false when it is running or done and its completion will come.
    bool cancel() {
#ifdef ZM_LOOKUP_ON_OWN_THREAD
        return false;
#else
        // EAI_CANCELED means the request was removed before running; any other result means its
        // completion ran or will run.
        return gai_cancel(&cb) == EAI_CANCELED;
#endif
    }
};

std::vector<ZMRecord> gaiLookup(const std::string& name, int family, std::chrono::milliseconds budget) {
    auto* job = new GaiJob();
    job->name = name;
    job->hints.ai_family = family;
    job->hints.ai_socktype = SOCK_STREAM;  // one entry per address
    if (!job->start()) {
        // The second release frees the job.
        job->release();
        job->release();
        return {};
    }
    bool done;
    {
        std::unique_lock<std::mutex> lock(job->mutex);
        // The predicate guards against spurious wakeups; wait_for returns its value at the
        // deadline.
        done = job->cv.wait_for(lock, budget, [&] { return job->done; });
    }
    if (!done) {
        // When cancellation succeeded, the completion's reference is dropped here as well.
        // Otherwise the late completion releases it and frees the result.
        if (job->cancel()) job->release();  // it never ran: no completion will come
        job->release();
        RVLogDebug(kRVLogTagNetwork, "system resolver: %s timed out", name);
        return {};
    }
    std::vector<ZMRecord> out;
    // done was seen under the mutex after finish() wrote rc and result, and the waiter's reference
    // keeps the job alive.
    if (job->rc == 0) {
        // getaddrinfo gives no TTL, so these records carry 0.
        for (addrinfo* ai = job->result; ai && out.size() < kMaxAddresses; ai = ai->ai_next) {
            char buf[INET6_ADDRSTRLEN] = {};
            if (ai->ai_family == AF_INET) {
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
                appendUnique(out, {buf, ZMRecord::A, 0});
            } else if (ai->ai_family == AF_INET6) {
                inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
                appendUnique(out, {buf, ZMRecord::AAAA, 0});
            }
        }
    }
    job->release();
    return out;
}

// ---- c-ares against one server --------------------------------------------------------

struct AresQuery {
    // Cleared by aresAnswer(); set before sending only for the families the network wants.
    bool pending = true;
    uint16_t type = ZMRecord::A;
    int status = ARES_SUCCESS;
    std::vector<ZMRecord> records;
};

// Runs on the querying thread from ares_process_fd or ares_cancel. pending is cleared before any
// parsing so a failed query still ends the wait loop.
void aresAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
    auto* q = static_cast<AresQuery*>(arg);
    q->pending = false;
    q->status = status;
    if (status != ARES_SUCCESS || !abuf) return;
    char buf[INET6_ADDRSTRLEN] = {};
    if (q->type == ZMRecord::A) {
        // n goes in as the array's capacity and comes back as the number of addresses parsed.
        ares_addrttl ttls[kMaxAddresses];
        int n = kMaxAddresses;
        if (ares_parse_a_reply(abuf, alen, nullptr, ttls, &n) != ARES_SUCCESS) return;
        for (int i = 0; i < n; ++i) {
            inet_ntop(AF_INET, &ttls[i].ipaddr, buf, sizeof buf);
            // A negative TTL is clamped to 0.
            appendUnique(q->records, {buf, ZMRecord::A, static_cast<uint32_t>(std::max(0, ttls[i].ttl))});
        }
    } else {
        ares_addr6ttl ttls[kMaxAddresses];
        int n = kMaxAddresses;
        if (ares_parse_aaaa_reply(abuf, alen, nullptr, ttls, &n) != ARES_SUCCESS) return;
        for (int i = 0; i < n; ++i) {
            inet_ntop(AF_INET6, &ttls[i].ip6addr, buf, sizeof buf);
            appendUnique(q->records, {buf, ZMRecord::AAAA, static_cast<uint32_t>(std::max(0, ttls[i].ttl))});
        }
    }
}

// ares_library_init runs once per process, even with concurrent first queries.
void aresLibraryInit() {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

}  // namespace

std::shared_ptr<ZMResolver> ZMResolver::systemResolver() { return systemResolver(Options{}); }

std::shared_ptr<ZMResolver> ZMResolver::systemResolver(Options options) {
    std::shared_ptr<ZMResolver> r(new ZMResolver());
    r->system_ = true;
    r->options_ = options;
    return r;
}

std::shared_ptr<ZMResolver> ZMResolver::create(const std::string& address, uint16_t port) {
    return create(address, port, Options{});
}

std::shared_ptr<ZMResolver> ZMResolver::create(const std::string& address, uint16_t port, Options options) {
    std::shared_ptr<ZMResolver> r(new ZMResolver());
    r->options_ = options;
    r->port_ = port;
    std::string a = address;
    if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
    r->address_ = a;
    // family_ is assigned only for a nonzero port and a parsable address; otherwise the error is
    // logged and the object is still returned.
    if (port != 0 && inet_pton(AF_INET, a.c_str(), r->addr_) == 1) {
        r->family_ = AF_INET;
    } else if (port != 0 && a.find('%') == std::string::npos && inet_pton(AF_INET6, a.c_str(), r->addr_) == 1) {
        r->family_ = AF_INET6;
    } else {
        RVLogError(kRVLogTagNetwork, "dns resolver: \"%s\" port %d is no usable server address; it will answer nothing", address,
                   static_cast<int>(port));
    }
    return r;
}

std::shared_ptr<ZMResolver> ZMResolver::fixedServer() {
    auto settings = platform::Settings::current();
    // No configured server gives nullptr, which ZMDnsManager::create() drops.
    if (settings.dnsServerAddress.empty()) return nullptr;
    return create(settings.dnsServerAddress, settings.dnsServerPort);
}

std::chrono::milliseconds ZMResolver::budget() const {
    // A timeout of 2000 ms with 3 tries gives 6000 ms; zero or negative values count as 1 ms and 1
    // try.
    auto t = std::max(options_.timeout, std::chrono::milliseconds(1));
    return t * std::max(1, options_.tries);
}

std::vector<ZMRecord> ZMResolver::query(const std::string& domain, const ZMNetworkInfo& network) {
    if (!isValid() || !ZMResolverProtocol::isQueryableName(domain)) return {};
    // Auto is replaced by a concrete stack once, before choosing the path.
    ZMNetworkInfo net = network.resolved();
    return system_ ? querySystem(domain, net) : queryServer(domain, net);
}

std::vector<ZMRecord> ZMResolver::querySystem(const std::string& domain, const ZMNetworkInfo& network) const {
    // Both families wanted gives AF_UNSPEC; otherwise only the one family.
    int family = network.wantsIPv4() && network.wantsIPv6() ? AF_UNSPEC : network.wantsIPv4() ? AF_INET : AF_INET6;
    auto records = gaiLookup(domain, family, budget());
    // Moves A records ahead of AAAA ones while keeping the order within each group.
    std::stable_partition(records.begin(), records.end(), [](const ZMRecord& r) { return r.type == ZMRecord::A; });
    return records;
}

std::vector<ZMRecord> ZMResolver::queryServer(const std::string& domain, const ZMNetworkInfo& network) const {
    aresLibraryInit();
    ares_options opts{};
    // NOSEARCH queries the name as given, without search domains, and NOALIASES ignores
    // HOSTALIASES; zero domains clears any configured list.
    opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
    // ARES_OPT_TIMEOUTMS makes this value milliseconds.
    opts.timeout = static_cast<int>(std::max(options_.timeout, std::chrono::milliseconds(1)).count());
    opts.tries = std::max(1, options_.tries);
    opts.ndomains = 0;
    opts.domains = nullptr;
    int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_DOMAINS;
    ares_channel channel = nullptr;
    // A fresh channel per query; it is destroyed before every return after this point.
    if (int rc = ares_init_options(&channel, &opts, mask); rc != ARES_SUCCESS) {
        RVLogWarn(kRVLogTagNetwork, "dns resolver: c-ares init failed (%s)", ares_strerror(rc));
        return {};
    }
    ares_addr_port_node server{};
    server.family = family_;
    // Copies 4 bytes of addr_ for IPv4 and 16 for IPv6.
    std::memcpy(family_ == AF_INET ? static_cast<void*>(&server.addr.addr4) : static_cast<void*>(&server.addr.addr6),
                addr_, family_ == AF_INET ? 4 : 16);
    // The same port serves UDP and TCP, so a retry over TCP reaches the same server.
    server.udp_port = port_;
    server.tcp_port = port_;
    if (int rc = ares_set_servers_ports(channel, &server); rc != ARES_SUCCESS) {
        RVLogWarn(kRVLogTagNetwork, "dns resolver: cannot set the server (%s)", ares_strerror(rc));
        ares_destroy(channel);
        return {};
    }

    // Both structs live on this stack frame and are handed to the callbacks; the loop and
    // ares_destroy finish with them before they go out of scope.
    AresQuery a, aaaa;
    a.type = ZMRecord::A;
    aaaa.type = ZMRecord::AAAA;
    // An unwanted family is never sent, and its status stays ARES_SUCCESS for the log line below.
    a.pending = network.wantsIPv4();
    aaaa.pending = network.wantsIPv6();
    if (a.pending) ares_query(channel, domain.c_str(), 1 /* IN */, ZMRecord::A, aresAnswer, &a);
    if (aaaa.pending) ares_query(channel, domain.c_str(), 1 /* IN */, ZMRecord::AAAA, aresAnswer, &aaaa);

    // The overall deadline is separate from c-ares's own per-try timeouts.
    const auto deadline = std::chrono::steady_clock::now() + budget();
    while (a.pending || aaaa.pending) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ares_cancel(channel);  // runs the pending callbacks with ARES_ECANCELLED
            break;
        }
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        nfds_t n = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short ev = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
            if (ev) fds[n++] = {socks[i], ev, 0};
        }
        // With 2500 ms left, maxtv is 2 s and 500000 µs; ares_timeout returns the smaller of that
        // and c-ares's next due timeout.
        timeval maxtv{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>((left.count() % 1000) * 1000)};
        timeval tv{};
        timeval* t = ares_timeout(channel, &maxtv, &tv);
        // Microseconds are rounded up so poll does not wake before a c-ares timeout is due; 1500
        // µs gives 2 ms.
        int waitMs = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
        int ready = ::poll(fds, n, waitMs);
        // After a poll timeout or error, processing with no sockets lets c-ares expire tries and
        // send retries.
        if (ready <= 0) {
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts and retries
            continue;
        }
        for (nfds_t i = 0; i < n; ++i) {
            // Errors and hangups are reported as readable so c-ares sees the failure on its next
            // read.
            ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
            ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
            if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
        }
    }
    ares_destroy(channel);

    // A records come first, then each AAAA address not already present.
    std::vector<ZMRecord> out = std::move(a.records);
    for (auto& r : aaaa.records) appendUnique(out, std::move(r));
    if (out.empty()) {
        RVLogDebug(kRVLogTagNetwork, "dns resolver %s: no address for %s (%s / %s)", address_, domain, ares_strerror(a.status),
                   ares_strerror(aaaa.status));
    }
    return out;
}

// Only "nameserver <IP literal>" lines are kept, in file order; other keys and non-literal values
// are skipped, while a zoned IPv6 address gets through.
std::vector<std::string> ZMResolver::parseResolvConf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key, value;
        if (!(words >> key) || key != "nameserver" || !(words >> value)) continue;
        if (ZMIP::isIPLiteral(value)) out.push_back(value);
    }
    return out;
}

// A missing or unreadable file gives an empty list.
std::vector<std::string> ZMResolver::systemDnsServers(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return parseResolvConf(ss.str());
}

// The first nameserver listed, or nullopt when none is usable.
std::optional<std::string> ZMResolver::systemDnsServer() {
    auto all = systemDnsServers();
    if (all.empty()) return std::nullopt;
    return all.front();
}
