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
#include <unistd.h>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Speaks the controller's side of the line: a state line every 200 ms,
// heartbeats acknowledged, every open admitted with its event and ack.
class InstantController {
public:
    InstantController() : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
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
                                              std::chrono::steady_clock::now() - start_).count()) + 10;
    }
    std::string state() const {
        return fmt::format(R"({{"type":"state","protocol":1,"platform":"bench","session_id":"{}","uptime_ms":{},"event_seq":{},"state":"idle","active_door":0,"output_mask":0,"door_closed_mask":255,"latch_locked_mask":255,"inputs_valid":true,"power_ok":true,"heartbeat_ok":true,"driver_ready":true,"fault":"none"}})",
                           kSession, uptime(), seq_) + "\n";
    }
    std::string ack(const std::string &code, const std::string &rid, unsigned door) const {
        return fmt::format(R"({{"type":"ack","session_id":"{}","event_seq":{},"uptime_ms":{},"code":"{}","request_id":"{}","door_id":{}}})",
                           kSession, seq_, uptime(), code, rid, door) + "\n";
    }
    void serve() {
        tcp::socket s(io_);
        acceptor_.accept(s);
        s.set_option(tcp::no_delay(true));
        s.non_blocking(true);
        std::string in;
        auto next_state = std::chrono::steady_clock::now();
        char buf[4096];
        while (!stop_) {
            std::string out;
            if (std::chrono::steady_clock::now() >= next_state) {
                out += state();
                next_state += std::chrono::milliseconds(200);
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
                if (type == "heartbeat") out += ack("heartbeat_ok", "", 0);
                else if (type == "state") out += state();
                else if (type == "open") {
                    const auto rid = j.value("request_id", "");
                    const auto door = j.value("door_id", 0u);
                    ++seq_;
                    out += fmt::format(R"({{"type":"event","session_id":"{}","event_seq":{},"uptime_ms":{},"code":"open_accepted","request_id":"{}","door_id":{}}})",
                                       kSession, seq_, uptime(), rid, door) + "\n";
                    out += ack("accepted", rid, door);
                }
            }
            if (!out.empty()) {
                s.non_blocking(false);
                net::write(s, net::buffer(out), ec);
                s.non_blocking(true);
                if (ec) return;
            } else if (n == 0) {
                s.wait(tcp::socket::wait_read, ec); // woken by the next line (or the next state line's turn)
            }
        }
    }

    net::io_context io_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::uint64_t seq_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_ApiOpenToAccepted(benchmark::State &state) {
    namespace fs = std::filesystem;
    const auto dir = fs::temp_directory_path() / ("cabinetd-api-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "tokens") << "bench operator bench-token-0123456789\n";
    InstantController ctl;
    cabinetd::Config cfg;
    cfg.cabinets.push_back({"bench", fmt::format("tcp:127.0.0.1:{}", ctl.port())});
    cfg.db = (dir / "j.db").string();
    cfg.listen = "127.0.0.1:0";
    cfg.tokens = (dir / "tokens").string();
    std::vector<double> ms;
    {
        cabinetd::Service svc(cfg);
        svc.start();
        while (!svc.cabinets()[0]->status().state) std::this_thread::sleep_for(std::chrono::milliseconds(10));

        net::io_context io;
        beast::tcp_stream stream(io);
        stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), svc.port()));
        stream.socket().set_option(tcp::no_delay(true));
        beast::flat_buffer buf;
        for (auto _ : state) {
            http::request<http::string_body> req{http::verb::post, "/api/cabinets/bench/doors/1/open", 11};
            req.set(http::field::host, "bench");
            req.set(http::field::authorization, "Bearer bench-token-0123456789");
            req.keep_alive(true);
            http::response<http::string_body> res;
            const auto t0 = std::chrono::steady_clock::now();
            http::write(stream, req);
            http::read(stream, buf, res);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
            if (res.result_int() != 202) {
                state.SkipWithError(("open answered " + std::to_string(res.result_int()) + ": " + res.body()).c_str());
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

} // namespace
