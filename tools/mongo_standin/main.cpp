// mongo_standin --bind 127.0.0.1 --port N [--dbpath DIR]
// A MongoDB wire-compatible server for tests and local runs. It has no
// authentication: keep it on loopback.
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include "tools/mongo_standin/server.h"

namespace {

int Usage() {
  std::cerr << "usage: mongo_standin [--bind ADDRESS] [--port N] [--dbpath DIR]\n"
               "  --bind    address to listen on (default 127.0.0.1)\n"
               "  --port    port to listen on (default 27017)\n"
               "  --dbpath  keep data in DIR (journal and snapshot); memory only without it\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  mongo_standin::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return Usage();
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--bind") {
      options.bind = value;
    } else if (arg == "--port") {
      try {
        size_t used = 0;
        options.port = std::stoi(value, &used);
        if (used != value.size() || options.port < 0 || options.port > 65535) return Usage();
      } catch (const std::exception&) {
        return Usage();
      }
    } else if (arg == "--dbpath") {
      options.dbpath = value;
    } else {
      return Usage();
    }
  }

  // Signals are taken by sigwait below, not by any serving thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit a journal write fails with EFBIG and is undone,
  // instead of the signal killing the process.
  std::signal(SIGXFSZ, SIG_IGN);

  try {
    mongo_standin::Server server(options);
    server.Start();
    std::cerr << "mongo_standin: listening on " << options.bind << ":" << server.port()
              << (options.dbpath ? " with data in " + options.dbpath->string() : " in memory")
              << "\n";
    int sig = 0;
    sigwait(&signals, &sig);
    std::cerr << "mongo_standin: stopping on signal " << sig << "\n";
    server.Stop();
  } catch (const std::exception& e) {
    std::cerr << "mongo_standin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
