// vorn-fake-agent: serves a scripted agent socket until SIGINT or SIGTERM.
//
//   vorn-fake-agent [--socket PATH] [--script FILE]
//
// The script file is a JSON object from method name to a step or a list of
// steps (see loadScript). Prints "listening on PATH" once the socket is up.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/fakes/agent/fake_agent.hpp"

int main(int argc, char** argv) {
  std::string socket, script;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--socket" || a == "--script") && i + 1 < argc) {
      (a == "--socket" ? socket : script) = argv[++i];
    } else {
      std::fprintf(stderr, "usage: vorn-fake-agent [--socket PATH] [--script FILE]\n");
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  vorn::fakes::FakeAgent agent(socket);
  if (!script.empty()) {
    std::ifstream in(script);
    auto j = vorn::fakes::Json::parse(in, nullptr, false);
    if (j.is_discarded()) {
      std::fprintf(stderr, "vorn-fake-agent: %s: not JSON\n", script.c_str());
      return 1;
    }
    if (auto e = vorn::fakes::loadScript(agent, j); !e.empty()) {
      std::fprintf(stderr, "vorn-fake-agent: %s: %s\n", script.c_str(), e.c_str());
      return 1;
    }
  }
  if (auto e = agent.start(); !e.empty()) {
    std::fprintf(stderr, "vorn-fake-agent: %s\n", e.c_str());
    return 1;
  }
  std::printf("listening on %s\n", agent.path().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  agent.stop();
  return 0;
}
