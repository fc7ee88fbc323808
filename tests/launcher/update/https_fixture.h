#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"

extern char** environ;

// The update's loopback HTTPS server (https_server.py beside this file) with
// a test CA and certificates made by openssl in a folder the caller owns.
// The CA reaches the download only through the update's test seam.
namespace zant::test {

class LoopbackHttps {
 public:
  // Makes the CA and the certificates in `dir` and starts the server;
  // throws when either fails.
  explicit LoopbackHttps(const std::string& dir) {
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout", dir + "/ca.key", "-out",
             dir + "/ca.pem", "-subj", "/CN=Update Test CA"});
    certificate(dir, "good", "localhost", true);
    certificate(dir, "other", "other.example", true);
    certificate(dir, "unknown", "localhost", false);
    caFile = dir + "/ca.pem";
    log = dir + "/requests.log";
    const std::string script = std::string(ZANT_SOURCE_DIR) + "/tests/launcher/update/https_server.py";
    std::vector<std::string> args = {"python3", "-u", script, dir + "/good.pem", dir + "/good.key", dir + "/other.pem",
                                     dir + "/other.key", dir + "/unknown.pem", dir + "/unknown.key", log};
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      throw std::runtime_error("python3 did not start");
    }
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    std::istringstream words(line);
    std::string tag;
    words >> tag >> good >> otherHost >> unknownCa;
    if (tag != "ports") throw std::runtime_error("the server said: " + line);
  }
  ~LoopbackHttps() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  LoopbackHttps(const LoopbackHttps&) = delete;
  LoopbackHttps& operator=(const LoopbackHttps&) = delete;

  // The address of a path on the listener with the certificate for localhost.
  std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(good) + path; }

  int good = 0, otherHost = 0, unknownCa = 0;  // the three listeners' ports
  std::string caFile, log;

 private:
  static void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = runProcess("/usr/bin/openssl", argv);
    if (r.exitCode != 0) throw std::runtime_error("openssl: " + r.err);
  }
  // A certificate for `host` signed by the CA (or self-signed without one).
  static void certificate(const std::string& dir, const std::string& name, const std::string& host, bool byCa) {
    std::vector<std::string> args = {"req",   "-x509",  "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout",
                                     dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-subj",
                                     "/CN=" + host, "-addext", "subjectAltName=DNS:" + host};
    if (byCa) args.insert(args.end(), {"-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key"});
    openssl(args);
  }

  pid_t pid_ = 0;
};

}  // namespace zant::test
