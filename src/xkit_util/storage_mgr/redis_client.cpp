/*
 * Sends Redis commands over one hiredis connection, opened at the first command and dropped after
 * a transport error, so that the next command opens a new one. Command holds mu_ while it
 * connects, sends and perhaps sends again, so threads sharing a client take turns; the Locked
 * methods rely on that. ConnectLocked passes its AUTH and SELECT through SendLocked too, and
 * Convert copies each answer out of hiredis memory. Failures come back as error text.
 */
#include "xkit_util/storage_mgr/redis_client.h"

#include <hiredis/hiredis.h>

#include <charconv>

namespace storage_mgr {
namespace {

// The remainder goes into microseconds, which must stay below one million: 1500 ms becomes 1 s and
// 500000 us.
timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Copies nested arrays by recursion, so the result outlives the hiredis reply. Types without a
// case become Nil, as does a script's false, which is how a refused kTakeOver differs from an
// Integer answer.
RedisReply Convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = RedisReply::Kind::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.kind = RedisReply::Kind::Nil;
      break;
  }
  return out;
}

}  // namespace

void RedisClient::ContextFree::operator()(redisContext* c) const { redisFree(c); }

RedisClient::RedisClient(Options options) : options_(std::move(options)) {}
RedisClient::~RedisClient() = default;

// Returns an empty string on success, otherwise the error, with ctx_ left null.
std::string RedisClient::ConnectLocked() {
  ctx_.reset();
  const auto& addr = options_.address;
  // The last colon splits off the port, so "[::1]:6379" gives "[::1]" and 6379; the brackets are
  // then stripped.
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return "redis address without port: " + addr;
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "127.0.0.1";
  int port = 0;
  const std::string_view port_text = std::string_view(addr).substr(colon + 1);
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so the end pointer check is what refuses "6379x".
  if (ec != std::errc{} || p != port_text.data() + port_text.size() || port <= 0 ||
      port > 65535) {
    return "bad redis port in address: " + addr;
  }
  ContextPtr c(redisConnectWithTimeout(host.c_str(), port, ToTimeval(options_.connect_timeout)));
  if (!c) return "redis: cannot allocate a connection";
  if (c->err) return std::string("redis connect ") + addr + ": " + c->errstr;
  redisSetTimeout(c.get(), ToTimeval(options_.command_timeout));
  // Must come before the setup commands, since SendLocked sends on ctx_.
  ctx_ = std::move(c);

  auto setup = [&](const std::vector<std::string_view>& args, const char* what) -> std::string {
    bool broken = false;
    RedisResult r = SendLocked(args, broken);
    if (!r.ok()) {
      // A refused AUTH or SELECT leaves the connection open; kept, it would serve later commands
      // without the login or on the wrong database.
      ctx_.reset();
      return std::string(what) + ": " + r.error;  // never the arguments: AUTH holds the password
    }
    return {};
  };
  if (!options_.password.empty()) {
    if (auto e = setup({"AUTH", options_.password}, "redis AUTH"); !e.empty()) return e;
  }
  if (options_.db != 0) {
    const std::string db = std::to_string(options_.db);
    if (auto e = setup({"SELECT", db}, "redis SELECT"); !e.empty()) return e;
  }
  return {};
}

RedisResult RedisClient::SendLocked(const std::vector<std::string_view>& args, bool& broken) {
  RedisResult out;
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  void* raw = redisCommandArgv(ctx_.get(), static_cast<int>(argv.size()), argv.data(), lens.data());
  if (raw == nullptr) {
    out.error = ctx_->errstr[0] != '\0' ? std::string(ctx_->errstr) : "redis: no reply";
    // Read before the reset below, which frees the context.
    broken = ctx_->err == REDIS_ERR_IO || ctx_->err == REDIS_ERR_EOF;
    ctx_.reset();  // a context with an error cannot be used again
    return out;
  }
  std::unique_ptr<redisReply, void (*)(void*)> reply(static_cast<redisReply*>(raw),
                                                      freeReplyObject);
  out.reply = Convert(reply.get());
  // An error reply leaves broken false and the connection in place, so Command does not send it
  // again.
  if (out.reply.kind == RedisReply::Kind::Error) out.error = out.reply.str;
  return out;
}

RedisResult RedisClient::Command(const std::vector<std::string_view>& args, bool idempotent) {
  std::lock_guard lk(mu_);
  // Taken before connecting: a failure on a connection opened just now is not an idle drop and is
  // not retried.
  const bool fresh = ctx_ == nullptr;
  if (fresh) {
    if (auto e = ConnectLocked(); !e.empty()) return {{}, e};
  }
  bool broken = false;
  RedisResult r = SendLocked(args, broken);
  // A connection the server dropped while idle fails on first use; send
  // once more when sending twice cannot do harm.
  if (!r.ok() && broken && !fresh && idempotent) {
    if (auto e = ConnectLocked(); !e.empty()) return {{}, e};
    r = SendLocked(args, broken);
  }
  return r;
}

std::string RedisClient::Ping() {
  RedisResult r = Command({"PING"});
  return r.error;
}

void RedisClient::Close() {
  std::lock_guard lk(mu_);
  ctx_.reset();
}

}  // namespace storage_mgr
