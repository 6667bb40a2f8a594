/*
 * Turns multi-language text into a plain string and converts it to and from its protobuf form.
 * Rendering takes the installed lookup once and passes it down through the nested params, so one
 * call uses one lookup throughout.
 */
#include "server_common_data/ml_string.h"

#include <memory>
#include <mutex>

#include "cs_struct.pb.h"
#include "xkit_util/xkit/value_util.h"

namespace common_struct_data {
namespace {

std::mutex g_lookupMu;
std::shared_ptr<const TextLookup> g_lookup;

// Returns a shared owner, so a lookup replaced during a render stays alive until that render ends,
// and the lock is not held while it runs.
std::shared_ptr<const TextLookup> CurrentLookup() {
  std::lock_guard lk(g_lookupMu);
  return g_lookup;
}

// An unknown type, an empty key or no lookup gives empty text. Params are rendered depth first,
// then fill the placeholders.
std::string Render(const MLString& s, uint32_t language, const TextLookup* lookup) {
  std::string text;
  if (s.Type == MLString::kTypeString) {
    text = s.Value;
  } else if (s.Type == MLString::kTypeTextId && !s.Value.empty() && lookup != nullptr) {
    text = (*lookup)(s.Value, language);
  }
  if (s.Params.empty()) return text;
  std::vector<std::string> rendered;
  rendered.reserve(s.Params.size());
  for (const auto& p : s.Params) rendered.push_back(Render(p, language, lookup));
  std::vector<std::string_view> views(rendered.begin(), rendered.end());
  return xkit::ParseStrList(text, views);
}

}  // namespace

void SetTextLookup(TextLookup lookup) {
  auto p = lookup ? std::make_shared<const TextLookup>(std::move(lookup)) : nullptr;
  std::lock_guard lk(g_lookupMu);
  g_lookup = std::move(p);
}

std::string MLString::ToSpecificLanguageString(uint32_t languageType) const {
  const auto lookup = CurrentLookup();
  return Render(*this, languageType, lookup.get());
}

net_proto::MLString MLString::ToProtoBufData() const {
  net_proto::MLString out;
  out.set_type(Type);
  out.set_value(Value);
  for (const auto& p : Params) *out.add_params() = p.ToProtoBufData();
  return out;
}

MLString MLString::ParseFromProtoBuf(const net_proto::MLString& wire) {
  MLString out;
  out.Type = wire.type();
  out.Value = wire.value();
  out.Params.reserve(static_cast<size_t>(wire.params_size()));
  for (const auto& p : wire.params()) out.Params.push_back(ParseFromProtoBuf(p));
  return out;
}

}  // namespace common_struct_data
