/*
 * Accepts TCP connections, cuts their byte streams into wire protocol messages and passes the
 * decoded requests to a Commands object working on a Store. Start binds the socket and launches
 * the accept thread, which gives each accepted connection a detached thread running Serve; Serve
 * frames messages, and Handle decodes one, runs it and sends the answer before the next is read.
 * mu_ guards the open descriptors and the live count, while cv_ both wakes housekeeping and tells
 * Stop that connection threads have ended. Stop waits for those threads before its last commit and
 * snapshot, so nothing is still changing the store by then.
 */
#include "tools/mongo_standin/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

namespace mongo_standin {
namespace {

constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpMsg = 2013;
constexpr uint32_t kChecksumPresent = 1u << 0;
constexpr uint32_t kMoreToCome = 1u << 1;
// Ten minutes, 600,000 ms, measured against the time Housekeep passes along, so an injected clock
// governs it too.
constexpr int64_t kCursorIdleLimitMs = 10 * 60 * 1000;

// Reads at least `want` bytes into buf past its first `have` (more when they
// are there, so that a request usually takes one call); false at the end of
// the stream or on an error.
bool ReadAtLeast(int fd, std::string& buf, size_t& have, size_t want) {
  constexpr size_t kReadChunk = 64 * 1024;
  // The buffer never shrinks and holds at least `want` bytes, so while have < want there is room
  // to read into; a zero-length recv would return 0 and look like the end of the stream.
  if (buf.size() < std::max(want, kReadChunk)) buf.resize(std::max(want, kReadChunk));
  while (have < want) {
    const ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    have += static_cast<size_t>(n);
  }
  return true;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; by default it would raise
    // SIGPIPE and end the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

template <typename T>
T Load(std::string_view buf, size_t pos) {
  T v;
  // Fields may lie at unaligned offsets, which memcpy can read and a pointer cast could not. The
  // bounds are the caller's to check.
  std::memcpy(&v, buf.data() + pos, sizeof(T));
  return v;
}

template <typename T>
void Put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof(T));
}

// A whole, well-formed BSON document at pos, or nullopt.
std::optional<bson_value_t> DocAt(std::string_view buf, size_t pos, size_t end) {
  // Five bytes is the smallest document: a four-byte length and the closing zero.
  if (end > buf.size() || pos + 5 > end) return std::nullopt;
  // As unsigned, a negative length becomes huge, so the comparison with the room left refuses it
  // as well: -1 turns into 4294967295.
  const auto len = static_cast<uint32_t>(Load<int32_t>(buf, pos));
  if (len < 5 || len > end - pos) return std::nullopt;
  bson_t b;
  size_t bad = 0;
  if (!bson_init_static(&b, reinterpret_cast<const uint8_t*>(buf.data() + pos), len) ||
      !bson_validate(&b, BSON_VALIDATE_NONE, &bad))
    return std::nullopt;
  return DocValue(buf.substr(pos, len));
}

std::string Header(int32_t length, int32_t request_id, int32_t response_to, int32_t op_code) {
  std::string h;
  // `length` is the size of the whole message, not of the header, so the body can be appended
  // without another allocation.
  h.reserve(static_cast<size_t>(length));
  Put(h, length);
  Put(h, request_id);
  Put(h, response_to);
  Put(h, op_code);
  return h;
}

}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)) {
  // Opening the store reads the data folder, if one is set, so this constructor can throw. The
  // store must exist before the commands that refer to it.
  store_ = std::make_unique<Store>(Store::Options{options_.dbpath});
  commands_ = std::make_unique<Commands>(*store_, [this] { return Now(); });
}

Server::~Server() { Stop(); }

int64_t Server::Now() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Server::Start() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(options_.port);
  if (int rc = ::getaddrinfo(options_.bind.c_str(), port.c_str(), &hints, &res); rc != 0)
    throw std::runtime_error("cannot resolve " + options_.bind + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  // Of the resolved addresses, just the first is tried.
  listen_fd_ = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(listen_fd_, res->ai_addr, res->ai_addrlen) != 0 || ::listen(listen_fd_, 128) != 0) {
    // errno is saved before close, which may overwrite it.
    const std::string err = std::strerror(errno);
    ::close(listen_fd_);
    listen_fd_ = -1;
    throw std::runtime_error("cannot listen on " + options_.bind + ":" + port + ": " + err);
  }
  // With port 0 the kernel chooses the port, so the real one is asked back from the socket;
  // sockaddr_storage has room for either address family.
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  // Set once listening has succeeded, so Stop after a failed Start returns at once.
  started_ = true;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  if (options_.background_housekeeping) {
    housekeeping_thread_ = std::thread([this] {
      std::unique_lock lk(mu_);
      while (!stopping_) {
        cv_.wait_for(lk, options_.housekeeping_interval);
        if (stopping_) break;
        // The pass runs without mu_, so connections can come and go meanwhile and Stop can take
        // the lock.
        lk.unlock();
        Housekeep();
        lk.lock();
      }
    });
  }
}

void Server::Stop() {
  if (!started_ || stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joining before the close keeps the accept thread from using a descriptor number the kernel may
  // already have handed out again.
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  {
    std::unique_lock lk(mu_);
    // Shutdown makes a blocked recv return, so Serve ends; closing is left to the connection's own
    // thread, which owns the descriptor.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    cv_.notify_all();
    cv_.wait(lk, [this] { return live_connections_ == 0; });
  }
  if (housekeeping_thread_.joinable()) housekeeping_thread_.join();
  std::lock_guard lk(store_->mutex());
  try {
    // If a journal write has failed, this restores memory first; otherwise Commit would receive
    // the refused ticket and throw, and no snapshot would be written.
    store_->DropRefusedWrites();
    store_->Commit();
    store_->Snapshot();
  } catch (const std::exception& e) {
    std::cerr << "mongo_standin: final snapshot failed: " << e.what() << "\n";
  }
}

void Server::Housekeep() {
  const int64_t now = Now();
  {
    std::lock_guard lk(store_->mutex());
    try {
      store_->DropRefusedWrites();
      store_->ExpireTtl(now);
      // TTL removals are journal records too, so they are written before the journal's size is
      // compared with the snapshot limit.
      store_->Commit();
      if (store_->SnapshotDue()) store_->Snapshot();
    } catch (const std::exception& e) {
      std::cerr << "mongo_standin: housekeeping: " << e.what() << "\n";
    }
  }
  // Syncing happens after the store's mutex is released, so a slow disk does not hold up commands.
  store_->Sync();
  commands_->ReapCursors(now, kCursorIdleLimitMs);
}

void Server::AcceptLoop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) break;
      // When descriptors or memory run out, the waiting connection stays queued and accept4 would
      // fail again at once; the pause keeps the loop from spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    {
      std::lock_guard lk(mu_);
      if (stopping_) {
        ::close(fd);
        break;
      }
      connections_.insert(fd);
      // Counted here and not in the new thread, so once the accept thread is joined the count
      // already includes what it accepted.
      ++live_connections_;
    }
    const int64_t id = next_connection_id_++;
    std::thread([this, fd, id] {
      Serve(fd, id);
      std::lock_guard lk(mu_);
      // Erasing comes before the close: a closed number may be reused by a new connection at once,
      // and a late erase would remove that one's entry.
      connections_.erase(fd);
      ::close(fd);
      --live_connections_;
      // Notifying under mu_ keeps Stop from returning, and the Server from being destroyed,
      // between the decrement and this call.
      cv_.notify_all();
    }).detach();
  }
}

void Server::Serve(int fd, int64_t connection_id) {
  // Bytes read and not yet handled: buf[start, have).
  std::string buf;
  size_t start = 0, have = 0;
  auto read_at_least = [&](size_t want) {
    if (have - start >= want) return true;
    // With start 100, have 130 and want 48, the 30 unhandled bytes move to the front and at least
    // 18 more are read.
    if (start > 0) {  // move the unhandled tail to the front
      std::copy(buf.begin() + static_cast<std::ptrdiff_t>(start), buf.begin() + static_cast<std::ptrdiff_t>(have),
                buf.begin());
      have -= start;
      start = 0;
    }
    return ReadAtLeast(fd, buf, have, want);
  };
  while (!stopping_ && read_at_least(16)) {
    // The four fields are copied out before the next read, which may move or reallocate the buffer
    // and leave this pointer dangling.
    const char* header = buf.data() + start;
    int32_t length, request_id, response_to, op_code;
    std::memcpy(&length, header, 4);
    std::memcpy(&request_id, header + 4, 4);
    std::memcpy(&response_to, header + 8, 4);
    std::memcpy(&op_code, header + 12, 4);
    // The length counts its own 16-byte header. Testing it while signed stops a negative value
    // before the casts to size_t.
    if (length < 16 || length > kMaxMessageSize) return;
    if (!read_at_least(static_cast<size_t>(length))) return;
    // The view points into buf and holds until the next read, by which time Handle is done with
    // it.
    const std::string_view body(buf.data() + start + 16, static_cast<size_t>(length) - 16);
    start += static_cast<size_t>(length);
    if (!Handle(fd, request_id, op_code, body, connection_id)) return;
  }
}

bool Server::Handle(int fd, int32_t request_id, int32_t op_code, std::string_view body,
                    int64_t connection_id) {
  if (op_code == kOpMsg) {
    // Four flag bytes and at least one section kind byte.
    if (body.size() < 5) return false;
    const auto flags = Load<uint32_t>(body, 0);
    size_t end = body.size();
    if (flags & kChecksumPresent) {
      if (end < 9) return false;
      // The trailing checksum is cut off here, or the loop would take its first byte for a section
      // kind.
      end -= 4;
    }
    Request req;
    bool have_body = false;
    size_t pos = 4;
    while (pos < end) {
      const char kind = body[pos++];
      if (kind == 0) {
        auto doc = DocAt(body, pos, end);
        if (!doc || have_body) return false;
        req.body = *doc;
        have_body = true;
        pos += doc->value.v_doc.data_len;
      } else if (kind == 1) {
        if (pos + 4 > end) return false;
        // A section's size counts its own four bytes but not the kind byte: the name "documents"
        // with no documents gives 4 + 10 = 14.
        const auto size = static_cast<uint32_t>(Load<int32_t>(body, pos));
        if (size < 5 || size > end - pos) return false;
        const size_t section_end = pos + size;
        const size_t name_end = body.find('\0', pos + 4);
        if (name_end == std::string_view::npos || name_end >= section_end) return false;
        auto& docs = req.sequences[std::string(body.substr(pos + 4, name_end - pos - 4))];
        pos = name_end + 1;
        while (pos < section_end) {
          auto doc = DocAt(body, pos, section_end);
          if (!doc) return false;
          docs.push_back(*doc);
          pos += doc->value.v_doc.data_len;
        }
      } else {
        return false;
      }
    }
    if (!have_body) return false;
    DocBytes reply;
    if (auto db = Get(req.body, "$db"); db && db->value_type == BSON_TYPE_UTF8) {
      req.db = std::string(AsString(*db));
      reply = commands_->Run(req, connection_id);
    } else {
      reply = Commands::Error(CommandError(40571, "OP_MSG requests require a $db argument"));
    }
    // Tested after Run, so the command still takes effect and just its reply is dropped.
    if (flags & kMoreToCome) return true;  // the client asked for no answer
    // Header, flags and kind byte add 21 bytes: a 100-byte reply makes a 121-byte message.
    const auto length = static_cast<int32_t>(16 + 4 + 1 + reply.size());
    std::string msg = Header(length, next_request_id_++, request_id, kOpMsg);
    Put<uint32_t>(msg, 0);
    msg.push_back('\0');
    msg += reply;
    return SendAll(fd, msg);
  }
  if (op_code == kOpQuery) {
    // Only the handshake may come as OP_QUERY, as with current servers.
    const size_t ns_end = body.find('\0', 4);
    if (body.size() < 4 || ns_end == std::string_view::npos) return false;
    const std::string ns(body.substr(4, ns_end - 4));
    // Two int32 fields, the number to skip and the number to return, sit between the name and the
    // query.
    auto query = DocAt(body, ns_end + 1 + 8, body.size());
    if (!query) return false;
    bson_value_t cmd = *query;
    if (auto wrapped = Get(cmd, "$query"); wrapped && wrapped->value_type == BSON_TYPE_DOCUMENT)
      cmd = *wrapped;
    bson_iter_t it;
    const std::string name = IterInit(it, cmd) && bson_iter_next(&it) ? std::string(IterKey(it)) : "";
    // The size test demands a database name before the suffix: "admin.$cmd" passes, a bare ".$cmd"
    // does not.
    const bool is_cmd = ns.size() > 5 && ns.compare(ns.size() - 5, 5, ".$cmd") == 0;
    int32_t response_flags = 0;
    DocBytes reply;
    if (is_cmd && Commands::IsHello(name)) {
      reply = commands_->Hello(cmd, connection_id);
    } else {
      const CommandError e(code::kUnsupportedOpQueryCommand,
                           "Unsupported OP_QUERY command: " + name +
                               ". The client driver may require an upgrade.");
      if (is_cmd) {
        reply = Commands::Error(e);
      } else {
        response_flags = 2;  // QueryFailure
        auto b = NewBson();
        BSON_APPEND_UTF8(b.get(), "$err", e.what());
        BSON_APPEND_INT32(b.get(), "code", e.code());
        reply = ToBytes(b.get());
      }
    }
    // The fixed part is 36 bytes: header 16, flags 4, cursor id 8, starting position 4 and
    // document count 4.
    const auto length = static_cast<int32_t>(16 + 4 + 8 + 4 + 4 + reply.size());
    std::string msg = Header(length, next_request_id_++, request_id, kOpReply);
    Put<int32_t>(msg, response_flags);
    Put<int64_t>(msg, 0);
    Put<int32_t>(msg, 0);
    Put<int32_t>(msg, 1);
    msg += reply;
    return SendAll(fd, msg);
  }
  return false;  // compression and legacy opcodes are not offered
}

}  // namespace mongo_standin
