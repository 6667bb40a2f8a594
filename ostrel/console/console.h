// The framework console and cluster. Every program leaves their settings
// empty, so both stay inactive; the command registry is filled regardless.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/network/tcp_server.h"

namespace ostrel {

// Framework settings read by the console and the cluster.
struct ConsoleConf {
  int ConsolePort = 0;  // 0 = no console
  std::string ConsolePrompt = "Ostrel# ";
  std::string ProfilePath;  // empty = working directory
  std::string ListenAddr;   // empty = no cluster listener
  std::vector<std::string> ConnAddrs;
  int PendingWriteNum = 0;
};

namespace console {

// Runs one console line (already split into words) and gives the output,
// including its trailing "\r\n"; empty for no output. "quit" is the caller's.
std::string RunCommand(const std::vector<std::string>& words);
// Splits a line at white space, after dropping "\n" and a "\r" before it.
std::vector<std::string> SplitLine(std::string line);
// The profile file name: ProfilePath + local time as yyyymmdd_hh_mm_ss.
std::string ProfileName(const std::string& profile_path);

// The console listener on loopback; serves each connection on a thread.
class Console {
 public:
  explicit Console(const ConsoleConf& conf);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  // Starts listening when ConsolePort is not 0.
  void Init();
  void Destroy();
  std::uint16_t Port() const { return port_; }

 private:
  struct Impl;
  ConsoleConf conf_;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace console

namespace cluster {

class Cluster {
 public:
  explicit Cluster(const ConsoleConf& conf) : conf_(conf) {}
  ~Cluster() { Destroy(); }
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;
  void Init();
  void Destroy();

 private:
  ConsoleConf conf_;
  std::unique_ptr<network::TCPServer> server_;
  std::vector<std::unique_ptr<network::TCPClient>> clients_;
};

}  // namespace cluster

// Lets Run start the console and the cluster after the modules and stop them
// before; with the settings left empty both stay inactive.
void UseConsoleAndCluster(const ConsoleConf& conf);

}  // namespace ostrel
