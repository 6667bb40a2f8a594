/*
 * Checks command output first by direct calls and then over a real loopback connection, and checks
 * that the cluster listens, dials and stops promptly. Module() supplies two registered commands,
 * answered by a background thread as a real module would. It is shared by the tests that need it,
 * because registering a name again ends the process; the death test shows that in a child process.
 */
#include "ostrel/console/console.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "ostrel/chanrpc.h"
#include "ostrel/command.h"
#include "ostrel/log.h"

namespace ostrel::console {
namespace {

// A module's command server with its owner thread.
class CommandModule {
 public:
  // The functions go on the server before the commands are listed and the thread starts, so a
  // listed command can be answered.
  CommandModule() : server_(0) {
    server_.Register("echo", [](chanrpc::Values& a) -> std::any {
      // RunExternal sends the word list as a single value, so it arrives whole in a[0], without
      // the command name.
      const auto& words = std::any_cast<const std::vector<std::string>&>(a[0]);
      std::string out = "[";
      for (std::size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
      return std::any(out + "]");
    });
    // Returns an int on purpose, to reach the "invalid output type" reply in RunExternal.
    server_.Register("num", [](chanrpc::Values&) -> std::any { return std::any(42); });
    AddCommand({"echo", "echo user inputs", &server_});
    AddCommand({"num", "a number", &server_});
    thread_ = std::thread([this] {
      while (auto ci = server_.ChanCall().Pop()) server_.Exec(*ci);
    });
  }
  ~CommandModule() {
    // Close lets Pop come back empty and the loop end; joining first would wait on a thread still
    // serving calls.
    server_.Close();
    thread_.join();
  }

 private:
  chanrpc::Server server_;
  std::thread thread_;
};

CommandModule& Module() {
  // Built on the first call and then reused, so "echo" and "num" are registered once however many
  // tests ask.
  static CommandModule m;
  return m;
}

TEST(Console, Commands) {
  Module();
  struct Case {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {
      {{"echo", "a", "b"}, "[a b]\r\n"},
      {{"num"}, "invalid output type\r\n"},
      {{"nope"}, "command not found, try `help` for help\r\n"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RunCommand(c.words), c.out);
  const std::string help = RunCommand({"help"});
  // rfind with position 0 tests for a prefix: the built-ins come first, in table order.
  EXPECT_EQ(help.rfind("Commands:\r\nhelp - this help text\r\ncpuprof - ", 0), 0u) << help;
  EXPECT_NE(help.find("echo - echo user inputs\r\n"), std::string::npos);
  EXPECT_TRUE(help.ends_with("quit - exit console\r\n"));
}

TEST(Console, SplitLine) {
  EXPECT_TRUE(SplitLine("\r\n").empty());
  // A double space and a tab separate words without producing empty ones.
  EXPECT_EQ(SplitLine("echo  a\tb\r\n"), (std::vector<std::string>{"echo", "a", "b"}));
}

TEST(Console, InactiveWithoutPort) {
  Console c(ConsoleConf{});
  c.Init();
  // Init returned before creating a listener, so the port keeps its initial 0.
  EXPECT_EQ(c.Port(), 0);
}

TEST(Console, LineLoopOverLoopback) {
  Module();
  // Any free port: bind to 0 by asking the OS first.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int port = probe.local_endpoint().port();
  // Closed before Init, since the console has to bind the same port.
  probe.close();
  ConsoleConf conf;
  conf.ConsolePort = port;
  Console console(conf);
  console.Init();

  boost::asio::ip::tcp::socket s(ioc);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), console.Port()});
  boost::asio::streambuf buf;
  // Returns all text up to and including the prompt, so a command's output comes back with the
  // prompt after it. Clearing the whole buffer loses nothing, as the console then waits for the
  // next line.
  auto read_prompt = [&] {
    boost::asio::read_until(s, buf, "Ostrel# ");
    std::string all(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
    buf.consume(buf.size());
    return all;
  };
  EXPECT_EQ(read_prompt(), "Ostrel# ");
  // A blank line has no words, so Serve goes straight back to the prompt.
  boost::asio::write(s, boost::asio::buffer(std::string("\r\n")));
  EXPECT_EQ(read_prompt(), "Ostrel# ");
  boost::asio::write(s, boost::asio::buffer(std::string("echo hi there\r\n")));
  EXPECT_EQ(read_prompt(), "[hi there]\r\nOstrel# ");
  // A bare "\n" ends a line too. The eof below shows that the connection thread closed its socket
  // once Serve returned.
  boost::asio::write(s, boost::asio::buffer(std::string("quit\n")));
  boost::system::error_code ec;
  boost::asio::read(s, buf, ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  console.Destroy();
}

TEST(ConsoleDeathTest, RegisteringANameTwiceEndsTheProcess) {
  // The statement runs in a child process, so "twice" does not enter this process's command table.
  EXPECT_EXIT(
      {
        RegisterXlogFuncs();
        chanrpc::Server server(0);
        AddCommand({"twice", "first", &server});
        AddCommand({"twice", "second", &server});
      },
      ::testing::ExitedWithCode(1), "");  // the fatal record goes to standard output
}

}  // namespace
}  // namespace ostrel::console

namespace ostrel::cluster {
namespace {

using boost::asio::ip::tcp;

TEST(Cluster, ListensDialsAndItsAgentsStop) {
  // The sockets here are used with blocking calls, so run() is not needed.
  boost::asio::io_context ioc;
  // The peer the cluster dials: a plain listener, to see the dial arrive.
  tcp::acceptor peer(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto listen_port = probe.local_endpoint().port();
  probe.close();

  ConsoleConf conf;
  conf.ListenAddr = "127.0.0.1:" + std::to_string(listen_port);
  conf.ConnAddrs = {"127.0.0.1:" + std::to_string(peer.local_endpoint().port())};
  conf.PendingWriteNum = 10;
  Cluster cluster(conf);
  cluster.Init();

  char byte;
  boost::system::error_code ec;
  // Dialled: the connection's agent does nothing, so the cluster ends it.
  tcp::socket dialled = peer.accept();
  dialled.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  // Listening: likewise for a connection made to it.
  tcp::socket in(ioc);
  in.connect({boost::asio::ip::make_address("127.0.0.1"), listen_port});
  in.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);

  // Destroy does not wait out the 3 s before the next dial, and stops listening.
  const auto t0 = std::chrono::steady_clock::now();
  cluster.Destroy();
  // The bound lies below the 3 s ConnectInterval, leaving room for a slow machine but not for a
  // full wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  tcp::socket late(ioc);
  late.connect({boost::asio::ip::make_address("127.0.0.1"), listen_port}, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused);
}

}  // namespace
}  // namespace ostrel::cluster
