/*
 * Starts real server programs for HTTP tests, makes their certificates and supplies small file and
 * address helpers. The Start functions look up their program through Program, assemble its
 * arguments and hand them to PeerProcess::Start, which returns once the port is known or accepts
 * connections. A program that is not installed comes back as an error wrapping kMissingProgram, so
 * tests can tell it from a real failure. A PeerProcess owns its child: Stop, also run by the
 * destructor, ends it and waits for its exit.
 */
#include "tests/integration/http/http_peers.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/eventually.h"
#include "tests/support/local_peers.h"
#include "tests/support/spawn.h"

namespace test::http {

// Serves as a marker for base::Is. Program wraps it, so the message names the program and the
// error still matches.
const base::Error kMissingProgram = base::Error::New("program not installed");

namespace {

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

base::Result<std::string> Program(const std::string& name) {
  std::string path = FindProgram(name);
  if (path.empty()) return base::Wrapf(kMissingProgram, "{} is not installed", name);
  return path;
}

// Runs a shell command for the test's set-up; its output is dropped.
base::Error Run(const std::string& cmd) {
  // On POSIX this is a wait status and not the plain exit code: a command that exits with 1 is
  // reported as 256.
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  if (rc != 0) return base::Errorf("{:?} failed with status {}", cmd, rc);
  return {};
}

}  // namespace

std::string MakeTempDir() {
  const char* dir = std::getenv("TEST_TMPDIR");
  std::string tmpl = std::string(dir != nullptr ? dir : "/tmp") + "/ia-http-XXXXXX";
  // mkdtemp replaces the X characters inside tmpl itself, so tmpl then holds the real path. If it
  // fails, the shared /tmp is returned in place of a fresh directory.
  return mkdtemp(tmpl.data()) != nullptr ? tmpl : "/tmp";
}

// A file that cannot be opened reads as an empty string, so callers can poll for a log that does
// not exist yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string NonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    found = text;
  }
  freeifaddrs(list);
  return found;
}

base::Error PeerProcess::Start(std::vector<std::string> args, bool announcesPort, int port) {
  // Copied now because args is moved into Spawn, and the error messages still need the name.
  std::string program = args[0], line;
  if (base::Error err = Spawn(std::move(args), pid_, announcesPort ? &line : nullptr); !err.ok()) return err;
  if (announcesPort) {
    size_t sep = line.find_last_of(" :");
    if (line.find("listening ") == std::string::npos || sep == std::string::npos) {
      Stop();
      return base::Errorf("{} did not start: {:?}", program, line);
    }
    port_ = std::atoi(line.c_str() + sep + 1);
    return {};
  }
  port_ = port;
  bool alive = true;
  bool up = testsupport::Eventually([&] {
    // With WNOHANG, 0 means the child still runs. Any other result ends the polling at once, so a
    // program that dies on a bad option does not use up the whole wait.
    alive = waitpid(pid_, nullptr, WNOHANG) == 0;
    return !alive || Accepts(port);
  });
  // The child has been reaped already and its pid may be reused, so Stop must not signal it. A
  // child that runs but never listened keeps its pid, and Stop ends it.
  if (!alive) pid_ = -1;
  if (!alive || !up) {
    Stop();
    return base::Errorf("{} did not start listening on port {}", program, port);
  }
  return {};
}

void PeerProcess::Stop() {
  // Makes repeated calls harmless and keeps -1 away from kill, where it would address every
  // process the user may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Blocks until the child is gone, so whatever it writes while shutting down, such as buffered
  // log lines, is complete when Stop returns.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

base::Result<TestPki> TestPki::Create(const std::string& extraIp) {
  auto openssl = Program("openssl");
  if (!openssl.ok()) return openssl.error();
  TestPki pki;
  pki.dir = MakeTempDir();
  const std::string d = pki.dir + "/";
  // -nodes leaves the keys unencrypted, so neither openssl nor the servers ask for a passphrase.
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  pki.caFile = d + "ca.pem";
  if (auto err = Run(*openssl + " req -x509" + ec + " -keyout " + d + "ca.key -out " + pki.caFile +
                     " -days 2 -subj /CN=ia-test-ca -addext basicConstraints=critical,CA:TRUE"
                     " -addext keyUsage=critical,keyCertSign,cRLSign");
      !err.ok()) {
    return err;
  }
  // Makes a key and a signing request, then signs the request with the CA. The names go in through
  // the .ext file because `x509 -req` does not copy extensions from the request by default. The
  // temporary stream closes at the end of its statement, before openssl reads the file.
  auto leaf = [&](const std::string& name, const std::string& san, int days, CertPair& out) -> base::Error {
    out = {d + name + ".pem", d + name + ".key"};
    std::ofstream(d + name + ".ext") << "subjectAltName=" << san
                                     << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    if (auto err = Run(*openssl + " req" + ec + " -keyout " + out.key + " -out " + d + name +
                       ".csr -subj /CN=" + name);
        !err.ok()) {
      return err;
    }
    return Run(*openssl + " x509 -req -in " + d + name + ".csr -CA " + pki.caFile + " -CAkey " + d +
               "ca.key -CAcreateserial -out " + out.cert + " -days " + std::to_string(days) + " -extfile " +
               d + name + ".ext");
  };
  std::string san = "IP:127.0.0.1,DNS:localhost" + (extraIp.empty() ? "" : ",IP:" + extraIp);
  // A lifetime of -1 days puts the end date in the past, so "expired" is out of date from the
  // start while its names still match.
  for (auto [name, names, days, out] :
       {std::tuple{"good", san, 2, &pki.good}, std::tuple{"expired", san, -1, &pki.expired},
        std::tuple{"wronghost", std::string("DNS:other.example"), 2, &pki.wrongHost}}) {
    if (auto err = leaf(name, names, days, *out); !err.ok()) return err;
  }
  // Signed with its own key and not by the CA, but with the same names as the good certificate, so
  // only trust can fail.
  pki.untrusted = {d + "untrusted.pem", d + "untrusted.key"};
  if (auto err = Run(*openssl + " req -x509" + ec + " -keyout " + pki.untrusted.key + " -out " +
                     pki.untrusted.cert + " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=" + san);
      !err.ok()) {
    return err;
  }
  return pki;
}

base::Error StartHttpPeer(PeerProcess& p, const std::string& host, const CertPair* tls) {
  auto python = Program("python3");
  if (!python.ok()) return python.error();
  const char* src = std::getenv("IA_SOURCE_DIR");
  std::vector<std::string> args = {
      *python, std::string(src != nullptr ? src : ".") + "/tests/integration/http/http_peer.py", "--host",
      host};
  if (tls != nullptr) args.insert(args.end(), {"--cert", tls->cert, "--key", tls->key});
  return p.Start(std::move(args), true);
}

base::Error StartHttp2Front(PeerProcess& p, const CertPair& tls, int backendPort,
                            const std::string& accessLog, const std::string& backendHost) {
  auto nghttpx = Program("nghttpx");
  if (!nghttpx.ok()) return nghttpx.error();
  // nghttpx is told its port and does not announce it, so a free one is picked first and Start
  // polls it. The front listens on all addresses, which covers both that loopback check and
  // clients using another address.
  int port = FreeTcpPort();
  return p.Start({*nghttpx, "--conf=/dev/null", "--frontend=*," + std::to_string(port),
                  "--backend=" + backendHost + "," + std::to_string(backendPort), "--workers=1", "--no-ocsp",
                  "--log-level=ERROR", "--accesslog-file=" + accessLog,
                  "--accesslog-format=$remote_port $alpn", tls.key, tls.cert},
                 false, port);
}

base::Error StartForwardProxy(PeerProcess& p, const std::string& logFile) {
  auto tinyproxy = Program("tinyproxy");
  if (!tinyproxy.ok()) return tinyproxy.error();
  int port = FreeTcpPort();
  std::string conf = MakeTempDir() + "/tinyproxy.conf";
  // The stream closes with the statement, so the file is complete before tinyproxy starts. -d
  // below keeps tinyproxy in the foreground, where its pid stays the one that Stop signals.
  std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 100\n"
                      << "Allow 127.0.0.1\nLogLevel Connect\nLogFile \"" << logFile << "\"\n";
  return p.Start({*tinyproxy, "-d", "-c", conf}, false, port);
}

}  // namespace test::http
