// tavrix-exporter as a program on loopback, against the in-process simulator: bad input
// (status, one log line, no datagram, no crash, memory flat), concurrent scrapes of one
// target, a slow client, web configurations (refused ones, basic auth, TLS, plain HTTP
// to TLS), the stop on SIGTERM, and promtool's verdict on everything it serves.
#include <crypt.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "core/server_list_file.h"
#include "programs/exporter_test_util.h"
#include "support/device_identity.h"
#include "support/lab.h"
#include "support/loopback_sim.h"

namespace {

using namespace exporter_test;
using json = nlohmann::json;

constexpr uint8_t kCodes[] = {0x01, 0x49, 0x02, 0x41, 0x3A};

// The programs under test are built like this test.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

using tavrix_test::reply_of;

// The fleet: 0 one LAN (127.0.0.2), 1 two LANs (127.0.0.3 / 127.0.1.3), 2 silent
// (127.0.0.4, allowed by --allow), 3 answering but allowed by nothing (127.0.0.5).
devsim::Fleet program_fleet() {
  devsim::Fleet f;
  f.devices.push_back(tavrix_test::loopback_device(0, 4, 15));
  f.devices.push_back(tavrix_test::loopback_device(1, 4, 15, true));
  f.devices.push_back(tavrix_test::loopback_device(2, 4, 15));
  f.devices.back().faults.silent = true;
  f.devices.push_back(tavrix_test::loopback_device(3, 4, 15));
  return f;
}

class ExporterProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<tavrix_test::LoopbackSim>(program_fleet());
    static int n = 0;
    dir_ = ::testing::TempDir() + "tavrix_exporter_" + std::to_string(getpid()) + "_" +
           std::to_string(n++) + "/";
    std::filesystem::create_directories(dir_);
    std::vector<tavrix::ServerListEntry> listed;
    for (int i : {0, 1}) {
      auto e =
          tavrix::server_list_entry(reply_of(sim_->sim().device(i)), "dev" + std::to_string(i));
      e.model = "TVX-2613R";
      listed.push_back(e);
    }
    ASSERT_TRUE(tavrix::write_server_list_file(dir_ + "servers.json", listed).ok());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> base_args() const {
    return {tavrix_test::bin_dir() + "/tavrix-exporter",
            "--web.listen-address",
            "127.0.0.1:0",
            "--device-ports",
            std::to_string(sim_->port_4800()) + "," + std::to_string(sim_->port_1029()),
            "--local-address",
            local_address_,
            "--servers",
            dir_ + "servers.json",
            "--allow",
            "127.0.0.4/32"};
  }
  // Starts the exporter and waits for its "listening" line; the port it took.
  int start(std::vector<std::string> extra = {}) {
    auto args = base_args();
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<Process>(args, dir_ + "exporter.log");
    const auto port = proc_->wait_log(
        "(?:msg=listening address=|\"msg\":\"listening\",\"address\":\")127\\.0\\.0\\.1:(\\d+)",
        20000ms);
    if (!port) {
      ADD_FAILURE() << "the exporter did not start:\n" << proc_->log();
      return 0;
    }
    return std::stoi(*port);
  }
  uint64_t requests_to(int device) {
    uint64_t n = 0;
    for (uint8_t c : kCodes) n += sim_->sim().request_count(static_cast<std::size_t>(device), c);
    return n;
  }
  int log_lines() const { return count_lines(proc_->log()); }

  std::unique_ptr<tavrix_test::LoopbackSim> sim_;
  std::string local_address_ = "127.0.0.1";
  std::string dir_;
  std::unique_ptr<Process> proc_;
};

TEST_F(ExporterProgram, BadInputGetsItsStatusAndOneLogLineAndNoDatagram) {
  const int port = start();
  ASSERT_GT(port, 0);
  struct Case {
    std::string request;  // sent as it is
    int status;
    std::string reason;  // in the one log line
  };
  const auto get = [](const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  };
  const std::vector<Case> cases = {
      {get("/probe?target=abc"), 400, "not an IPv4 address"},
      {get("/probe?target=127.255.255.255"), 400,
       "broadcast address of the local network 127.0.0.0/8"},
      {get("/probe?target=127.0.0.0"), 400, "network or broadcast address of the local network"},
      {get("/probe?target=127.0.0.2&lan2=127.255.255.255"), 400, "lan2: the network or broadcast"},
      {get("/probe?target=255.255.255.255"), 400, "multicast, reserved or broadcast"},
      {get("/probe?target=224.0.0.1"), 400, "multicast"},
      {get("/probe?target=0.1.2.3"), 400, "0.0.0.0/8"},
      {get("/probe?target=127.0.0.5"), 403, "target not allowed"},
      {get("/probe?target=127.0.0.2&lan2=127.0.0.5"), 403, "target not allowed"},
      {get("/probe"), 400, "'target' is missing"},
      {get("/probe?lan2=127.0.0.3"), 400, "'target' is missing"},
      {get("/probe?target=127.0.0.2&target=127.0.0.3"), 400, "'target' given more than once"},
      {get("/probe?target=127.0.0.3&lan2=127.0.1.3&lan2=127.0.1.3"), 400, "'lan2' given more"},
      {get("/probe?target=127.0.0.2&lan2=127.0.0.2"), 400, "lan2 is the target's own address"},
      {get("/probe?target=127.0.0.2&module=x"), 400, "unknown parameter 'module'"},
      {get("/probe?target="), 400, "'target' is empty"},
      {get("/probe?target=%zz"), 400, "no valid value"},
      {get("/probe?target=127.0.0.2%00"), 400, "no valid value"},
      {get("/probe?target=" + std::string(600, '1')), 400, "query string too long"},
      {get("/probe?target=" + std::string(9000, '1')), 414, "request line too long"},
      {get("/nothing"), 404, "no such page"},
      {"POST /probe?target=127.0.0.2 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: "
       "close\r\n\r\n",
       405, "method not allowed"},
      {"GET /probe HTTP/1.1\r\nHost: x\r\n" + std::string(40000, 'a') + ": b\r\n\r\n", 431,
       "request headers too large"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n", 413,
       "request body too large"},
      {"GET /x HTTP/1.1 junk\r\nHost: x\r\n\r\n", 400, "malformed request"},
  };
  // Three rounds: the first shows the behaviour, the later ones that memory stays flat.
  long rss_after_first = 0;
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      const int before = log_lines();
      const HttpReply r = raw_http(port, c.request);
      const std::string what = c.request.substr(0, 80);
      EXPECT_EQ(r.status, c.status) << what;
      std::string added;
      for (int i = 0; i < 100 && log_lines() == before; ++i) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(20ms);  // a second line, if one were written, lands here
      const std::string log = proc_->log();
      std::size_t at = 0;
      for (int i = 0; i < before; ++i) at = log.find('\n', at) + 1;
      added = log.substr(at);
      EXPECT_EQ(count_lines(added), 1) << what << "\n" << added;
      EXPECT_NE(added.find("status=" + std::to_string(c.status)), std::string::npos) << added;
      EXPECT_NE(added.find(c.reason), std::string::npos) << what << "\n" << added;
      ASSERT_TRUE(proc_->running()) << "crashed on " << what << "\n" << proc_->log();
    }
    if (round == 0) rss_after_first = rss_kib(proc_->pid());
  }
  // A sanitizer's shadow memory and quarantine grow on their own; there the bound says nothing.
  if (!kSanitizerBuild) {
    EXPECT_LE(rss_kib(proc_->pid()), rss_after_first + 2048) << "memory grows with bad requests";
  }
  // Refused targets never got a datagram; nothing was probed at all.
  for (int d = 0; d < 4; ++d) EXPECT_EQ(requests_to(d), 0u) << "device " << d;
}

TEST_F(ExporterProgram, ConcurrentScrapesOfOneTargetShareOneProbe) {
  const int port = start({"--probe.min-interval", "30"});
  ASSERT_GT(port, 0);
  constexpr int kScrapes = 200;
  std::vector<HttpReply> replies(kScrapes);
  std::vector<std::thread> threads;
  for (int i = 0; i < kScrapes; ++i)
    threads.emplace_back([&, i] {
      replies[i] =
          http_get(port, "/probe?target=127.0.0.3", "X-Prometheus-Scrape-Timeout-Seconds: 10\r\n");
    });
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& r : replies) {
    ok += r.status == 200;
    if (r.status == 200) {
      EXPECT_NE(r.body.find("tavrix_up{lan=\"1\"} 1\n"), std::string::npos);
      EXPECT_NE(r.body.find("tavrix_up{lan=\"2\"} 1\n"), std::string::npos);
    }
  }
  EXPECT_EQ(ok, kScrapes);
  // One mode read per LAN for all of them: the others waited and took its result.
  EXPECT_EQ(sim_->sim().request_count(1, 0x41), 2u);
  const HttpReply m = http_get(port, "/metrics");
  EXPECT_NE(m.body.find("tavrix_exporter_probes_total{result=\"up\"} 1\n"), std::string::npos)
      << m.body;
  EXPECT_NE(m.body.find("tavrix_exporter_probes_total{result=\"cached\"} 199\n"),
            std::string::npos);
  EXPECT_TRUE(proc_->running());
}

TEST_F(ExporterProgram, SlowClientIsDroppedWhileOthersAreServed) {
  const int port = start();
  ASSERT_GT(port, 0);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(send(fd, "GET /probe?tar", 14, MSG_NOSIGNAL), 14);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(http_get(port, "/metrics").status, 200);
  // The server gives up on the stalled request: the connection ends (read returns 0 or
  // an error) within its read time-out.
  timeval tv{15, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  const auto waited = std::chrono::steady_clock::now() - t0;
  close(fd);
  EXPECT_LE(n, 0);
  EXPECT_LT(waited, 12s);
  EXPECT_TRUE(proc_->running());
}

TEST_F(ExporterProgram, RefusedWebConfigurationsStopTheStartWithTheirReason) {
  const std::string good_hash = crypt("pw", "$2b$04$abcdefghijklmnopqrstuu");
  struct Case {
    std::string yaml;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"tls_server_config: [", "not valid YAML"},
      {"colour: blue\n", "unknown key colour"},
      {"tls_server_config:\n  cert_file: a.pem\n", "needs both cert_file and key_file"},
      {"tls_server_config:\n  cert_file: a.pem\n  key_file: a.key\n  client_auth_type: x\n",
       "client_auth_type must be NoClientCert or RequireAndVerifyClientCert"},
      {"tls_server_config:\n  cert_file: a.pem\n  key_file: a.key\n  client_auth_type: "
       "RequireAndVerifyClientCert\n",
       "RequireAndVerifyClientCert needs client_ca_file"},
      {"tls_server_config:\n  cert_file: none.pem\n  key_file: none.key\n",
       "none.pem cannot be read"},
      {"basic_auth_users:\n  alice: plain-text\n", "the hash of user 'alice' is not a bcrypt hash"},
      {"basic_auth_users:\n  - alice\n", "basic_auth_users must be a mapping"},
      {"basic_auth_users:\n  alice: " + good_hash + "\nhttp_server_config: {}\n",
       "http_server_config is not supported"},
  };
  for (const Case& c : cases) {
    std::ofstream(dir_ + "web.yml") << c.yaml;
    auto args = base_args();
    args.insert(args.end(), {"--web.config.file", dir_ + "web.yml"});
    Process p(args, dir_ + "refused.log");
    EXPECT_EQ(p.wait(20000ms), 2) << c.yaml;
    const std::string log = p.log();
    EXPECT_EQ(count_lines(log), 1) << log;
    EXPECT_NE(log.find("level=error"), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << c.yaml << "\n" << log;
  }
}

TEST_F(ExporterProgram, BasicAuthAndTlsFromTheWebConfiguration) {
  std::string out;
  ASSERT_EQ(shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                  "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                      dir_ + "key.pem -out " + dir_ + "cert.pem",
                  &out),
            0)
      << out;
  const std::string hash = crypt("s3cret", "$2b$04$abcdefghijklmnopqrstuu");
  ASSERT_EQ(hash.size(), 60u);
  std::ofstream(dir_ + "web.yml")
      << "tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n"
      << "basic_auth_users:\n  prometheus: " << hash << "\n";
  const int port = start({"--web.config.file", dir_ + "web.yml"});
  ASSERT_GT(port, 0);

  httplib::SSLClient tls("127.0.0.1", port);
  tls.set_ca_cert_path((dir_ + "cert.pem").c_str());
  tls.enable_server_certificate_verification(true);
  struct Case {
    std::string user, password;
    int status;
  };
  const std::vector<Case> cases = {{"", "", 401},
                                   {"prometheus", "wrong", 401},
                                   {"nobody", "s3cret", 401},
                                   {"prometheus", "s3cret", 200},
                                   {"prometheus", "s3cret", 200},  // now from the cache
                                   {"prometheus", "s3cre", 401}};
  for (const Case& c : cases) {
    const int before = log_lines();
    httplib::Headers h;
    if (!c.user.empty()) h.insert(httplib::make_basic_authentication_header(c.user, c.password));
    const auto r = tls.Get("/metrics", h);
    ASSERT_TRUE(r) << "TLS request failed: " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status) << c.user << ":" << c.password;
    if (c.status == 401) {
      EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Basic realm=\"tavrix-exporter\"");
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(log_lines(), before + 1) << proc_->log();
    }
  }
  // Plain HTTP to the TLS port: closed without an answer, and the service goes on.
  const auto t0 = std::chrono::steady_clock::now();
  const HttpReply plain = http_get(port, "/metrics");
  EXPECT_EQ(plain.status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  httplib::Headers h{httplib::make_basic_authentication_header("prometheus", "s3cret")};
  const auto again = tls.Get("/", h);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_F(ExporterProgram, SigtermDuringAProbeEndsWithinTwoSecondsWithExitZero) {
  const int port = start();
  ASSERT_GT(port, 0);
  std::thread scrape([port] {
    http_get(port, "/probe?target=127.0.0.4", "X-Prometheus-Scrape-Timeout-Seconds: 10\r\n");
  });
  // Wait until the silent device is being asked, so the stop meets a running probe.
  for (int i = 0; i < 200 && requests_to(2) == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(requests_to(2), 0u);
  const auto t0 = std::chrono::steady_clock::now();
  proc_->signal(SIGTERM);
  EXPECT_EQ(proc_->wait(5000ms), 0) << proc_->log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);
  scrape.join();
  EXPECT_NE(proc_->log().find("msg=stopped"), std::string::npos) << proc_->log();
}

TEST_F(ExporterProgram, PromtoolAcceptsEverythingItServes) {
  const int port = start({"--probe.max-timeout", "3"});
  ASSERT_GT(port, 0);
  const std::vector<std::string> paths = {"/probe?target=127.0.0.2",
                                          "/probe?target=127.0.0.3&lan2=127.0.1.3",
                                          "/probe?target=127.0.0.4", "/metrics"};
  for (const auto& path : paths) {
    const HttpReply r = http_get(port, path);
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_NE(r.head.find("text/plain; version=0.0.4"), std::string::npos) << r.head;
    std::ofstream(dir_ + "metrics.txt") << r.body;
    std::string out;
    EXPECT_EQ(shell("promtool check metrics < " + dir_ + "metrics.txt", &out), 0) << path << "\n"
                                                                                  << out;
    EXPECT_EQ(out, "") << path;
  }
  // The start time is the process's own, in the past and not long ago.
  const std::string own = http_get(port, "/metrics").body;
  const auto at = own.find("\nprocess_start_time_seconds ");
  ASSERT_NE(at, std::string::npos);
  const double started = std::atof(own.c_str() + at + 28);
  const double now = static_cast<double>(time(nullptr));
  EXPECT_LE(started, now + 1);
  EXPECT_GE(started, now - 120);
  // The silent device: down, its identity from the file, and no port series.
  const HttpReply silent = http_get(port, "/probe?target=127.0.0.4");
  EXPECT_NE(silent.body.find("tavrix_up{lan=\"1\"} 0\n"), std::string::npos) << silent.body;
  EXPECT_EQ(silent.body.find("tavrix_port_mode{"), std::string::npos) << silent.body;

  const HttpReply sd = http_get(port, "/sd");
  ASSERT_EQ(sd.status, 200);
  const json groups = json::parse(sd.body);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["targets"], json::array({"127.0.0.2"}));
  EXPECT_EQ(groups[0]["labels"]["__meta_tavrix_lan_count"], "1");
  EXPECT_EQ(groups[0]["labels"]["__meta_tavrix_name"], "dev0");
  EXPECT_EQ(groups[1]["targets"], json::array({"127.0.0.3"}));
  EXPECT_EQ(groups[1]["labels"]["__meta_tavrix_lan2"], "127.0.1.3");
  EXPECT_EQ(groups[1]["labels"]["__meta_tavrix_lan_count"], "2");
  EXPECT_EQ(groups[1]["labels"]["__meta_tavrix_mac2"], "02:54:58:00:00:03");
}

// A TCP connection to the exporter from a loopback address of the test's choosing, so
// that many clients need not share one address.
int connect_from(const std::string& source, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

std::string source_address(int i) {
  return "127.0." + std::to_string(10 + i / 200) + "." + std::to_string(1 + i % 200);
}

// Whether the server ended the connection within `within` (0 bytes or an error).
bool closed_within(int fd, std::chrono::milliseconds within) {
  timeval tv{static_cast<time_t>(within.count() / 1000),
             static_cast<suseconds_t>(within.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

std::chrono::milliseconds elapsed_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               t0);
}

TEST_F(ExporterProgram, HeaderFloodIsRefusedAndMemoryStaysFlat) {
  const int port = start();
  ASSERT_GT(port, 0);
  const std::string line = "X-Flood: " + std::string(8000, 'a') + "\r\n";
  long rss_after_first = 0;
  for (int round = 0; round < 3; ++round) {
    const int fd = connect_from("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    std::string head = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
    ASSERT_GT(send(fd, head.data(), head.size(), MSG_NOSIGNAL), 0);
    // Up to 8 MB of header lines: the server answers 431 and closes long before (what
    // was sent by then sits in the kernel's socket buffers, a few MB on loopback).
    std::size_t sent = 0;
    while (sent < (8u << 20)) {
      const ssize_t n = send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    EXPECT_LT(sent, 8u << 20) << "the server took every header line";
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64] = {};
    const ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
    // 431, or the connection reset when our unread lines reached the closed socket.
    if (n > 0) {
      EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 431") << buf;
    }
    close(fd);
    if (round == 0) rss_after_first = rss_kib(proc_->pid());
  }
  if (!kSanitizerBuild) {
    EXPECT_LE(rss_kib(proc_->pid()), rss_after_first + 2048);
  }
  // A request line of no known shape: closed, and the service goes on.
  EXPECT_EQ(raw_http(port, "GARBAGE\r\n\r\n").status, 0);
  EXPECT_EQ(http_get(port, "/metrics").status, 200);
}

TEST_F(ExporterProgram, TricklingClientIsDroppedAtTheRequestDeadline) {
  const int port = start({"--web.request-timeout", "2"});
  ASSERT_GT(port, 0);
  const int fd = connect_from("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  const auto t0 = std::chrono::steady_clock::now();
  // One byte every 300 ms keeps any per-read time-out fresh; the deadline is per request.
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(60, 'a');
  bool dropped = false;
  for (std::size_t i = 0; i < request.size() && elapsed_since(t0) < 15s; ++i) {
    if (send(fd, &request[i], 1, MSG_NOSIGNAL) != 1 || closed_within(fd, 300ms)) {
      dropped = true;
      break;
    }
  }
  const auto waited = elapsed_since(t0);
  close(fd);
  EXPECT_TRUE(dropped);
  EXPECT_GE(waited, 1500ms);
  EXPECT_LT(waited, 6000ms);
  EXPECT_NE(proc_->log().find("no complete request within the request time-out"), std::string::npos)
      << proc_->log();
}

TEST_F(ExporterProgram, HeldConnectionsDoNotStopTheService) {
  const int port = start();
  ASSERT_GT(port, 0);
  // 150 clients trickling their request line, each from an address of its own.
  std::vector<int> held;
  for (int i = 0; i < 150; ++i) {
    const int fd = connect_from(source_address(i), port);
    ASSERT_GE(fd, 0) << i;
    ASSERT_EQ(send(fd, "GET /met", 8, MSG_NOSIGNAL), 8);
    held.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  for (int fd : held) send(fd, "r", 1, MSG_NOSIGNAL);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(http_get(port, "/metrics").status, 200);
  EXPECT_LT(elapsed_since(t0), 3000ms);
  for (int fd : held) close(fd);
  held.clear();

  // 100 kept-alive connections, each after one answer, left idle.
  for (int i = 0; i < 100; ++i) {
    const int fd = connect_from(source_address(i), port);
    ASSERT_GE(fd, 0) << i;
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_GT(send(fd, req.data(), req.size(), MSG_NOSIGNAL), 0);
    char buf[4096];
    ASSERT_GT(recv(fd, buf, sizeof buf, 0), 0);
    held.push_back(fd);
  }
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(http_get(port, "/").status, 200);
  EXPECT_LT(elapsed_since(t0), 2000ms);
  // And the server lets them go after the request time-out (5 s).
  EXPECT_TRUE(closed_within(held.front(), 10000ms));
  for (int fd : held) close(fd);
}

TEST_F(ExporterProgram, ConnectionCapsCloseTheExcessAtOnce) {
  const int port = start({"--web.max-connections", "16", "--web.max-connections-per-address", "4"});
  ASSERT_GT(port, 0);
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) held.push_back(connect_from("127.0.0.1", port));
  std::this_thread::sleep_for(200ms);
  const int fifth = connect_from("127.0.0.1", port);
  EXPECT_TRUE(closed_within(fifth, 2000ms)) << "a fifth connection from one address";
  close(fifth);
  EXPECT_EQ(http_get(port, "/metrics").status, 0);  // from 127.0.0.1: still over its cap
  for (int i = 0; i < 12; ++i) held.push_back(connect_from(source_address(i), port));
  std::this_thread::sleep_for(200ms);
  const int over = connect_from(source_address(20), port);
  EXPECT_TRUE(closed_within(over, 2000ms)) << "a seventeenth connection in total";
  close(over);
  for (int fd : held) close(fd);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(http_get(port, "/metrics").status, 200);
}

TEST_F(ExporterProgram, OtherMethodsGet405WithAllowAtOnce) {
  const int port = start();
  ASSERT_GT(port, 0);
  for (const std::string method : {"OPTIONS", "TRACE", "PUT", "DELETE", "PATCH", "POST"}) {
    const auto t0 = std::chrono::steady_clock::now();
    // No Content-Length: nothing to wait for.
    const HttpReply r =
        raw_http(port, method + " /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_NE(r.head.find("Allow: GET, HEAD"), std::string::npos) << method << "\n" << r.head;
    EXPECT_LT(elapsed_since(t0), 2000ms) << method;
  }
  const HttpReply head = raw_http(port, "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(ExporterProgram, BadPasswordsInABurstTakeOneCoreAtMost) {
  // Cost 10: tens of milliseconds per check, as a real configuration would have.
  const std::string hash = crypt("right", "$2b$10$abcdefghijklmnopqrstuu");
  ASSERT_EQ(hash.size(), 60u);
  std::ofstream(dir_ + "web.yml") << "basic_auth_users:\n  prometheus: " << hash << "\n";
  const int port = start({"--web.config.file", dir_ + "web.yml"});
  ASSERT_GT(port, 0);
  const auto cpu_s = [this] {
    std::istringstream in(read_file("/proc/" + std::to_string(proc_->pid()) + "/stat"));
    std::string field;
    for (int i = 0; i < 13; ++i) in >> field;
    long utime = 0, stime = 0;
    in >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  };
  const double cpu0 = cpu_s();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  std::atomic<int> refused{0};
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        const std::string auth = "Authorization: Basic " +
                                 std::string(i % 2 ? "cHJvbWV0aGV1czp3cm9uZw==" : "bm9ib2R5Ong=") +
                                 "\r\n";
        const int st = http_get(port, "/metrics", auth).status;
        refused += st == 401 || st == 503;
      }
    });
  for (auto& t : clients) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(refused.load(), 40);
  // One bcrypt at a time: the exporter's CPU time grows no faster than the clock.
  EXPECT_LE(cpu_s() - cpu0, wall * 1.25 + 0.2) << "over " << wall << " s";
  EXPECT_EQ(http_get(port, "/metrics", "Authorization: Basic cHJvbWV0aGV1czpyaWdodA==\r\n").status,
            200);
}

TEST_F(ExporterProgram, ClientCertificatesAreRequiredAndTheServerCertificateReloads) {
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  const auto self_signed = [&](const std::string& name, const std::string& cn) {
    return "openssl req -x509 " + ec + "-days 2 -subj /CN=" + cn +
           " -addext subjectAltName=IP:127.0.0.1 -keyout " + dir_ + name + ".key -out " + dir_ +
           name + ".pem";
  };
  std::string out;
  for (const std::string& cmd :
       {self_signed("ca", "ca"), self_signed("a", "127.0.0.1"), self_signed("b", "127.0.0.1"),
        self_signed("stranger", "stranger"),
        "openssl req " + ec + "-subj /CN=prometheus -keyout " + dir_ + "client.key -out " + dir_ +
            "client.csr",
        "openssl x509 -req -days 2 -in " + dir_ + "client.csr -CA " + dir_ + "ca.pem -CAkey " +
            dir_ + "ca.key -CAcreateserial -out " + dir_ + "client.pem",
        "cp " + dir_ + "a.pem " + dir_ + "cert.pem && cp " + dir_ + "a.key " + dir_ + "key.pem"})
    ASSERT_EQ(shell(cmd, &out), 0) << cmd << "\n" << out;
  std::ofstream(dir_ + "web.yml") << "tls_server_config:\n  cert_file: cert.pem\n  key_file: "
                                     "key.pem\n  client_auth_type: RequireAndVerifyClientCert\n"
                                     "  client_ca_file: ca.pem\n";
  const int port = start({"--web.config.file", dir_ + "web.yml"});
  ASSERT_GT(port, 0);
  // The status of GET /metrics with a client certificate (none when empty), trusting the
  // server certificate `trusted`; 0 when the request failed.
  const auto status = [&](const std::string& client, const std::string& trusted) {
    std::unique_ptr<httplib::SSLClient> c =
        client.empty() ? std::make_unique<httplib::SSLClient>("127.0.0.1", port)
                       : std::make_unique<httplib::SSLClient>(
                             "127.0.0.1", port, dir_ + client + ".pem", dir_ + client + ".key");
    c->set_ca_cert_path((dir_ + trusted + ".pem").c_str());
    c->enable_server_certificate_verification(true);
    const auto r = c->Get("/metrics");
    return r ? r->status : 0;
  };
  EXPECT_EQ(status("client", "a"), 200);
  EXPECT_EQ(status("", "a"), 403);
  EXPECT_EQ(status("stranger", "a"), 403);
  EXPECT_NE(proc_->log().find("client certificate missing or not verified"), std::string::npos);

  // A new pair in place of the files is served within a few seconds, without a restart.
  ASSERT_EQ(shell("cp " + dir_ + "b.key " + dir_ + "key.pem.new && cp " + dir_ + "b.pem " + dir_ +
                  "cert.pem.new && mv " + dir_ + "key.pem.new " + dir_ + "key.pem && mv " + dir_ +
                  "cert.pem.new " + dir_ + "cert.pem"),
            0);
  int with_b = 0;
  for (int i = 0; i < 50 && (with_b = status("client", "b")) != 200; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(with_b, 200) << proc_->log();
  EXPECT_EQ(status("client", "a"), 0) << "the old certificate is still served";
  // A broken key on SIGHUP: the previous pair stays, and says so.
  std::ofstream(dir_ + "key.pem") << "not a key\n";
  proc_->signal(SIGHUP);
  EXPECT_TRUE(proc_->wait_log("TLS certificate not reloaded", 5000ms)) << proc_->log();
  EXPECT_EQ(status("client", "b"), 200);
  EXPECT_TRUE(proc_->running());
}

TEST_F(ExporterProgram, DebugOutputAndRecentProbesExplainEachResult) {
  const int port = start({"--probe.max-timeout", "2", "--log.format", "json"});
  ASSERT_GT(port, 0);
  // A found device: its log, then its metrics, as plain text.
  const HttpReply up = http_get(port, "/probe?target=127.0.0.2&debug=true");
  ASSERT_EQ(up.status, 200);
  EXPECT_NE(up.head.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  EXPECT_EQ(up.body.rfind("probe of 127.0.0.2\nanswer: queried for this scrape\n", 0), 0u)
      << up.body;
  EXPECT_NE(up.body.find("identity: TVX-2613R"), std::string::npos) << up.body;
  EXPECT_NE(up.body.find("lan 1: up; mode read result 1 (success) in "), std::string::npos);
  EXPECT_NE(up.body.find("result: up\n"), std::string::npos);
  EXPECT_NE(up.body.find("\ntavrix_probe_success 1\n"), std::string::npos);
  EXPECT_NE(up.body.find("tavrix_probe_result{result=\"up\"} 1\n"), std::string::npos);
  EXPECT_NE(up.body.find("\ntavrix_probe_cached 0\n"), std::string::npos);
  // Again within the floor interval: the same result, and it says it is the cached one.
  const HttpReply again = http_get(port, "/probe?target=127.0.0.2&debug=true");
  EXPECT_NE(again.body.find("(cached; no datagram sent for this scrape)"), std::string::npos);
  EXPECT_NE(again.body.find("\ntavrix_probe_cached 1\n"), std::string::npos);

  // A silent device: why it failed, in the answer and in one info line of the log.
  const HttpReply silent = http_get(port, "/probe?target=127.0.0.4&debug=true");
  ASSERT_EQ(silent.status, 200);
  EXPECT_NE(silent.body.find("identity: none"), std::string::npos) << silent.body;
  EXPECT_NE(silent.body.find("result: not_found (no search reply"), std::string::npos);
  EXPECT_NE(silent.body.find("tavrix_probe_result{result=\"not_found\"} 1\n"), std::string::npos);
  EXPECT_NE(silent.body.find("\ntavrix_probe_success 0\n"), std::string::npos);
  // Its search sockets wait seconds for late answers, and /metrics counts them apart.
  const std::string own = http_get(port, "/metrics").body;
  const auto parked_at = own.find("\ntavrix_exporter_parked_sockets ");
  ASSERT_NE(parked_at, std::string::npos) << own;
  EXPECT_GT(std::atoi(own.c_str() + parked_at + 32), 0) << own;
  // Outside the allow-list: refused before any probe, debug or not.
  EXPECT_EQ(http_get(port, "/probe?target=127.0.0.5&debug=true").status, 403);
  EXPECT_EQ(http_get(port, "/probe?target=127.0.0.2&debug=yes").status, 400);

  // The log is JSON, a line an object; the failed probe is there at info.
  bool failed_line = false;
  std::istringstream lines(proc_->log());
  for (std::string line; std::getline(lines, line);) {
    const json j = json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    if (j.value("msg", "") == "probe failed") {
      failed_line = true;
      EXPECT_EQ(j.value("level", ""), "info");
      EXPECT_EQ(j.value("target", ""), "127.0.0.4");
      EXPECT_EQ(j.value("result", ""), "not_found");
    }
  }
  EXPECT_TRUE(failed_line) << proc_->log();

  // The recent-probes page, linked from the landing page: the failure with its log.
  EXPECT_NE(http_get(port, "/").body.find("href=\"/probes\""), std::string::npos);
  const HttpReply page = http_get(port, "/probes");
  ASSERT_EQ(page.status, 200);
  const auto failed_at = page.body.find("<h2>Failed</h2>");
  const auto ok_at = page.body.find("<h2>Successful</h2>");
  ASSERT_NE(failed_at, std::string::npos);
  ASSERT_NE(ok_at, std::string::npos);
  const std::string failed = page.body.substr(failed_at, ok_at - failed_at);
  const std::string ok = page.body.substr(ok_at);
  EXPECT_NE(failed.find("127.0.0.4 not_found"), std::string::npos) << page.body;
  EXPECT_NE(failed.find("result: not_found (no search reply"), std::string::npos);
  EXPECT_EQ(failed.find("127.0.0.5"), std::string::npos);
  EXPECT_NE(ok.find("127.0.0.2 up</summary>"), std::string::npos) << page.body;
  EXPECT_NE(ok.find("127.0.0.2 up (cached)</summary>"), std::string::npos);
}

TEST_F(ExporterProgram, ALocalSocketFaultIsA500WithItsReasonNotADeadDevice) {
  // An address this host does not have: the search's sockets cannot be bound, so nothing
  // is sent anywhere. The target is not listed, so no file identity stands in for the
  // search.
  local_address_ = "192.0.2.1";
  const int port = start();
  ASSERT_GT(port, 0);
  const HttpReply r = http_get(port, "/probe?target=127.0.0.4");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.substr(0, 200), "local fault: the probe's socket could not be opened or used\n");
  EXPECT_EQ(requests_to(2), 0u);
  EXPECT_TRUE(
      proc_->wait_log("level=error msg=\"probe failed\" target=127.0.0.4 .*result=error", 5000ms))
      << proc_->log();
  // With debug=true the same fault is explained, as a result of its own.
  const HttpReply d = http_get(port, "/probe?target=127.0.0.4&debug=true");
  EXPECT_EQ(d.status, 200);
  EXPECT_NE(d.body.find("result: error (local fault"), std::string::npos) << d.body.substr(0, 600);
  EXPECT_NE(d.body.find("tavrix_probe_result{result=\"error\"} 1\n"), std::string::npos);
  EXPECT_NE(http_get(port, "/metrics").body.find("code=\"500\"} 1"), std::string::npos);
  EXPECT_TRUE(proc_->running());
}

TEST_F(ExporterProgram, DebugOutputSaysWhereEachIdentityCameFrom) {
  // The silent device 2 is listed too, so that its identity can only come from the file.
  std::vector<tavrix::ServerListEntry> listed;
  for (int i : {0, 1, 2}) {
    auto e = tavrix::server_list_entry(reply_of(sim_->sim().device(static_cast<std::size_t>(i))),
                                       "dev" + std::to_string(i));
    e.model = "TVX-2613R";
    listed.push_back(e);
  }
  ASSERT_TRUE(tavrix::write_server_list_file(dir_ + "servers.json", listed).ok());
  const int port = start({"--probe.max-timeout", "2", "--probe.min-interval", "0"});
  ASSERT_GT(port, 0);
  struct Case {
    const char* query;
    int status;
    const char* identity;  // the debug log's identity line, or its whole body's part
    const char* result;
    int device;  // its requests must grow (or stay, for a refused one)
  };
  const Case cases[] = {
      {"target=127.0.0.2", 200, "identity from: search (", "result: up\n", 0},
      {"target=127.0.0.2", 200, "identity from: cache (", "result: up\n", 0},
      {"target=127.0.0.3&lan2=127.0.1.3", 200, "identity from: search (", "result: up\n", 1},
      {"target=127.0.0.4", 200, "identity from: file (", "result: down (no LAN answered", 2},
      {"target=127.0.0.5", 403, "", "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const uint64_t before = requests_to(c.device);
    const HttpReply r = http_get(port, std::string("/probe?") + c.query + "&debug=true");
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(requests_to(c.device), before) << "a refused target is sent nothing";
      continue;
    }
    EXPECT_NE(r.body.find(c.identity), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(c.result), std::string::npos) << r.body;
    EXPECT_GT(requests_to(c.device), before);
    // The same account on the recent-probes page.
    EXPECT_NE(http_get(port, "/probes").body.find(c.identity), std::string::npos);
  }
}

}  // namespace
