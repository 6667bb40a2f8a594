// Every random choice of the system: dice, weighted draws, tokens. The
// default source reads the operating system's cryptographic generator, so
// tokens and session keys drawn here cannot be predicted from outside.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace random_util {

class IRandomSource {
 public:
  virtual ~IRandomSource() = default;
  // The seed the source started from (where it has one).
  virtual uint64_t GetCurrentSeed() = 0;
  // A real number in [0, 1).
  virtual double float64() = 0;
};

// RAND_bytes (fetched in blocks, discarded on fork): 53 random bits divided
// by 2^53. It has no seed.
class DefaultRandomSource : public IRandomSource {
 public:
  uint64_t GetCurrentSeed() override;
  double float64() override;
};

inline constexpr const char* kSimpleAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr const char* kComplexAlphabet =
    "!@#$%&*()-_=+|abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

class RandUtil {
 public:
  explicit RandUtil(std::shared_ptr<IRandomSource> source) : source_(std::move(source)) {}

  // A value in [min(b1, b2), max(b1, b2)); equal bounds give that value.
  int64_t RandomInt64(int64_t b1, int64_t b2);
  int RandomInt(int b1, int b2) { return static_cast<int>(RandomInt64(b1, b2)); }
  // n draws with replacement, each index with probability proportional to
  // its weight; a draw finding no index (all weights 0) adds nothing.
  std::vector<int> RandomWithWeightRepeat(const std::vector<int32_t>& weights, int n);
  std::string RandomSimpleString(int len);
  std::string RandomComplexString(int len);

 private:
  std::string FromAlphabet(const char* alphabet, int64_t size, int len);
  std::shared_ptr<IRandomSource> source_;
};

// The process-wide instance over the default source.
RandUtil& Default();

}  // namespace random_util
