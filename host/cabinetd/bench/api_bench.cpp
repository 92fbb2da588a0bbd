// API open to the controller's "accepted": the service in-process against a
// controller stand-in that answers at once, so what is timed is cabinetd's
// own share (HTTP, the cabinet's thread, the line, the journal commit).
#include "service.h"

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Speaks the controller's side of the line: a state line every 200 ms,
// heartbeats acknowledged, every open admitted with its event and ack, and
// optionally a stream of door events at a given rate.
class InstantController {
public:
    explicit InstantController(unsigned events_per_second = 0)
            : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}),
              events_per_second_(events_per_second) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    ~InstantController() {
        stop_ = true;
        thread_.join();
    }
    unsigned short port() const { return port_; }

private:
    static constexpr const char *kSession = "BENCH00000000000-0000000000000001";
    std::uint64_t uptime() const {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start_)
                                              .count()) +
            10;
    }
    std::string state() const {
        return fmt::format(
                   R"({{"type":"state","protocol":1,"platform":"bench","session_id":"{}","uptime_ms":{},"event_seq":{},"state":"idle","active_door":0,"output_mask":0,"door_closed_mask":255,"latch_locked_mask":255,"inputs_valid":true,"power_ok":true,"heartbeat_ok":true,"driver_ready":true,"fault":"none"}})",
                   kSession, uptime(), seq_) +
            "\n";
    }
    // An event or an ack: the same fields, in the same order.
    std::string line(const char *type, const std::string &code, const std::string &rid = "",
                     unsigned door = 4) const {
        return fmt::format(
                   R"({{"type":"{}","session_id":"{}","event_seq":{},"uptime_ms":{},"code":"{}","request_id":"{}","door_id":{}}})",
                   type, kSession, seq_, uptime(), code, rid, door) +
            "\n";
    }
    void serve() {
        tcp::socket s(io_);
        acceptor_.accept(s);
        s.set_option(tcp::no_delay(true));
        s.non_blocking(true);
        std::string in;
        auto next_state = std::chrono::steady_clock::now();
        auto next_event = next_state;
        char buf[4096];
        while (!stop_) {
            std::string out;
            const auto now = std::chrono::steady_clock::now();
            if (now >= next_state) {
                out += state();
                next_state += std::chrono::milliseconds(200);
            }
            while (events_per_second_ && now >= next_event) {
                ++seq_;
                out += line("event", seq_ % 2 ? "door_open" : "door_closed");
                next_event += std::chrono::microseconds(1000000 / events_per_second_);
            }
            boost::system::error_code ec;
            const auto n = s.read_some(net::buffer(buf), ec);
            if (ec && ec != net::error::would_block) return;
            in.append(buf, n);
            for (auto nl = in.find('\n'); nl != std::string::npos; nl = in.find('\n')) {
                auto j = nlohmann::json::parse(in.substr(0, nl), nullptr, false);
                in.erase(0, nl + 1);
                if (!j.is_object()) continue;
                const auto type = j.value("type", "");
                if (type == "heartbeat") out += line("ack", "heartbeat_ok", "", 0);
                else if (type == "state") out += state();
                else if (type == "open") {
                    const auto rid = j.value("request_id", "");
                    const auto door = j.value("door_id", 0u);
                    ++seq_;
                    out += line("event", "open_accepted", rid, door) +
                        line("ack", "accepted", rid, door);
                }
            }
            if (!out.empty()) {
                s.non_blocking(false);
                net::write(s, net::buffer(out), ec);
                s.non_blocking(true);
                if (ec) return;
            } else if (n == 0) {
                pollfd p{s.native_handle(), POLLIN, 0};
                ::poll(&p, 1, 1); // the next line, or the next thing to send
            }
        }
    }

    net::io_context io_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    unsigned events_per_second_ = 0;
    std::uint64_t seq_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

namespace fs = std::filesystem;

// A fresh directory of the benchmark's own, for its journal and tokens.
fs::path bench_dir(const char *name) {
    return fs::temp_directory_path() / (name + std::to_string(::getpid()));
}

cabinetd::Config bench_config(const fs::path &dir, unsigned short controller_port) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "tokens") << "bench operator bench-token-0123456789\n";
    cabinetd::Config cfg;
    cfg.cabinets.push_back({"bench", fmt::format("tcp:127.0.0.1:{}", controller_port)});
    cfg.db = (dir / "j.db").string();
    cfg.listen = "127.0.0.1:0";
    cfg.tokens = (dir / "tokens").string();
    return cfg;
}

void BM_ApiOpenToAccepted(benchmark::State &state) {
    const auto dir = bench_dir("cabinetd-api-bench-");
    InstantController ctl;
    const auto cfg = bench_config(dir, ctl.port());
    std::vector<double> ms;
    {
        cabinetd::Service svc(cfg);
        svc.start();
        while (!svc.cabinets()[0]->status().state)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));

        net::io_context io;
        beast::tcp_stream stream(io);
        stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), svc.port()));
        stream.socket().set_option(tcp::no_delay(true));
        beast::flat_buffer buf;
        for (auto _ : state) {
            http::request<http::string_body> req{http::verb::post,
                                                 "/api/cabinets/bench/doors/1/open", 11};
            req.set(http::field::host, fmt::format("127.0.0.1:{}", svc.port()));
            req.set(http::field::authorization, "Bearer bench-token-0123456789");
            req.keep_alive(true);
            http::response<http::string_body> res;
            const auto t0 = std::chrono::steady_clock::now();
            http::write(stream, req);
            http::read(stream, buf, res);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
            if (res.result_int() != 202) {
                state.SkipWithError(
                    ("open answered " + std::to_string(res.result_int()) + ": " + res.body())
                        .c_str());
                break;
            }
            state.SetIterationTime(took.count());
            ms.push_back(took.count() * 1000);
        }
        svc.stop();
    }
    fs::remove_all(dir);
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_ApiOpenToAccepted)->UseManualTime()->Iterations(500)->Unit(benchmark::kMillisecond);

// A client of the event stream on a socket of its own, its request sent; -1
// when it cannot connect.
int stream_client(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    const std::string req =
        fmt::format("GET /api/stream?kind=event HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                    "Authorization: Bearer bench-token-0123456789\r\n\r\n",
                    port);
    (void)!::write(fd, req.data(), req.size());
    return fd;
}

// Reads every client's stream for a while; last holds the id of the last
// message each got. How many messages came.
std::uint64_t read_streams(const std::vector<int> &fds, std::vector<std::int64_t> &last,
                           std::chrono::seconds how_long) {
    std::vector<std::string> partial(fds.size());
    std::uint64_t messages = 0;
    const auto until = std::chrono::steady_clock::now() + how_long;
    char buf[65536];
    while (std::chrono::steady_clock::now() < until) {
        std::vector<pollfd> p;
        for (int fd : fds) p.push_back({fd, POLLIN, 0});
        ::poll(p.data(), p.size(), 50);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(p[i].revents & POLLIN)) continue;
            const auto n = ::read(fds[i], buf, sizeof buf);
            if (n <= 0) continue;
            partial[i].append(buf, static_cast<std::size_t>(n));
            for (auto pos = partial[i].find("id: "); pos != std::string::npos;
                 pos = partial[i].find("id: ")) {
                const auto nl = partial[i].find('\n', pos);
                if (nl == std::string::npos) break;
                last[i] = std::stoll(partial[i].substr(pos + 4, nl - pos - 4));
                ++messages;
                partial[i].erase(0, nl);
            }
        }
    }
    return messages;
}

// Event streams: 200 clients on one cabinet whose line carries events at the
// rate a 115200 baud line allows (about 100 lines a second; here 200), read
// by one thread. Reports what each client got and how far the slowest one
// was behind the journal at the end.
void BM_StreamFanOut(benchmark::State &state) {
    const auto dir = bench_dir("cabinetd-sse-bench-");
    const auto clients = static_cast<std::size_t>(state.range(0));
    InstantController ctl(200);
    const auto cfg = bench_config(dir, ctl.port());
    std::vector<std::int64_t> last(clients, 0);
    std::uint64_t messages = 0;
    std::size_t behind = 0;
    {
        cabinetd::Service svc(cfg);
        svc.start();
        std::vector<int> fds;
        for (std::size_t i = 0; i < clients; ++i) {
            fds.push_back(stream_client(svc.port()));
            if (fds.back() < 0) {
                state.SkipWithError("connect failed");
                return;
            }
        }
        for (auto _ : state) messages += read_streams(fds, last, std::chrono::seconds(5));
        // Events in the journal the slowest client had not received when the
        // reading stopped (a few are always in flight at this rate).
        cabinetd::Query q;
        q.after = *std::min_element(last.begin(), last.end());
        q.kinds = {cabinetd::RecordKind::Event};
        q.limit = 1000000;
        behind = svc.journal().read(q).size();
        for (int fd : fds) ::close(fd);
        svc.stop();
    }
    fs::remove_all(dir);
    state.counters["messages_per_s"] =
        benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
    state.counters["slowest_behind"] = static_cast<double>(behind);
}
BENCHMARK(BM_StreamFanOut)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
