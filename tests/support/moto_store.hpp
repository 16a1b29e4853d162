// moto_server with authentication on, for tests (see moto_store.py): started
// on a free 127.0.0.1 port, stopped when this object goes.
//
//   MotoStore m("vornbkt");
//   if (!m.ok()) GTEST_SKIP() << m.why();
//   NewS3(m.endpoint(), "", m.accessKey(), m.secretKey(), nullptr);
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace vorn::testsupport {

class MotoStore {
 public:
  explicit MotoStore(const std::string& bucket, const std::vector<std::string>& extra = {}) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) {
      why_ = "pipe failed";
      return;
    }
    const std::string script = std::string(VORN_SOURCE_DIR) + "/tests/support/moto_store.py";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<std::string> args{"python3", script, bucket};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("python3", argv.data());
      ::_exit(77);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    std::istringstream ss(line);
    ss >> endpoint_ >> ak_ >> sk_;
    if (sk_.empty()) {
      stop();
      why_ = status_ == 77 ? "moto_server or boto3 is not available here" : "moto_store.py did not start";
    }
  }
  ~MotoStore() { stop(); }
  MotoStore(const MotoStore&) = delete;
  MotoStore& operator=(const MotoStore&) = delete;

  bool ok() const { return !sk_.empty(); }
  // Whether a failure to start means "cannot run here" rather than a fault.
  bool unavailable() const { return status_ == 77; }
  const std::string& why() const { return why_; }
  const std::string& endpoint() const { return endpoint_; }
  const std::string& accessKey() const { return ak_; }
  const std::string& secretKey() const { return sk_; }

 private:
  void stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_ = 0;
  std::string why_, endpoint_, ak_, sk_;
};

}  // namespace vorn::testsupport
