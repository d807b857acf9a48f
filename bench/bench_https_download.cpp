// HTTPS download throughput of the HTTP client, with traffic counting below TLS, against curl
// fetching the same file from the same local nginx in the same run. Loopback only, bounded.
//
//   bench_https_download [MiB]        (default 512)
//
// The client dials like a test adapter: a counted connection from source address 127.0.0.2 to
// 127.0.0.1, no device binding. Goal: ratio >= 0.9.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "net/http_client.h"

using namespace loomlink;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

constexpr int kRounds = 4;

struct Counters {
  std::atomic<int64_t> active{0};
  std::atomic<uint64_t> down{0}, up{0}, totalDown{0}, totalUp{0};
  Meter meter{active, down, up, totalDown, totalUp};
};

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

asio::awaitable<Result<net::Conn>> dialAdapter(const Meter* meter, std::string address) {
  auto port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  tcp::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  sock.open(tcp::v4(), ec);
  if (!ec) sock.bind({asio::ip::make_address("127.0.0.2"), 0}, ec);
  if (ec) co_return Error(ec);
  auto [cec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return Error(cec);
  meter->active.fetch_add(1);
  co_return net::Conn(std::move(sock), meter);
}

// Bytes per second of one download through the client, or a negative value on failure.
asio::awaitable<double> download(http::Client& client, std::string url, uint64_t want) {
  auto start = std::chrono::steady_clock::now();
  http::Request req{boost::beast::http::verb::get, url, {}};
  auto ctx = net::Context::withTimeout(120s);
  auto r = co_await client.send(std::move(req), ctx);
  if (!r) {
    std::fprintf(stderr, "client: %s\n", r.error().message().c_str());
    co_return -1;
  }
  std::vector<char> buf(256 * 1024);
  uint64_t got = 0;
  boost::system::error_code ec;
  while (!ec) got += co_await (*r)->read(asio::buffer(buf), ec);
  (*r)->close();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (ec != asio::error::eof || got != want) {
    std::fprintf(stderr, "client: got %llu of %llu bytes: %s\n", (unsigned long long)got, (unsigned long long)want,
                 ec.message().c_str());
    co_return -1;
  }
  co_return got / secs;
}

double curlDownload(const std::string& url, const fs::path& ca) {
  std::string cmd = "curl -s --http1.1 --max-time 120 --cacert " + ca.string() +
                    " -o /dev/null -w '%{speed_download} %{http_code}' '" + url + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  double speed = -1;
  int code = 0;
  if (std::fscanf(p, "%lf %d", &speed, &code) != 2 || code != 200) speed = -1;
  pclose(p);
  return speed;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  if (mib == 0 || mib > 4096) {
    std::fprintf(stderr, "usage: bench_https_download [MiB 1..4096]\n");
    return 2;
  }
  uint64_t size = mib << 20;
  if (run("command -v nginx >/dev/null && command -v curl >/dev/null && command -v openssl >/dev/null") != 0) {
    std::printf("bench_https_download: skipped: needs nginx, curl and openssl\n");
    return 0;
  }

  fs::path dir = fs::temp_directory_path() / ("loomlink-bench-https-" + std::to_string(getpid()));
  fs::create_directories(dir / "www");
  fs::path cert = dir / "cert.pem", key = dir / "key.pem", conf = dir / "nginx.conf";
  if (run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 "
          "-addext subjectAltName=IP:127.0.0.1 -keyout " + key.string() + " -out " + cert.string() +
          " >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "bench_https_download: openssl could not make a certificate\n");
    return 1;
  }
  std::ofstream(dir / "www/file").close();
  fs::resize_file(dir / "www/file", size);  // sparse: the disk is not what is measured

  uint16_t port = freePort();
  std::ofstream(conf) << "worker_processes 1;\npid " << (dir / "nginx.pid").string() << ";\n"
                      << "error_log " << (dir / "error.log").string() << ";\n"
                      << "events { worker_connections 64; }\n"
                      << "http {\n access_log off;\n client_body_temp_path " << dir.string() << ";\n"
                      << " proxy_temp_path " << dir.string() << ";\n fastcgi_temp_path " << dir.string() << ";\n"
                      << " uwsgi_temp_path " << dir.string() << ";\n scgi_temp_path " << dir.string() << ";\n"
                      << " server {\n  listen 127.0.0.1:" << port << " ssl;\n"
                      << "  ssl_certificate " << cert.string() << ";\n  ssl_certificate_key " << key.string() << ";\n"
                      << "  root " << (dir / "www").string() << ";\n }\n}\n";
  std::string nginx = "nginx -p " + dir.string() + " -e " + (dir / "error.log").string() + " -c " + conf.string();
  if (run(nginx + " >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "bench_https_download: nginx did not start (see %s)\n", (dir / "error.log").c_str());
    return 1;
  }
  std::this_thread::sleep_for(300ms);

  setenv("SSL_CERT_FILE", cert.c_str(), 1);
  unsetenv("SSL_CERT_DIR");
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/file";

  Counters counters;
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  std::thread ioThread([&] { io.run(); });
  http::TransportOptions opts;
  opts.dial = [m = &counters.meter](net::ContextPtr, std::string address) { return dialAdapter(m, address); };
  opts.maxIdlePerHost = 16;
  http::Client client(http::Transport::make(io.get_executor(), opts));

  curlDownload(url, cert);  // warm-up: the first reader of the file pays for filling the page cache
  double bestClient = -1, bestCurl = -1;
  for (int round = 0; round < kRounds; ++round) {
    // Alternate who goes first, so that neither always meets a cold server.
    double c = 0, k = 0;
    if (round % 2 == 1) k = curlDownload(url, cert);
    c = asio::co_spawn(io, download(client, url, size), asio::use_future).get();
    if (round % 2 == 0) k = curlDownload(url, cert);
    std::printf("round %d: client %.0f MB/s, curl %.0f MB/s\n", round + 1, c / 1e6, k / 1e6);
    std::fflush(stdout);
    bestClient = std::max(bestClient, c);
    bestCurl = std::max(bestCurl, k);
  }
  uint64_t counted = counters.down.load();

  guard.reset();
  io.stop();
  ioThread.join();
  run(nginx + " -s stop >/dev/null 2>&1");
  std::this_thread::sleep_for(200ms);
  fs::remove_all(dir);

  if (bestClient <= 0 || bestCurl <= 0) {
    std::fprintf(stderr, "bench_https_download: a download failed\n");
    return 1;
  }
  std::printf("counted down %llu bytes for %llu bytes of bodies (%d downloads)\n", (unsigned long long)counted,
              (unsigned long long)(size * kRounds), kRounds);
  std::printf("HTTPS download %llu MiB, best of %d: client %.0f MB/s, curl %.0f MB/s, ratio %.2f (goal >= 0.9)\n",
              (unsigned long long)mib, kRounds, bestClient / 1e6, bestCurl / 1e6, bestClient / bestCurl);
  return 0;
}
