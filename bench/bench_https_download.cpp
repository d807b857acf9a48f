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

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "net/http_client.h"
#include "support/files.h"
#include "support/origin.h"
#include "support/process.h"

using namespace loomlink;
namespace lt = loomlink::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

// Even, so client and curl each go first equally often: curl in rounds 1 and 3 of the zero-based
// count, the client in 0 and 2.
constexpr int kRounds = 4;

// Runs a command to its end, its output dropped; true when it exits with 0.
bool ok(std::vector<std::string> argv) {
  return lt::run({.argv = std::move(argv), .output = lt::Command::Output::discard}, 60s).status == 0;
}

// Port 0 lets the kernel pick a free port. The acceptor closes on return, so the number is
// reserved by nothing until nginx binds it; call this just before writing the configuration.
uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Bytes per second of one download through the client, or a negative value on failure.
asio::awaitable<double> download(net::Client& client, std::string url, uint64_t want) {
  auto start = std::chrono::steady_clock::now();
  net::Request req{boost::beast::http::verb::get, url, {}};
  // The same 120 s that curl gets through --max-time, so both sides have equal time for a large
  // file.
  auto ctx = net::Context::withTimeout(120s);
  auto r = co_await client.send(std::move(req), ctx);
  if (!r) {
    std::fprintf(stderr, "client: %s\n", r.error().message().c_str());
    co_return -1;
  }
  std::vector<char> buf(256 * 1024);
  uint64_t got = 0;
  // The loop adds the bytes of every read, including the one that reports the end, so eof is the
  // normal way out and any other error is a failure.
  boost::system::error_code ec;
  while (!ec) got += co_await (*r)->read(asio::buffer(buf), ec);
  (*r)->close();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Both tests are needed: eof alone would let a short body, or an error page, pass as a fast
  // download.
  if (ec != asio::error::eof || got != want) {
    std::fprintf(stderr, "client: got %llu of %llu bytes: %s\n", (unsigned long long)got, (unsigned long long)want,
                 ec.message().c_str());
    co_return -1;
  }
  co_return got / secs;
}

double curlDownload(const std::string& url, const std::string& ca) {
  // The body goes to /dev/null, so standard output holds just the two -w fields, such as
  // "900000000 200". The outer limit of 130 s exceeds curl's own 120 s, so curl normally gives up
  // first and still reports.
  auto r = lt::run({.argv = {"curl", "-s", "--http1.1", "--max-time", "120", "--cacert", ca, "-o", "/dev/null", "-w",
                             "%{speed_download} %{http_code}", url}},
                   130s);
  double speed = -1;
  int code = 0;
  if (std::sscanf(r.out.c_str(), "%lf %d", &speed, &code) != 2 || code != 200) speed = -1;
  return speed;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  // strtoull gives 0 for text that is no number, so such an argument ends here too.
  if (mib == 0 || mib > 4096) {
    std::fprintf(stderr, "usage: bench_https_download [MiB 1..4096]\n");
    return 2;
  }
  uint64_t size = mib << 20;
  if (!ok({"sh", "-c", "command -v nginx && command -v curl"})) {
    std::printf("bench_https_download: skipped: needs nginx and curl\n");
    return 0;
  }

  lt::TempDir tmp("loomlink-bench-https");
  const fs::path dir = tmp.path;
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);  // nginx's workers read www/
  fs::create_directories(dir / "www");
  lt::TestCerts certs({"127.0.0.1"});
  const std::string cert = certs.certFile, key = certs.keyFile;
  const fs::path conf = dir / "nginx.conf";
  // resize_file needs an existing file, so an empty one is made first.
  std::ofstream(dir / "www/file").close();
  fs::resize_file(dir / "www/file", size);  // sparse: the disk is not what is measured

  uint16_t port = freePort();
  // Pid, logs and temp paths all point into the scratch directory, so nginx need not write to its
  // built-in locations. The unnamed stream closes at the end of this statement, so the file is
  // complete before nginx reads it.
  std::ofstream(conf) << "worker_processes 1;\npid " << (dir / "nginx.pid").string() << ";\n"
                      << "error_log " << (dir / "error.log").string() << ";\n"
                      << "events { worker_connections 64; }\n"
                      << "http {\n access_log off;\n client_body_temp_path " << dir.string() << ";\n"
                      << " proxy_temp_path " << dir.string() << ";\n fastcgi_temp_path " << dir.string() << ";\n"
                      << " uwsgi_temp_path " << dir.string() << ";\n scgi_temp_path " << dir.string() << ";\n"
                      << " server {\n  listen 127.0.0.1:" << port << " ssl;\n"
                      << "  ssl_certificate " << cert << ";\n  ssl_certificate_key " << key << ";\n"
                      << "  root " << (dir / "www").string() << ";\n }\n}\n";
  const std::vector<std::string> nginx{"nginx", "-p", dir.string(), "-e", (dir / "error.log").string(),
                                       "-c", conf.string()};
  // nginx puts itself in the background by default, so the command returns while the server keeps
  // running, and a non-zero status means a bad configuration or a port in use.
  if (!ok(nginx)) {
    std::fprintf(stderr, "bench_https_download: nginx did not start (see %s)\n", (dir / "error.log").c_str());
    return 1;
  }
  std::this_thread::sleep_for(300ms);

  // OpenSSL's default verify paths honour these variables. They are set before the client is built
  // and before the io thread starts, since changing the environment is unsafe once another thread
  // may read it.
  setenv("SSL_CERT_FILE", certs.caFile.c_str(), 1);
  unsetenv("SSL_CERT_DIR");
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/file";

  // Declared before the io_context and the client, so it is destroyed after them: the dialer keeps
  // a pointer to its meter.
  lt::TestMeter counters;
  asio::io_context io(1);
  // Without the guard, run() would return at once for lack of work, and the downloads spawned
  // later would never proceed.
  auto guard = asio::make_work_guard(io);
  std::thread ioThread([&] { io.run(); });
  net::TransportOptions opts;
  opts.dial = lt::loopbackDial(&counters.meter, "127.0.0.2");
  opts.maxIdlePerHost = 16;
  net::Client client(net::Transport::make(io.get_executor(), opts));

  curlDownload(url, certs.caFile);  // warm-up: the first reader of the file pays for filling the page cache
  double bestClient = -1, bestCurl = -1;
  for (int round = 0; round < kRounds; ++round) {
    // Alternate who goes first, so that neither always meets a cold server.
    double c = 0, k = 0;
    if (round % 2 == 1) k = curlDownload(url, certs.caFile);
    // The coroutine runs on the io thread while main blocks in get(), so the client reference
    // stays valid throughout and the two downloads never overlap.
    c = asio::co_spawn(io, download(client, url, size), asio::use_future).get();
    if (round % 2 == 0) k = curlDownload(url, certs.caFile);
    std::printf("round %d: client %.0f MB/s, curl %.0f MB/s\n", round + 1, c / 1e6, k / 1e6);
    std::fflush(stdout);
    // A failed round yields -1 and loses to any good one: -1, 9e8 and 8e8 give 9e8. The best stays
    // negative only if every round failed.
    bestClient = std::max(bestClient, c);
    bestCurl = std::max(bestCurl, k);
  }
  uint64_t counted = counters.down.load();

  guard.reset();
  // Dropping the guard alone could leave run() waiting on pending operations, so stop() ends it;
  // the join comes before the client and the io_context are destroyed.
  io.stop();
  ioThread.join();
  // The same arguments lead nginx to the same configuration, and through it to the pid file of the
  // server to stop.
  auto stop = nginx;
  stop.insert(stop.end(), {"-s", "stop"});
  ok(stop);
  // The stop command only signals the server and returns; the pause lets it exit while its
  // directory still exists.
  std::this_thread::sleep_for(200ms);

  // Checked after the teardown, so that a failed run stops nginx too.
  if (bestClient <= 0 || bestCurl <= 0) {
    std::fprintf(stderr, "bench_https_download: a download failed\n");
    return 1;
  }
  std::printf("counted down %llu bytes for %llu bytes of bodies (%d downloads)\n", (unsigned long long)counted,
              (unsigned long long)(size * kRounds), kRounds);
  // The goal is only printed: a ratio below 0.9 still exits with 0.
  std::printf("HTTPS download %llu MiB, best of %d: client %.0f MB/s, curl %.0f MB/s, ratio %.2f (goal >= 0.9)\n",
              (unsigned long long)mib, kRounds, bestClient / 1e6, bestCurl / 1e6, bestClient / bestCurl);
  return 0;
}
