// The update feed end to end, natively, through the real qmxtool: packages made and published
// with the demo key, served by a real nginx that each test starts on a free loopback port with a
// configuration of its own (and over HTTPS with an authority made for the run, trusted through
// the environment only), by a plain folder, and by a small server of the test's own where a fault
// must be injected (tests/tools/feed_fault_server.py). Every refusal leaves the installation
// exactly as it was.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "TestFiles.h"

namespace {

namespace fs = std::filesystem;
using qmxtest::Bytes;

const std::string Tool = QMX_TOOL_EXE;
const std::string Key = QMX_DEMO_PRIVATE_KEY;
const std::string FaultServer = QMX_FAULT_SERVER;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

struct TRun {
  int Code = -1;
  std::string Output;
};

// Runs a shell command line with its output kept; the proxies of the environment are left out,
// since every server of these tests is on the loopback.
TRun Shell(const std::string& Command, const std::string& Env = "") {
  static int counter = 0;
  const std::string out =
      (fs::temp_directory_path() / ("qmx-feed-out-" + std::to_string(getpid()) + "-" + std::to_string(++counter)))
          .string();
  const std::string line = "env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy -u ALL_PROXY " +
                           Env + " " + Command + " >" + Quote(out) + " 2>&1";
  const int status = std::system(line.c_str());
  TRun run;
  run.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.Output = qmxtest::ReadString(out);
  fs::remove(out);
  return run;
}

TRun Tool_(const std::string& Arguments, const std::string& Env = "") {
  return Shell(Quote(Tool) + " " + Arguments, Env);
}

// Every file of a folder and its bytes, to show that a refusal changed nothing.
std::map<std::string, Bytes> Snapshot(const fs::path& Folder) {
  std::map<std::string, Bytes> files;
  for (const auto& e : fs::recursive_directory_iterator(Folder))
    if (e.is_regular_file()) files[fs::relative(e.path(), Folder).string()] = qmxtest::ReadAll(e.path().string());
  return files;
}

void MakeVersion(const fs::path& Folder, const std::string& Version, uint32_t Seed, bool Extra = false) {
  fs::create_directories(Folder);
  qmxtest::WriteString((Folder / "VERSION.TXT").string(), Version + "\r\n");
  qmxtest::WriteAll((Folder / "data.bin").string(), qmxtest::Pattern(256 * 1024, Seed));
  qmxtest::WriteString((Folder / "readme.txt").string(), "QMX " + Version + "\n");
  if (Extra) qmxtest::WriteString((Folder / "new.txt").string(), "added in " + Version + "\n");
}

uint16_t FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  close(s);
  return ntohs(a.sin_port);
}

bool Answers(uint16_t Port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(Port);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

pid_t Start(const std::vector<std::string>& Argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : Argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void Stop(pid_t Pid) {
  if (Pid <= 0) return;
  kill(Pid, SIGTERM);
  waitpid(Pid, nullptr, 0);
}

// A server that must come up before a test goes on; one that never does fails the test.
void AwaitPort(uint16_t Port, pid_t Pid) {
  for (int i = 0; i < 400 && !Answers(Port); ++i) {
    ASSERT_EQ(waitpid(Pid, nullptr, WNOHANG), 0) << "the server ended at its start";
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(Answers(Port)) << "the server does not answer on port " << Port;
}

// nginx from the system, one process (no daemon, no workers), serving Root on a loopback port,
// with every file it writes inside its own folder. TLS when a certificate is given.
class TNginx {
 public:
  TNginx(const fs::path& Folder, const fs::path& Root, const std::string& Certificate = "",
         const std::string& CertificateKey = "")
      : FFolder(Folder), FPort(FreePort()) {
    fs::create_directories(Folder / "logs");
    // Every path quoted: the test's folders have blanks in their names.
    const std::string d = Folder.string();
    auto in = [&](const std::string& Name) { return "\"" + d + "/" + Name + "\""; };
    std::string listen = "listen 127.0.0.1:" + std::to_string(FPort);
    std::string tls;
    if (!Certificate.empty()) {
      listen += " ssl";
      tls = "ssl_certificate \"" + Certificate + "\"; ssl_certificate_key \"" + CertificateKey + "\";";
    }
    std::string conf = "error_log " + in("logs/error.log") + ";\npid " + in("nginx.pid") + ";\nevents {}\nhttp {\n";
    conf += "  access_log " + in("logs/access.log") + ";\n  default_type application/octet-stream;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf += std::string("  ") + temp + "_temp_path " + in(std::string("tmp-") + temp) + ";\n";
    conf += "  server { " + listen + "; " + tls + " root \"" + Root.string() + "\"; }\n}\n";
    qmxtest::WriteString((Folder / "nginx.conf").string(), conf);
    FPid = Start({NginxProgram(), "-p", d + "/", "-e", d + "/logs/error.log", "-c", d + "/nginx.conf", "-g",
                  "daemon off; master_process off;"});
    AwaitPort(FPort, FPid);
  }
  ~TNginx() { Stop(FPid); }
  uint16_t Port() const { return FPort; }
  // The paths the server was asked for, in order.
  std::vector<std::string> Requests() const {
    std::vector<std::string> paths;
    const std::string log = qmxtest::ReadString((FFolder / "logs" / "access.log").string());
    for (size_t at = log.find("\"GET "); at != std::string::npos; at = log.find("\"GET ", at + 1))
      paths.push_back(log.substr(at + 5, log.find(' ', at + 5) - at - 5));
    return paths;
  }
  static std::string NginxProgram() { return fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx"; }

 private:
  fs::path FFolder;
  uint16_t FPort;
  pid_t FPid = -1;
};

class TFaultServer {
 public:
  TFaultServer(const fs::path& Folder, const fs::path& Root, const std::string& Mode, const std::string& FaultName)
      : FLog((Folder / "requests.log").string()) {
    const std::string portFile = (Folder / "port").string();
    FPid = Start({"python3", FaultServer, Root.string(), portFile, FLog, Mode, FaultName});
    for (int i = 0; i < 400 && !fs::exists(portFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    FPort = static_cast<uint16_t>(std::stoi(qmxtest::ReadString(portFile)));
    AwaitPort(FPort, FPid);
  }
  ~TFaultServer() { Stop(FPid); }
  uint16_t Port() const { return FPort; }
  std::string Log() const { return fs::exists(FLog) ? qmxtest::ReadString(FLog) : ""; }

 private:
  std::string FLog;
  uint16_t FPort = 0;
  pid_t FPid = -1;
};

// The versions and packages, made once: 1.0, 1.1 and 1.2 (each with its own 256 KiB of data, so
// that a package is mostly that file), the packages 1.0->1.1, 1.1->1.2 and 1.0->1.2, and, properly
// signed, a second 1.0->1.1 package of other contents to swap in and a 1.1->1.2 package made from
// that other 1.1.
class FeedTool : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    Shared = new qmxtest::TempDir;
    const fs::path d = Shared->Path();
    MakeVersion(d / "v1.0", "1.0", 10);
    MakeVersion(d / "v1.1", "1.1", 11);
    MakeVersion(d / "v1.2", "1.2", 12, true);
    MakeVersion(d / "v1.1-other", "1.1", 99);
    for (const auto& [from, to, name] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"v1.0", "v1.1", "qmx-1.0-1.1.qup"},
             {"v1.1", "v1.2", "qmx-1.1-1.2.qup"},
             {"v1.0", "v1.2", "qmx-1.0-1.2.qup"},
             {"v1.0", "v1.1-other", "other/qmx-1.0-1.1.qup"},
             {"v1.1-other", "v1.2", "other/qmx-1.1-1.2.qup"}}) {
      fs::create_directories((d / name).parent_path());
      const TRun run = Tool_("package " + Quote((d / from).string()) + " " + Quote((d / to).string()) + " " +
                             Quote((d / name).string()) + " --key " + Quote(Key));
      ASSERT_EQ(run.Code, 0) << run.Output;
    }
  }
  static void TearDownTestSuite() {
    delete Shared;
    Shared = nullptr;
  }

  static fs::path Made(const std::string& Name) { return Shared->Path() / Name; }

  // Publishes the named packages (made above) into the test's feed folder.
  void Publish(const std::vector<std::string>& Names, const std::string& More = "") {
    std::string args;
    for (const std::string& n : Names) args += " " + Quote(Made(n).string());
    const TRun run = Tool_("publish " + Quote(FeedDir.string()) + args + " --key " + Quote(Key) + " " + More);
    ASSERT_EQ(run.Code, 0) << run.Output;
  }

  // A copy of a version as the test's installation.
  fs::path Install(const std::string& Version, const std::string& Name = "QMX") {
    const fs::path inst = Dir.Path() / Name;
    fs::copy(Made(Version), inst, fs::copy_options::recursive);
    return inst;
  }

  TRun Upgrade(const fs::path& Inst, const std::string& Feed, const std::string& More = "",
               const std::string& Env = "") {
    return Tool_("upgrade " + Quote(Inst.string()) + " --feed " + Quote(Feed) + " --state " + Quote(StateDir.string()) +
                     " " + More,
                 Env);
  }

  // The downloads that the state folder still holds (work files of every installation).
  std::vector<std::string> Downloads() const {
    std::vector<std::string> names;
    if (!fs::exists(StateDir)) return names;
    for (const auto& e : fs::recursive_directory_iterator(StateDir))
      if (e.path().extension() == ".part" || e.path().extension() == ".qup") names.push_back(e.path().filename());
    return names;
  }

  static std::string Url(const std::string& Scheme, uint16_t Port) {
    return Scheme + "://127.0.0.1:" + std::to_string(Port) + "/feed.txt";
  }

  static qmxtest::TempDir* Shared;
  qmxtest::TempDir Dir;
  fs::path FeedDir = Dir.Path() / "feed";
  fs::path StateDir = Dir.Path() / "state";
};

qmxtest::TempDir* FeedTool::Shared = nullptr;

TEST_F(FeedTool, EachInstallationTakesTheCheapestPath) {
  Publish({"qmx-1.0-1.1.qup", "qmx-1.1-1.2.qup", "qmx-1.0-1.2.qup"});
  TNginx nginx(Dir.Path() / "nginx", FeedDir);
  const fs::path at10 = Install("v1.0", "at 1.0"), at11 = Install("v1.1", "at 1.1");

  TRun check = Upgrade(at10, Url("http", nginx.Port()), "--check");
  EXPECT_EQ(check.Code, 0) << check.Output;
  EXPECT_NE(check.Output.find("QMX 1.2 is available"), std::string::npos) << check.Output;
  EXPECT_EQ(Snapshot(at10), Snapshot(Made("v1.0")));  // a check changes nothing

  TRun run = Upgrade(at10, Url("http", nginx.Port()));
  ASSERT_EQ(run.Code, 0) << run.Output;
  EXPECT_EQ(Snapshot(at10), Snapshot(Made("v1.2")));
  run = Upgrade(at11, Url("http", nginx.Port()));
  ASSERT_EQ(run.Code, 0) << run.Output;
  EXPECT_EQ(Snapshot(at11), Snapshot(Made("v1.2")));
  // 1.0 takes the direct package, 1.1 its one step; nothing else is downloaded.
  EXPECT_EQ(nginx.Requests(),
            (std::vector<std::string>{"/feed.txt", "/feed.txt", "/qmx-1.0-1.2.qup", "/feed.txt", "/qmx-1.1-1.2.qup"}));
  EXPECT_TRUE(Downloads().empty());

  run = Upgrade(at10, Url("http", nginx.Port()), "--check");
  EXPECT_EQ(run.Code, 13) << run.Output;  // nothing newer
}

// Published in two runs: the second keeps the first's package, and 1.0 reaches 1.2 through 1.1.
TEST_F(FeedTool, ChainAcrossTwoPublications) {
  Publish({"qmx-1.0-1.1.qup"});
  Publish({"qmx-1.1-1.2.qup"});
  const std::string feed = qmxtest::ReadString((FeedDir / "feed.txt").string());
  EXPECT_NE(feed.find("serial 2\n"), std::string::npos) << feed;
  TNginx nginx(Dir.Path() / "nginx", FeedDir);
  const fs::path inst = Install("v1.0");
  const TRun run = Upgrade(inst, Url("http", nginx.Port()));
  ASSERT_EQ(run.Code, 0) << run.Output;
  EXPECT_EQ(Snapshot(inst), Snapshot(Made("v1.2")));
  EXPECT_EQ(nginx.Requests(), (std::vector<std::string>{"/feed.txt", "/qmx-1.0-1.1.qup", "/qmx-1.1-1.2.qup"}));
  EXPECT_TRUE(Downloads().empty());
}

// Each is refused, and the installation is exactly as it was; no download is left behind.
TEST_F(FeedTool, RefusesRolledBackExpiredSwappedChangedAndMissing) {
  struct Case {
    const char* What;
    void (*Prepare)(FeedTool& T, const std::string& Url);  // with the server up
    std::string Env;
    int Code;
    const char* Says;
  };
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const Case cases[] = {
      {"a rolled-back feed",
       [](FeedTool& T, const std::string& Url) {
         const std::string old = qmxtest::ReadString((T.FeedDir / "feed.txt").string());
         T.Publish({});  // serial 2, which the check below accepts
         const TRun check = T.Upgrade(T.Dir.Path() / "QMX", Url, "--check");
         ASSERT_EQ(check.Code, 0) << check.Output;
         qmxtest::WriteString((T.FeedDir / "feed.txt").string(), old);
       },
       "", 15, "older"},
      {"an expired feed", [](FeedTool&, const std::string&) {}, "QMX_UPGRADE_NOW=" + std::to_string(now + 31 * 86400),
       15, "expired"},
      {"a package swapped for another of the same name",
       [](FeedTool& T, const std::string&) {
         fs::copy_file(Made("other/qmx-1.0-1.1.qup"), T.FeedDir / "qmx-1.0-1.1.qup",
                       fs::copy_options::overwrite_existing);
       },
       "", 16, ""},  // its size may differ too: then it is too long or too short, and refused as well
      {"a package with one changed byte",
       [](FeedTool& T, const std::string&) {
         const std::string file = (T.FeedDir / "qmx-1.0-1.1.qup").string();
         Bytes data = qmxtest::ReadAll(file);
         data[data.size() / 2] ^= 0x01;
         qmxtest::WriteAll(file, data);
       },
       "", 16, "not the package"},
      {"a package missing from the server",
       [](FeedTool& T, const std::string&) { fs::remove(T.FeedDir / "qmx-1.0-1.1.qup"); }, "", 16, "answered 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    fs::remove_all(FeedDir);
    fs::remove_all(StateDir);
    fs::remove_all(Dir.Path() / "QMX");
    fs::remove_all(Dir.Path() / "nginx");
    Publish({"qmx-1.0-1.1.qup"});
    TNginx nginx(Dir.Path() / "nginx", FeedDir);
    const fs::path inst = Install("v1.0");
    c.Prepare(*this, Url("http", nginx.Port()));
    const TRun run = Upgrade(inst, Url("http", nginx.Port()), "", c.Env);
    EXPECT_EQ(run.Code, c.Code) << run.Output;
    EXPECT_NE(run.Output.find(c.Says), std::string::npos) << run.Output;
    EXPECT_EQ(Snapshot(inst), Snapshot(Made("v1.0")));
    EXPECT_TRUE(Downloads().empty());
  }
}

// A download cut half way keeps its part; the next run asks for the rest with a range request.
TEST_F(FeedTool, CutDownloadResumes) {
  Publish({"qmx-1.0-1.1.qup"});
  TFaultServer server(Dir.Path(), FeedDir, "cut", "qmx-1.0-1.1.qup");
  const fs::path inst = Install("v1.0");
  TRun run = Upgrade(inst, Url("http", server.Port()));
  EXPECT_EQ(run.Code, 16) << run.Output;
  EXPECT_EQ(Snapshot(inst), Snapshot(Made("v1.0")));
  ASSERT_EQ(Downloads().size(), 1u);
  EXPECT_EQ(fs::path(Downloads()[0]).extension(), ".part");

  run = Upgrade(inst, Url("http", server.Port()));
  ASSERT_EQ(run.Code, 0) << run.Output;
  EXPECT_EQ(Snapshot(inst), Snapshot(Made("v1.1")));
  const std::string half = std::to_string(fs::file_size(Made("qmx-1.0-1.1.qup")) / 2);
  EXPECT_NE(server.Log().find("GET /qmx-1.0-1.1.qup range=bytes=" + half + "-"), std::string::npos) << server.Log();
  EXPECT_TRUE(Downloads().empty());
}

// A server that sends more than the feed's size, or stalls half way: the download fails, the
// installation stays as it was.
TEST_F(FeedTool, TooLongAndStalledDownloadsFail) {
  for (const std::string mode : {"toolong", "stall"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(FeedDir);
    fs::remove_all(StateDir);
    fs::remove_all(Dir.Path() / "QMX");
    fs::remove_all(Dir.Path() / "server");
    fs::create_directories(Dir.Path() / "server");
    Publish({"qmx-1.0-1.1.qup"});
    TFaultServer server(Dir.Path() / "server", FeedDir, mode, "qmx-1.0-1.1.qup");
    const fs::path inst = Install("v1.0");
    const TRun run = Upgrade(inst, Url("http", server.Port()));
    EXPECT_EQ(run.Code, 16) << run.Output;
    EXPECT_EQ(Snapshot(inst), Snapshot(Made("v1.0")));
    if (mode == "toolong") {
      EXPECT_NE(run.Output.find("more than"), std::string::npos) << run.Output;
      EXPECT_TRUE(Downloads().empty());  // the part is not kept
    } else {
      EXPECT_NE(run.Output.find("stopped sending"), std::string::npos) << run.Output;
    }
  }
}

TEST_F(FeedTool, NoServerIsUnreachable) {
  const fs::path inst = Install("v1.0");
  const TRun run = Upgrade(inst, Url("http", FreePort()));
  EXPECT_EQ(run.Code, 14) << run.Output;
  EXPECT_EQ(Snapshot(inst), Snapshot(Made("v1.0")));
}

// A chain stops at its second package, which was made from another 1.1: the first package is in,
// and the installation is exactly 1.1, a working version.
TEST_F(FeedTool, ChainStopsBetweenPackages) {
  Publish({"qmx-1.0-1.1.qup", "other/qmx-1.1-1.2.qup"});
  const fs::path inst = Install("v1.0");
  const TRun run = Upgrade(inst, (FeedDir / "feed.txt").string());
  EXPECT_EQ(run.Code, 1) << run.Output;
  EXPECT_NE(run.Output.find("is not the version that this upgrade changes"), std::string::npos) << run.Output;
  EXPECT_EQ(Snapshot(inst), Snapshot(Made("v1.1")));
  // The applied package is gone; the one that did not fit waits for the next run.
  ASSERT_EQ(Downloads().size(), 1u);
  EXPECT_EQ(fs::path(Downloads()[0]).extension(), ".qup");
}

// A feed in a plain folder, named by its path and by a file:// address.
TEST_F(FeedTool, FolderFeed) {
  Publish({"qmx-1.0-1.1.qup", "qmx-1.1-1.2.qup"});
  for (const std::string& feed : {(FeedDir / "feed.txt").string(), "file://" + (FeedDir / "feed.txt").string()}) {
    SCOPED_TRACE(feed);
    fs::remove_all(Dir.Path() / "QMX");
    const fs::path inst = Install("v1.0");
    const TRun run = Upgrade(inst, feed);
    ASSERT_EQ(run.Code, 0) << run.Output;
    EXPECT_EQ(Snapshot(inst), Snapshot(Made("v1.2")));
  }
}

// HTTPS with an authority made for the run: trusted through the environment, the upgrade goes
// through; without it the server's certificate is refused and nothing changes.
TEST_F(FeedTool, Https) {
  Publish({"qmx-1.0-1.1.qup"});
  const fs::path tls = Dir.Path() / "tls";
  fs::create_directories(tls);
  const std::string t = Quote(tls.string());
  const TRun made =
      Shell("sh -c \"cd " + t +
            " && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
            "-days 2 -subj /CN=QMX-test-authority && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
            "-subj /CN=127.0.0.1 && "
            "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile san.ext\"");
  ASSERT_EQ(made.Code, 0) << made.Output;
  TNginx nginx(Dir.Path() / "nginx", FeedDir, (tls / "server.pem").string(), (tls / "server.key").string());
  const fs::path inst = Install("v1.0");

  TRun run = Upgrade(inst, Url("https", nginx.Port()), "", "-u CURL_CA_BUNDLE -u SSL_CERT_FILE");
  EXPECT_EQ(run.Code, 14) << run.Output;
  EXPECT_EQ(Snapshot(inst), Snapshot(Made("v1.0")));

  run = Upgrade(inst, Url("https", nginx.Port()), "", "CURL_CA_BUNDLE=" + Quote((tls / "ca.pem").string()));
  ASSERT_EQ(run.Code, 0) << run.Output;
  EXPECT_EQ(Snapshot(inst), Snapshot(Made("v1.1")));
}

// The publisher's refusals: a package without versions, one signed with another key; and the
// package maker's check of VERSION.TXT.
TEST_F(FeedTool, PublishAndPackageRefusals) {
  const fs::path d = Dir.Path();
  const fs::path unversioned = d / "unversioned.qup";
  fs::create_directories(d / "a");
  fs::create_directories(d / "b");
  qmxtest::WriteString((d / "a" / "x.txt").string(), "a");
  qmxtest::WriteString((d / "b" / "x.txt").string(), "b");
  TRun run = Tool_("package " + Quote((d / "a").string()) + " " + Quote((d / "b").string()) + " " +
                   Quote(unversioned.string()) + " --key " + Quote(Key));
  ASSERT_EQ(run.Code, 0) << run.Output;
  run = Tool_("publish " + Quote(FeedDir.string()) + " " + Quote(unversioned.string()) + " --key " + Quote(Key));
  EXPECT_EQ(run.Code, 1) << run.Output;
  EXPECT_NE(run.Output.find("no from-version"), std::string::npos) << run.Output;

  ASSERT_EQ(Shell("openssl ecparam -name prime256v1 -genkey -noout -out " + Quote((d / "other.pem").string())).Code, 0);
  run = Tool_("publish " + Quote(FeedDir.string()) + " " + Quote(Made("qmx-1.0-1.1.qup").string()) + " --key " +
              Quote((d / "other.pem").string()));
  EXPECT_EQ(run.Code, 1) << run.Output;
  EXPECT_NE(run.Output.find("another key"), std::string::npos) << run.Output;
  EXPECT_FALSE(fs::exists(FeedDir / "feed.txt"));

  run = Tool_("package " + Quote(Made("v1.0").string()) + " " + Quote(Made("v1.1").string()) + " " +
              Quote((d / "p.qup").string()) + " --to-version 2.0 --key " + Quote(Key));
  EXPECT_EQ(run.Code, 1) << run.Output;
  EXPECT_NE(run.Output.find("disagrees"), std::string::npos) << run.Output;
  EXPECT_FALSE(fs::exists(d / "p.qup"));
}

}  // namespace
